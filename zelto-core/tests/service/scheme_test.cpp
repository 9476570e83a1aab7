// The page's addresses: routing and sizes, the Range rules, the 8 MiB cap,
// short data, and the headers of every answer.

#include "service/scheme.hpp"

#include <gtest/gtest.h>

#include "meta/exif.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "thumb/thumbnail.hpp"

namespace zelto {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a file record with a single extent whose length is also the recorded size. Nothing
// compares it with the disk, so a test can register a file that claims more bytes than exist.
Found scheme_file_at(uint64_t id, const std::string& ext, uint64_t offset, uint64_t size, Category cat = Category::Image) {
  Found f;
  f.id = id;
  f.name = "f." + ext;
  f.ext = ext;
  f.category = cat;
  f.size = size;
  f.data.v = DataLoc::Extents{{Extent{offset, size, false}}};
  return f;
}

// One byte over the 8 MiB cap, 8388609, so a capped answer leaves exactly one byte for a follow-up
// range.
constexpr uint64_t kBig = (8ull << 20) + 1;

// Shared fixture. The disk holds the JPEG, then 100 bytes for the PDF, then kBig bytes for the
// video, then 60 spare bytes. The first job created answers as j1 and reads this disk; the second
// answers as j2 and has no source, so its files are known but unreadable. Creation order therefore
// matters to the targets used below.
struct World {
  Service service;
  Bytes disk;
  Bytes jpeg;
  std::shared_ptr<test::FaultySource> source;
  World() {
    // 400 by 300 pixels at three bytes each. The long side exceeds the default 256, so the default
    // thumbnail has to be scaled down.
    RgbPicture p{400, 300, test::random_bytes(400 * 300 * 3, 3)};
    jpeg = encode_thumbnail_jpeg(p).value();
    disk = jpeg;
    const Bytes rest = test::random_bytes(100 + kBig + 60, 9);
    disk.insert(disk.end(), rest.begin(), rest.end());
    source = std::make_shared<test::FaultySource>(disk);
    auto j1 = service.new_job(JobKind::Scan, "/img", source);
    const uint64_t at = jpeg.size();
    std::lock_guard lk(j1->mutex);
    j1->inner.found.add(scheme_file_at(7, "jpg", 0, jpeg.size()));
    // The upper-case extension makes the expected application/pdf depend on case folding, and the
    // Document category is what turns a thumbnail request into 415.
    j1->inner.found.add(scheme_file_at(100, "PDF", at, 100, Category::Document));
    // Id 0 and an empty extension are both valid here. The file shares its offset with the PDF but
    // has no bytes of its own.
    j1->inner.found.add(scheme_file_at(0, "", at, 0, Category::Other));
    j1->inner.found.add(scheme_file_at(8, "mp4", at + 100, kBig, Category::Video));
    // Its recorded size runs 40 bytes past the end of the disk.
    j1->inner.found.add(scheme_file_at(9, "bin", disk.size() - 60, 100, Category::Other));
    // A hostile extent of 2^64 - 1 bytes from the disk's end.
    j1->inner.found.add(scheme_file_at(10, "bin", disk.size(), UINT64_MAX, Category::Other));
    auto j2 = service.new_job(JobKind::Scan, "/gone", nullptr);
    std::lock_guard lk2(j2->mutex);
    // An image and a document without a source: both must give 503 for a thumbnail, which pins the
    // missing source being reported ahead of the 415 for a document.
    j2->inner.found.add(scheme_file_at(1, "jpg", 0, 10));
    j2->inner.found.add(scheme_file_at(2, "pdf", 0, 10, Category::Document));
  }
  // Sends a target through the same split into path and query as a real request and returns the
  // answer with its body already read. Leaving out the range means no Range header, which differs
  // from an empty one.
  SchemeAnswer get(std::string_view target, std::optional<std::string_view> range = std::nullopt) {
    auto [path, query] = split_target(target);
    return handle_scheme_request(service, path, query, range);
  }
};

// Returns the first value whose name matches exactly, case included. A missing header gives "", so
// this can't tell absent from empty.
std::string header(const SchemeAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "";
}

// Takes the pixel size from the JPEG itself, so the test measures what was encoded. An empty body
// or an unreadable size gives 0 by 0, which matches no expected side.
std::pair<uint32_t, uint32_t> thumb_size(const SchemeAnswer& a) {
  if (a.body.empty()) return {0, 0};
  MediaMetadata md;
  read_exif(a.body.bytes, md);
  return md.px.value_or(std::make_pair(0u, 0u));
}

TEST(Scheme, ThumbnailRoutes) {
  World w;
  struct Row {
    const char* target;
    uint16_t status;
    uint32_t side;  // the thumbnail's long side when 200
  };
  // A size that is no 32-bit number (abc, -5, 2^32) falls back to 256, while 10 is raised to 48.
  // The first s wins even when empty, so "s=&s=96" gives 256. Ids accept leading zeros and a plus,
  // and further path segments are ignored; 2^64 or trailing letters give 400, whereas a
  // well-formed but unknown job or id gives 404.
  const std::vector<Row> rows = {
      {"/thumb/j1/7", 200, 256},          {"/thumb/j1/7?s=abc", 200, 256},
      {"/thumb/j1/7?s=-5", 200, 256},     {"/thumb/j1/7?s=4294967296", 200, 256},
      {"/thumb/j1/7?t=x&s=96", 200, 96},  {"/thumb/j1/7?s=&s=96", 200, 256},
      {"/thumb/j1/7?s=+96", 200, 96},     {"/thumb/j1/7?s=10", 200, 48},
      {"/thumb/j1/7/x", 200, 256},        {"/thumb/j1/007", 200, 256},
      {"/thumb/j1/+7", 200, 256},         {"/thumb/j1", 400, 0},
      {"/thumb/j1/18446744073709551616", 400, 0}, {"/thumb/j1/7a", 400, 0},
      {"/thumb/j1/", 400, 0},             {"/thumb/j9/7", 404, 0},
      {"/thumb/j1/5", 404, 0},            {"/thumb/j1/100", 415, 0},
      {"/thumb/j2/1", 503, 0},            {"/thumb/j2/2", 503, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    SchemeAnswer a = w.get(r.target);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
    if (r.status == 200) {
      auto [tw, th] = thumb_size(a);
      EXPECT_EQ(std::max(tw, th), r.side);
      // Vectors of pairs are compared, so the order of the headers is checked along with their
      // values.
      EXPECT_EQ(a.headers, (Headers{{"Content-Type", "image/jpeg"},
                                    {"Cache-Control", "private, max-age=3600"},
                                    {"Access-Control-Allow-Origin", "*"}}));
    } else {
      EXPECT_TRUE(a.body.empty());
      EXPECT_EQ(a.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
    }
  }
  // A cached thumbnail outlives the source; an uncached one does not.
  w.service.get_job("j1")->source.set(nullptr);
  EXPECT_EQ(w.get("/thumb/j1/7").status, 200);
  // The loop above produced sides 256, 96 and 48 but not 300, so this size still needs the source.
  // These checks must follow the loop that fills the cache.
  EXPECT_EQ(w.get("/thumb/j1/7?s=300").status, 503);
}

TEST(Scheme, RangesOfAHundredByteFile) {
  World w;
  const uint64_t at = w.jpeg.size();
  struct Row {
    const char* range;  // nullptr: no header
    uint16_t status;
    uint64_t first, count;  // the bytes sent
  };
  // Ends are inclusive: 10 to 20 is 11 bytes. A suffix longer than the file gives all of it, still
  // as 206, and of several ranges the first is served. A readable range that selects nothing is
  // 416, but a header that can't be parsed is ignored and answered 200, as is "bytes=-0". The unit
  // is case-sensitive.
  const std::vector<Row> rows = {
      {nullptr, 200, 0, 100},        {"bytes=0-9", 206, 0, 10},      {"bytes=90-500", 206, 90, 10},
      {"bytes=-10", 206, 90, 10},    {"bytes=-500", 206, 0, 100},    {"bytes=0-", 206, 0, 100},
      {"bytes=0-0,50-60", 206, 0, 1}, {"bytes= 10 - 20", 206, 10, 11}, {"bytes=\t5-6\t", 206, 5, 2},
      {"bytes=100-", 416, 0, 0},     {"bytes=50-10", 416, 0, 0},     {"bytes=-0", 200, 0, 100},
      {"bytes=abc", 200, 0, 100},    {"bytes=x-5", 200, 0, 100},     {"bytes=5-x", 200, 0, 100},
      {"Bytes=0-9", 200, 0, 100},    {"bytes 0-9", 200, 0, 100},     {"bytes=-", 200, 0, 100},
      {"bytes=0--1", 200, 0, 100},   {"bytes=0-9\x01", 200, 0, 100}, {"bytes=0-9\xC3\xA9", 200, 0, 100},
      // The largest end there is stands for the file's end; one past it
      // is no number.
      {"bytes=0-18446744073709551615", 206, 0, 100}, {"bytes=18446744073709551615-", 416, 0, 0},
      {"bytes=0-18446744073709551616", 200, 0, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range ? r.range : "(none)");
    // A string_view must not be built from a null pointer, so the row without a header takes the
    // call without a range.
    SchemeAnswer a = r.range ? w.get("/file/j1/100", std::string_view(r.range)) : w.get("/file/j1/100");
    ASSERT_EQ(a.status, r.status);
    if (r.status == 416) {
      EXPECT_EQ(a.headers, (Headers{{"Access-Control-Allow-Origin", "*"}, {"Content-Range", "bytes */100"}}));
      EXPECT_TRUE(a.body.empty());
      continue;
    }
    EXPECT_EQ(Bytes(a.body.bytes.begin(), a.body.bytes.end()), Bytes(w.disk.begin() + at + r.first, w.disk.begin() + at + r.first + r.count));
    Headers want = {{"Content-Type", "application/pdf"},
                    {"Accept-Ranges", "bytes"},
                    {"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Content-Security-Policy", "sandbox; default-src 'none'; frame-ancestors 'none'"},
                    {"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
                    {"Content-Disposition", "inline"}};
    // Content-Range names the last byte, not the count: first 90 and count 10 give "bytes
    // 90-99/100". It comes last in the header order.
    if (r.status == 206)
      want.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                             std::to_string(r.first + r.count - 1) + "/100");
    EXPECT_EQ(a.headers, want);
  }
}

TEST(Scheme, FileRoutesCapsAndShortData) {
  World w;
  // A doubled "file" segment is accepted and leads to the same file.
  EXPECT_EQ(w.get("/file/file/j1/100").status, 200);
  EXPECT_EQ(w.get("/file/file/j1/100").body.size(), 100u);
  EXPECT_EQ(w.get("/j1/7").status, 400);
  // An empty job name is still a complete route, so it is an unknown job (404) and not a malformed
  // address (400).
  EXPECT_EQ(w.get("/file//7").status, 404);
  EXPECT_EQ(w.get("/file/j9/7").status, 404);
  EXPECT_EQ(w.get("/file/j2/1").status, 503);
  EXPECT_EQ(w.get("").status, 400);

  // The empty file.
  SchemeAnswer empty = w.get("/file/j1/0");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());
  EXPECT_EQ(header(empty, "Content-Range"), "");
  EXPECT_EQ(header(empty, "Content-Type"), "application/octet-stream");
  // A file of size zero has no byte 0, so even the smallest range is unsatisfiable, though the
  // plain request succeeds.
  SchemeAnswer empty_range = w.get("/file/j1/0", "bytes=0-0");
  EXPECT_EQ(empty_range.status, 416);
  EXPECT_EQ(header(empty_range, "Content-Range"), "bytes */0");

  // 8 MiB + 1: the first 8 MiB, with or without bytes=0-.
  const uint64_t at = w.jpeg.size() + 100;
  // The cap turns even a request without a range into a 206, since a 200 would present the first
  // 8388608 bytes as the whole file.
  for (std::optional<std::string_view> range : {std::optional<std::string_view>{}, std::optional<std::string_view>{"bytes=0-"}}) {
    SchemeAnswer big = w.get("/file/j1/8", range);
    EXPECT_EQ(big.status, 206);
    EXPECT_EQ(header(big, "Content-Range"), "bytes 0-8388607/8388609");
    // Must stop the test on a mismatch: the comparison below takes its length from the body and
    // would run past the disk's end if the body were too long.
    ASSERT_EQ(big.body.size(), kMaxFileAnswer);
    EXPECT_TRUE(std::equal(big.body.bytes.begin(), big.body.bytes.end(), w.disk.begin() + at));
  }
  // Continues where the capped answer stopped and gets the one remaining byte.
  SchemeAnswer tail = w.get("/file/j1/8", "bytes=8388608-");
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 8388608-8388608/8388609");
  EXPECT_EQ(header(tail, "Content-Type"), "video/mp4");

  // Data that ends before the recorded size: only what exists, and the
  // range names only that.
  SchemeAnswer shortfile = w.get("/file/j1/9");
  EXPECT_EQ(shortfile.status, 200);
  EXPECT_EQ(shortfile.body.size(), 60u);
  SchemeAnswer short_range = w.get("/file/j1/9", "bytes=50-");
  EXPECT_EQ(short_range.status, 206);
  // The end shrinks to the last byte that exists, 59, while the total stays the recorded 100.
  EXPECT_EQ(header(short_range, "Content-Range"), "bytes 50-59/100");
  // A range past where the data ends selects nothing: 416 with the size, as
  // for a range past the recorded size, never a 206 with an empty body; so
  // too for an extent of 2^64 - 1 bytes, whatever the range.
  struct Past {
    const char* file;
    std::optional<std::string_view> range;
    const char* size;
  };
  // File 9 has 60 real bytes of its recorded 100, so 70 and 99 lie inside the record but past the
  // data. File 10 starts at the disk's end and has none, so it gets 416 even without a range,
  // unlike the truly empty file.
  const Past pasts[] = {
      {"/file/j1/9", "bytes=70-", "100"},
      {"/file/j1/9", "bytes=99-99", "100"},
      {"/file/j1/10", "bytes=4096-8191", "18446744073709551615"},
      {"/file/j1/10", "bytes=18446744073709551614-", "18446744073709551615"},
      {"/file/j1/10", std::nullopt, "18446744073709551615"},
  };
  for (const Past& p : pasts) {
    SCOPED_TRACE(std::string(p.file) + " " + std::string(p.range.value_or("(none)")));
    SchemeAnswer none = w.get(p.file, p.range);
    EXPECT_EQ(none.status, 416);
    EXPECT_TRUE(none.body.empty());
    EXPECT_EQ(header(none, "Content-Range"), std::string("bytes */") + p.size);
  }

  // The answer whose file bytes are left to be read (for a transport that
  // reads them as its client takes them) has the status and headers of the
  // answer read whole, and its bytes, read in pieces, are that answer's body.
  struct Ask {
    const char* target;
    std::optional<std::string_view> range;
  };
  const Ask asks[] = {
      {"/file/j1/100", std::nullopt}, {"/file/j1/100", "bytes=10-19"}, {"/file/j1/8", std::nullopt},
      {"/file/j1/8", "bytes=8388608-"}, {"/file/j1/9", std::nullopt},  {"/file/j1/9", "bytes=50-"},
      {"/file/j1/9", "bytes=70-"},      {"/file/j1/10", std::nullopt}, {"/file/j1/0", std::nullopt},
      {"/file/j9/1", std::nullopt},     {"/thumb/j1/7", std::nullopt}, {"/j1/7", std::nullopt},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(std::string(a.target) + " " + std::string(a.range.value_or("(none)")));
    const SchemeAnswer whole = w.get(a.target, a.range);
    auto [path, query] = split_target(a.target);
    const SchemeAnswer lazy = answer_scheme_request(w.service, path, query, a.range);
    EXPECT_EQ(lazy.status, whole.status);
    EXPECT_EQ(lazy.headers, whole.headers);
    EXPECT_FALSE(whole.unread);
    // Starts from whatever the answer already carries, as a thumbnail or an error has no file
    // bytes left to read; unread bytes are appended to it.
    Bytes body(lazy.body.bytes.begin(), lazy.body.bytes.end());
    if (lazy.unread) {
      EXPECT_TRUE(lazy.body.empty());
      Bytes piece(100000);
      // Positions count from the start of the selected range, not of the file: for "bytes=10-19",
      // position 0 is the file's byte 10 and the length is 10. A read may return less than the
      // buffer holds, so the position advances by what arrived.
      for (uint64_t at = 0; at < lazy.unread->length;) {
        const size_t n = read_file_bytes(*lazy.unread, at, piece);
        // A read of nothing before the end would leave the position unchanged and loop forever.
        ASSERT_GT(n, 0u);
        body.insert(body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        at += n;
      }
      EXPECT_EQ(read_file_bytes(*lazy.unread, lazy.unread->length, piece), 0u);
    }
    // The four-iterator form also fails when the lengths differ.
    EXPECT_TRUE(std::equal(body.begin(), body.end(), whole.body.bytes.begin(), whole.body.bytes.end()));
  }

  // A read error answers 500 with nothing else.
  w.source->fail_range(w.jpeg.size(), 10);
  // The fault lies at the start of the PDF's bytes. The answer drops the usual file headers too,
  // so no partial file can pass for a good one.
  SchemeAnswer failed = w.get("/file/j1/100");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
}

// Extensions match without regard to ASCII case but are not trimmed, so "jpg " falls back to the
// generic type, as do an empty and a non-ASCII one.
TEST(Scheme, MediaTypesAndRangeHeader) {
  for (auto [ext, type] : std::vector<std::pair<std::string, std::string>>{
           {"JPG", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"Opus", "audio/ogg"}, {"m4v", "video/mp4"},
           {"flac", "audio/flac"}, {"ico", "image/x-icon"}, {"", "application/octet-stream"},
           {"jpg ", "application/octet-stream"}, {"ÀVI", "application/octet-stream"}})
    EXPECT_EQ(mime_for_extension(ext), type) << ext;
  Headers h = {{"Accept", "*/*"}, {"RANGE", "bytes=1-2"}, {"range", "bytes=3-4"}};
  // Header names match in any case and the first match wins, so RANGE beats the later range. The
  // whole name must match: "Ranges" does not count.
  EXPECT_EQ(find_range_header(h), "bytes=1-2");
  EXPECT_FALSE(find_range_header(Headers{{"Ranges", "x"}}));
}

}  // namespace
}  // namespace zelto
