#include "signatures/probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

ByteSpan head_of(const Bytes& b) { return ByteSpan(b).first(std::min<size_t>(b.size(), kProbeHeaderBytes)); }

// One sample of every format the cascade sizes, with its answer.
struct Sample {
  std::string name;
  Bytes data;
  std::string want;
  uint64_t read_byte;  // a byte inside the file that its finder must read
};

std::vector<Sample> samples() {
  const Bytes jpg = jpeg_file(2000), png = png_file(), gif = gif_file(), pdf = pdf_updated();
  const Bytes zip = zip_file({{"word/document.xml", Bytes(300, 'w')}, {"[Content_Types].xml", Bytes(50, 'c')}});
  const Bytes mp4 = iso_file("isom");
  const Bytes wav = riff_file("WAVE", 1001), bmp = bmp_file();
  const Bytes sqlite = sqlite_file(512, 3);
  Bytes end_header(40, 0x21);
  end_header[0] = 0x01;
  const Bytes sz = sevenzip_archive(random_bytes(100, 9), end_header);
  const Bytes ole = ole_file(6, {"WordDocument", "1Table"});
  const Bytes mp3 = mp3_file(25, true);
  const Bytes exe = pe_file({{0x400, 0x200}, {0x600, 0x1000}});
  const auto n = [](const Bytes& b) { return std::to_string(b.size()); };
  return {
      {"jpeg", jpg, "jpg " + n(jpg) + " high", jpg.size() - 1},
      {"png", png, "png " + n(png) + " high", png.size() - 12},  // the IEND head
      {"gif", gif, "gif " + n(gif) + " high", gif.size() - 1},
      {"pdf", pdf, "pdf " + n(pdf) + " high", pdf.size() - 2},
      {"zip", zip, "docx " + n(zip) + " high", zip.size() - 1},
      // An index placing no samples, sound samples and pixels hold nothing
      // to check: medium.
      {"iso", mp4, "mp4 " + n(mp4) + " medium", mp4.size() - 1000},  // the mdat box head
      {"riff", wav, "wav 1010 medium", 40},  // the data chunk's size
      {"bmp", bmp, "bmp " + n(bmp) + " medium", 20},
      {"sqlite", sqlite, "sqlite 1536 high", 1000},
      {"7z", sz, "7z 172 high", 150},  // inside the end header
      // Its Word stream holds zeros, not a file information block.
      {"ole", ole, "doc " + n(ole) + " low", ole.size() - 1},
      {"mp3", mp3, "mp3 " + n(mp3) + " medium", 30 + 10 * 417},  // a frame header
      {"pe", exe, "exe " + n(exe) + " medium", 0x80},  // the PE signature; no checksum
  };
}

TEST(Probe, EverySampleIsSizedExactlyBehindRandomBytes) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    // At a sector start of a larger source, with data after the file.
    const Bytes disk = concat({random_bytes(4096, 1), s.data, Bytes(512, 0), random_bytes(8192, 2)});
    EXPECT_EQ(describe(probe_bytes(MemorySource(disk), 4096)), s.want);
  }
}

// A memory source that notes the largest read asked for beyond what it holds
// at the place asked.
class RequestLog final : public ByteSource {
 public:
  explicit RequestLog(Bytes data) : inner_(std::move(data)) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const uint64_t left = offset < inner_.size() ? inner_.size() - offset : 0;
    if (out.size() > left) excess_ = std::max<uint64_t>(excess_, out.size() - left);
    return inner_.read_at(offset, out);
  }
  uint64_t excess() const { return excess_; }

 private:
  MemorySource inner_;
  mutable uint64_t excess_ = 0;
};

// Buffers are sized by what the source still holds, not by a format's limit:
// a small source (or a file cut short) never costs a read of a mebibyte. A
// fixed header or sector of at most 4 KiB may still be asked for whole.
TEST(Probe, ReadsAskForNoMoreThanTheSourceHolds) {
  for (const auto& s : samples()) {
    for (const size_t cut : {s.data.size(), s.data.size() / 2, size_t{200}}) {
      SCOPED_TRACE(s.name + " cut to " + std::to_string(cut));
      const Bytes disk = concat({random_bytes(4096, 1), Bytes(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(std::min(cut, s.data.size())))});
      const RequestLog src(disk);
      probe_bytes(src, 4096);
      EXPECT_LE(src.excess(), 4096u);
    }
  }
}

TEST(Probe, RowsAreTriedInOrder) {
  std::vector<std::string_view> order;
  for (const auto& row : kProbeRows) order.push_back(row.format);
  EXPECT_EQ(order, (std::vector<std::string_view>{"JPEG", "PNG", "GIF", "PDF", "ZIP", "ISO-BMFF", "RIFF", "BMP",
                                                  "SQLite", "7z", "OLE", "MP3", "PE"}));
}

// The first matching row decides: its handler's "no match" is final.
TEST(Probe, FirstMatchingRowDecides) {
  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  Bytes riff_ftyp = iso_file("isom");
  std::copy_n("RIFF", 4, riff_ftyp.begin());  // bytes 4-7 "ftyp", 0-3 "RIFF"
  Bytes zip_ftyp = concat({Bytes{'P', 'K', 3, 4}, Bytes{'f', 't', 'y', 'p'}, Bytes(8, 0), iso_box("moov", 100),
                           iso_box("mdat", 100)});
  Bytes bad_jpeg = concat({Bytes{0xFF, 0xD8, 0xFF}, Bytes(200, 0)});
  const std::vector<Case> cases = {
      {"ZIP before ISO-BMFF: no end record, no match", zip_ftyp, "none"},
      {"\"ftyp\" behind a first byte no box length starts with: tried as RIFF", riff_ftyp, "none"},
      {"a JPEG that fails is not tried as anything else", bad_jpeg, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(probe_bytes(c.data)), c.want);
  }
}

// The prefilter is the union of the rows' declared first bytes, and no row
// can match a header that starts with any other byte.
TEST(Probe, FirstByteTableComesFromTheRows) {
  std::set<int> allowed;
  for (int b = 0; b < 256; ++b)
    if (can_begin_match(static_cast<uint8_t>(b))) allowed.insert(b);
  // Every byte that can start a match in either cascade, and no other.
  const std::set<int> documented = {0x00, 0x0A, 0x1A, 0x1F, 0x21, 0x25, 0x28, 0x30, 0x37, 0x42,
                                    0x43, 0x45, 0x46, 0x47, 0x49, 0x4D, 0x4F, 0x50, 0x52, 0x53,
                                    0x72, 0x7B, 0x7F, 0x89, 0xA1, 0xD0, 0xD4, 0xFF};
  EXPECT_EQ(allowed, documented);

  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    Bytes head(head_of(s.data).begin(), head_of(s.data).end());
    ASSERT_NE(first_matching(kProbeRows, head), nullptr);
    for (int b = 0; b < 256; ++b) {
      head[0] = static_cast<uint8_t>(b);
      if (!can_begin_match(head[0])) {
        EXPECT_EQ(first_matching(kProbeRows, head), nullptr) << b;
        EXPECT_EQ(first_matching(kMoreFormatRows, head), nullptr) << b;
      }
    }
  }
}

// A header of fewer than 12 bytes, or one whose first byte starts no format,
// gives no match without reading the source.
TEST(Probe, ShortOrUnmatchableHeadersReadNothing) {
  const Bytes jpg = jpeg_file(100);
  struct Case {
    std::string name;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {"11-byte JPEG header", Bytes(jpg.begin(), jpg.begin() + 11)},
      {"empty header", Bytes{}},
      {"first byte outside the table", concat({Bytes{0x01}, Bytes(jpg.begin() + 1, jpg.begin() + 128)})},
      {"allowed first byte, no row", Bytes(128, 0x42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySource src(jpg);
    EXPECT_EQ(describe(probe_signature(src, 0, c.header, 8ull << 30)), "none");
    EXPECT_EQ(src.reads(), 0u);
  }
  FaultySource src(jpg);
  EXPECT_EQ(describe(probe_signature(src, 0, ByteSpan(jpg).first(12), 8ull << 30)),
            "jpg " + std::to_string(jpg.size()) + " high");
}

// A read error inside a file's scan: no match, except where the format says
// the error is passed over.
TEST(Probe, ReadErrorsInsideTheFileTable) {
  struct Case {
    std::string name;
    Bytes data;
    uint64_t fail_at;  // one failing byte
    std::string want;
  };
  const std::string media = "application/vnd.oasis.opendocument.text";
  const Bytes odt = zip_file({{"mimetype", Bytes(media.begin(), media.end())}, {"content.xml", Bytes(10, 'c')}});
  std::vector<Case> cases;
  for (const auto& s : samples()) {
    cases.push_back({s.name + ": a byte it reads is unreadable", s.data, s.read_byte, "none"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySource src(c.data);
    src.fail_range(c.fail_at, 1);
    EXPECT_EQ(describe(probe_signature(src, 0, head_of(c.data), 8ull << 30)), c.want);
  }
  // The ZIP's "mimetype" read comes after the block, end record, directory
  // and member-header reads; when it fails the archive is a plain zip.
  EXPECT_EQ(describe(probe_bytes(odt)), "odt " + std::to_string(odt.size()) + " high");
  FaultySource mimetype(odt);
  mimetype.fail_after_reads(4);
  EXPECT_EQ(describe(probe_signature(mimetype, 0, head_of(odt), 8ull << 30)),
            "zip " + std::to_string(odt.size()) + " high");
}

// Every format cut short at any length: no crash, no other format, and a
// confirmed end never lies beyond the bytes present.
TEST(Probe, TruncatedFilesTable) {
  for (const auto& s : samples()) {
    const std::string ext = s.want.substr(0, s.want.find(' '));
    // Formats whose size comes from a length field rather than a found end.
    const bool sized_by_fields =
        s.name == "riff" || s.name == "bmp" || s.name == "sqlite" || s.name == "7z" || s.name == "ole";
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{11}, size_t{12}, size_t{13}, size_t{16},
                       size_t{31}, size_t{32}, size_t{64}, size_t{99}, size_t{100}, size_t{128}, size_t{200},
                       size_t{512}, s.data.size() / 2, s.data.size() - 1}) {
      if (cut >= s.data.size()) continue;
      SCOPED_TRACE(s.name + " cut at " + std::to_string(cut));
      const Bytes part(s.data.begin(), s.data.begin() + cut);
      const CarveAnswer a = probe_bytes(part);
      if (!a) continue;
      // A cut compound file may lose the stream names that typed it.
      if (s.name == "ole" && a->ext == "ole") continue;
      EXPECT_EQ(a->ext, ext);
      if (a->confidence == Confidence::High && !sized_by_fields) {
        EXPECT_LE(a->size, cut);
      }
    }
  }
}

// Short headers over a whole file: a finder that needs more header bytes than
// it was given answers no match; any other answer is the full one.
TEST(Probe, ShortHeadersTable) {
  for (const auto& s : samples()) {
    MemorySource src(s.data);
    for (size_t len : {0, 1, 11, 12, 13, 15, 16, 17, 18, 31, 32, 33, 64, 99, 100, 127, 128}) {
      SCOPED_TRACE(s.name + " header of " + std::to_string(len));
      const std::string got = describe(probe_signature(src, 0, ByteSpan(s.data).first(len), 8ull << 30));
      if (len < kMinProbeHeaderBytes || got != "none") {
        EXPECT_EQ(got, len < kMinProbeHeaderBytes ? "none" : s.want);
      }
    }
    // Every finder reads what it needs from the source: the probe's own
    // minimum, or the row's magic (SQLite's is 16 bytes), is where each
    // starts to answer.
    const size_t needs = s.name == "sqlite" ? 16 : kMinProbeHeaderBytes;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(describe(probe_signature(src, 0, ByteSpan(s.data).first(needs - 1), 8ull << 30)), "none");
    EXPECT_EQ(describe(probe_signature(src, 0, ByteSpan(s.data).first(needs), 8ull << 30)), s.want);
  }
}

TEST(Probe, ExtensionsComeFromTheVocabulary) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    const CarveAnswer a = probe_bytes(s.data);
    ASSERT_TRUE(a);
    EXPECT_NE(std::find(kCarveExtensions.begin(), kCarveExtensions.end(), a->ext), kCarveExtensions.end());
  }
}

}  // namespace
}  // namespace zelto::test
