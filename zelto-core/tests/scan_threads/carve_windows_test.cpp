// The carving loop's windows read and probed side by side: what reaches the
// job is what one thread handing over window after window gives, and only a
// bounded number of windows is in flight. Built under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "scan/carve.hpp"
#include "signatures/probe.hpp"
#include "source/spread.hpp"
#include "support/carve_builders.hpp"
#include "support/jpeg_photos.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;

// "name offset+size confidence" of every found file, in the order found.
std::vector<std::string> described(const std::vector<Found>& files) {
  std::vector<std::string> out;
  for (const Found& f : files)
    out.push_back(f.name + " " + std::to_string(std::get<DataLoc::Extents>(f.data.v).extents.at(0).offset) + "+" +
                  std::to_string(f.size) + " " + std::string(enum_name(f.confidence)));
  return out;
}

struct Carved {
  test::RecordingSink job;
  std::vector<uint64_t> jpeg_words;  // the block map, both halves
  std::vector<std::string> queued;   // the repair queue: "offset+length kind"
  std::vector<uint64_t> unconfirmed;
};

// The repair queue and the unconfirmed pictures of `sink`.
void note_queues(const CarveSink& sink, Carved& out) {
  for (const RepairCandidate& c : sink.repair_queue())
    out.queued.push_back(described({c.found}).at(0) + " " + std::to_string(c.length) + " " +
                         std::to_string(static_cast<int>(c.kind)));
  out.unconfirmed = sink.unconfirmed_jpegs();
}

// What the sink decides judging every hit itself: each sector start probed
// and its hit handed over in order, with no verdict made ahead, the bytes a
// decoder followed past.
Carved hand_over_each(const ByteSource& src) {
  Carved out;
  std::atomic<uint64_t> next_id{1};
  KnownStarts starts;
  CarveSink sink(src, out.job, next_id, starts, {}, 0, src.size());
  sink.begin_range();
  uint64_t skip = 0;
  for (uint64_t off = 0; off < src.size(); off += kSector) {
    if (off < skip) continue;
    const Bytes header = read_range(src, off, kProbeHeaderBytes);
    if (!can_begin_match(header.at(0))) continue;
    const CarveAnswer hit = probe_signature(src, off, header, 8ull << 30);
    if (!hit || hit->size < kMinCarvedSize) continue;
    const HitAnswer answer = sink.on_carve_hit(off, *hit);
    if (answer.kind == HitAnswer::Kind::SkipBytes) skip = off + answer.skip;
  }
  note_queues(sink, out);
  return out;
}

Carved carve_all(const ByteSource& src, unsigned most_helpers) {
  Carved out;
  std::atomic<uint64_t> next_id{1};
  KnownStarts starts;
  CarveSink sink(src, out.job, next_id, starts, {}, 0, src.size());
  CarveWork work;
  RangeState range{0, src.size(), 0};
  EXPECT_EQ(carve_range(src, range, {{}, 8ull << 30}, [] { return false; }, sink, work, most_helpers),
            CarveEnd::Finished);
  EXPECT_EQ(range.next, src.size());
  // A few windows at most per thread, one when the loop works alone.
  const size_t threads = size_t{spread_helper_count(most_helpers)} + 1;
  EXPECT_LE(work.ahead.size(), threads == 1 ? 1 : limits::kCarveWindowsPerThread * threads);
  note_queues(sink, out);
  for (uint64_t i = 0; i < sink.block_map().word_count(); ++i) {
    out.jpeg_words.push_back(sink.block_map().word(i));
    out.jpeg_words.push_back(sink.block_map().end_word(i));
  }
  return out;
}

// Files of several formats over five windows: across window edges and the
// pieces a window is read in, a 10 MiB executable reaching over a window edge
// with a picture written inside it (which ends the executable there), JPEG data that the block map marks,
// made by cjpeg. Every planted file is found at its offset with its length,
// in offset order with ids counted up, the executable cut at the picture,
// whether windows are worked one at a time or side by side, and the block
// map is the same.
TEST(CarveWindows, TheFoundListIsTheSameWithHelpersAsWithout) {
  const Bytes png = test::png_file(400);
  const Bytes pdf = test::pdf_file();
  const Bytes gif = test::gif_file(3000);
  test::TempDir dir;
  const Bytes jpeg = test::cjpeg_photo(dir.path(), 640, 480, 3, "-quality 90");
  const Bytes zip = test::zip_file({{"a.txt", Bytes(5000, 'a')}, {"b.txt", Bytes(300, 'b')}});
  Bytes exe = test::pe_file({{0x400, static_cast<uint32_t>(10 * MiB - 0x400)}});
  ASSERT_EQ(exe.size(), 10 * MiB);
  std::copy(png.begin(), png.end(), exe.begin() + static_cast<std::ptrdiff_t>(5 * MiB));

  struct Plant {
    uint64_t at;
    const Bytes* bytes;
    std::string ext, confidence;
  };
  const std::vector<Plant> plants = {
      {4096, &png, "png", "high"},
      {MiB, &pdf, "pdf", "high"},
      {2 * MiB - 1024, &gif, "gif", "high"},     // across the window's first two pieces
      {8 * MiB - 512, &png, "png", "high"},      // its header in the window's look-ahead
      {12 * MiB, &exe, "exe", "medium"},         // to 22 MiB, the PNG inside at 17 MiB; no checksum
      {17 * MiB, &png, "png", "high"},
      {22 * MiB + 1536, &zip, "zip", "high"},
      {25 * MiB, &jpeg, "jpg", "high"},
      {32 * MiB - 1024, &gif, "gif", "high"},    // across a window edge
      {39 * MiB + 4096, &png, "png", "high"},
  };
  test::SparseSource src(40 * MiB);
  std::vector<std::string> expected;
  for (const Plant& p : plants) {
    if (p.at != 17 * MiB) src.put(p.at, *p.bytes);
    expected.push_back("arquivo_" + std::to_string(expected.size() + 1) + "." + p.ext + " " + std::to_string(p.at) +
                       "+" + std::to_string(p.bytes->size()) + " " + p.confidence);
  }

  const Carved alone = carve_all(src, 0);
  EXPECT_EQ(described(alone.job.found), expected);
  const Carved helped = carve_all(src, limits::kMaxCarveHelpers);
  EXPECT_EQ(described(helped.job.found), expected);
  // The executable ends where the picture inside it begins.
  const std::vector<std::string> cut = {"arquivo_5.exe 12582912+5242880 low"};
  EXPECT_EQ(described(alone.job.updated), cut);
  EXPECT_EQ(described(helped.job.updated), cut);
  EXPECT_EQ(helped.jpeg_words, alone.jpeg_words);
  EXPECT_NE(std::count_if(alone.jpeg_words.begin(), alone.jpeg_words.end(), [](uint64_t w) { return w != 0; }), 0);
}

// The JPEGs of the windows are decoded ahead of the loop, those of one
// window shared among the threads: baseline pictures whole (one across a
// window edge), a progressive one that only libjpeg decodes, one cut short
// with zeros behind it, a progressive one cut short before another picture,
// and a window of several pictures, one holding another in an application
// segment at a sector start (a part of it the sink passes over, though it is
// checked beside it). Each gets the length, confidence and repair-queue place
// it gets when the sink decodes it itself as its hit comes, whether the loop
// works alone or with helpers.
TEST(CarveWindows, PicturesCheckedBesideTheLoopAreJudgedAsByTheLoop) {
  test::TempDir dir;
  const Bytes a = test::cjpeg_photo(dir.path(), 1024, 768, 1, "-quality 90");
  const Bytes b = test::cjpeg_photo(dir.path(), 1024, 768, 2, "-quality 85 -sample 2x2");
  const Bytes c = test::cjpeg_photo(dir.path(), 1024, 768, 4, "-progressive -quality 90");
  const Bytes d = test::cjpeg_photo(dir.path(), 1024, 768, 5, "-quality 90");
  const Bytes e = test::cjpeg_photo(dir.path(), 1024, 768, 6, "-progressive -quality 80");
  ASSERT_GT(b.size(), 64 * 1024u);
  test::SparseSource src(24 * MiB);
  src.put(4096, a);
  src.put(8 * MiB - 64 * 1024, b);  // across the first window's edge
  src.put(10 * MiB, c);
  src.put(13 * MiB, ByteSpan(d).first(d.size() * 3 / 5));  // zeros behind it
  src.put(16 * MiB, ByteSpan(e).first(e.size() / 2));
  src.put(16 * MiB + e.size() / 2 / 4096 * 4096 + 8192, a);
  // A picture holding a small one at its second sector: SOI, an APP2
  // segment of padding and the small picture, then the rest of `d`.
  const Bytes small = test::cjpeg_photo(dir.path(), 160, 120, 7, "-quality 75");
  Bytes holder = {0xFF, 0xD8, 0xFF, 0xE2};
  const size_t segment = 2 + (kSector - 6) + small.size();
  ASSERT_LT(segment, 65536u);
  holder.push_back(static_cast<uint8_t>(segment >> 8));
  holder.push_back(static_cast<uint8_t>(segment & 0xFF));
  holder.resize(kSector, 0);
  holder.insert(holder.end(), small.begin(), small.end());
  holder.insert(holder.end(), d.begin() + 2, d.end());
  src.put(19 * MiB, holder);
  src.put(20 * MiB, d);
  src.put(21 * MiB, b);

  const Carved each = hand_over_each(src);
  for (const unsigned helpers : {0u, limits::kMaxCarveHelpers}) {
    SCOPED_TRACE(helpers);
    const Carved carved = carve_all(src, helpers);
    EXPECT_EQ(described(carved.job.found), described(each.job.found));
    EXPECT_EQ(described(carved.job.updated), described(each.job.updated));
    EXPECT_EQ(carved.queued, each.queued);
    EXPECT_EQ(carved.unconfirmed, each.unconfirmed);
  }
  const Carved helped = carve_all(src, limits::kMaxCarveHelpers);
  // The whole pictures at their lengths, the one cut short kept up to its
  // cut and queued for repair.
  const std::vector<std::string> found = described(helped.job.found);
  const auto whole = [](uint64_t at, const Bytes& bytes) {
    return std::to_string(at) + "+" + std::to_string(bytes.size()) + " high";
  };
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& l) { return l.ends_with(" " + whole(4096, a)); }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                          [&](const std::string& l) { return l.ends_with(" " + whole(8 * MiB - 64 * 1024, b)); }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                          [&](const std::string& l) { return l.ends_with(" " + whole(10 * MiB, c)); }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& l) {
    return l.find(" " + std::to_string(13 * MiB) + "+") != std::string::npos && l.ends_with(" low");
  }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                          [&](const std::string& l) { return l.ends_with(" " + whole(19 * MiB, holder)); }));
  EXPECT_FALSE(std::any_of(found.begin(), found.end(), [&](const std::string& l) {
    return l.find(" " + std::to_string(19 * MiB + kSector) + "+") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                          [&](const std::string& l) { return l.ends_with(" " + whole(21 * MiB, b)); }));
  ASSERT_FALSE(helped.queued.empty());
}

// Counts the window reads (8 MiB, read in pieces) in flight at once. A
// window's piece waits for one of another window to start (with a generous deadline, for a busy machine) until
// two have been seen together once.
class InFlightSource final : public ByteSource {
 public:
  explicit InFlightSource(const ByteSource& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (out.size() < kCarveReadPiece) return inner_.read_at(offset, out);
    {
      std::unique_lock lk(m_);
      peak_ = std::max(peak_, ++in_flight_);
      cv_.notify_all();
      if (!gave_up_ && !cv_.wait_for(lk, std::chrono::seconds(30), [&] { return peak_ >= 2; })) gave_up_ = true;
    }
    const size_t n = inner_.read_at(offset, out);
    std::lock_guard lk(m_);
    --in_flight_;
    return n;
  }
  unsigned peak() const {
    std::lock_guard lk(m_);
    return peak_;
  }

 private:
  const ByteSource& inner_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable unsigned in_flight_ = 0, peak_ = 0;
  mutable bool gave_up_ = false;
};

TEST(CarveWindows, SeveralWindowsAreReadAtOnceAndNoMoreThanTheThreads) {
  const unsigned helpers = spread_helper_count(limits::kMaxCarveHelpers);
  if (helpers == 0) GTEST_SKIP() << "one core only: carving has no helper thread to read beside it";
  test::SparseSource inner(48 * MiB);
  inner.put(20 * MiB, test::png_file(400));
  const InFlightSource src(inner);
  const Carved carved = carve_all(src, limits::kMaxCarveHelpers);
  EXPECT_EQ(described(carved.job.found),
            std::vector<std::string>{"arquivo_1.png 20971520+" + std::to_string(test::png_file(400).size()) + " high"});
  EXPECT_GE(src.peak(), 2u);
  EXPECT_LE(src.peak(), helpers + 1);
}

}  // namespace
}  // namespace zelto
