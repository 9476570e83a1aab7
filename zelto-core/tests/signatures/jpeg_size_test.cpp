/*
 * Checks how size_jpeg finds the end of a JPEG, given a source, a start offset and a largest size.
 * Builders make the bytes, a memory, sparse or faulty source serves them, and describe turns the
 * answer into text such as "jpg 22 medium" or "none" for comparison. The cases go from the marker
 * walk in the header, through block reads of the scan data, to real pictures walked scan by scan
 * and to read errors. The tests share no state, but one needs JPEG encoders to make its pictures
 * in a temporary folder.
 */
#include <gtest/gtest.h>

#include "signatures/leading_formats.hpp"
#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

using test::MiB;

TEST(JpegSize, MarkerWalkAndScanTable) {
  const Bytes head = jpeg_head();
  // The scan data starts right after the head, so this length is also the answer when the limit
  // leaves no scan byte to look at.
  const size_t scan = head.size();
  struct Case {
    std::string name;
    Bytes data;
    // Limits the search for the end, not the answer: with 0 the header is still walked and its
    // length comes back as low.
    uint64_t max_size;
    std::string want;
  };
  const Bytes file = jpeg_file(5000);
  // jpeg_segment(marker, n) takes n + 4 bytes: the marker, the length field and n bytes of
  // payload. So the early end is at 2 + 18 + 2 = 22, and the fill-byte case at 8 + 19 + 14 + 5 =
  // 46. A start of frame such as C2 must come before the start of scan; C4, C8 and CC lie in the
  // same number range but do not count as one.
  const std::vector<Case> cases = {
      {"complete file, junk after it", concat({file, random_bytes(3000, 1)}), 8ull << 30,
       "jpg " + std::to_string(file.size()) + " high"},
      {"end of image before any scan", concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xE0, 14), Bytes{0xFF, 0xD9},
                                               random_bytes(100, 2)}),
       8ull << 30, "jpg 22 medium"},
      {"fill bytes and markers without a length are walked",
       concat({Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xD0}, jpeg_segment(0xC2, 15),
               jpeg_segment(0xDA, 10), Bytes{1, 2, 3, 0xFF, 0xD9}}),
       8ull << 30, "jpg 46 high"},
      {"start of scan before any start of frame",
       concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xE0, 14), jpeg_segment(0xC4, 20), jpeg_segment(0xDA, 10),
               Bytes{1, 2, 0xFF, 0xD9}}),
       8ull << 30, "none"},
      {"the other table markers do not count as a frame",
       concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xC8, 4), jpeg_segment(0xCC, 4), jpeg_segment(0xDA, 10),
               Bytes{1, 0xFF, 0xD9}}),
       8ull << 30, "none"},
      {"segment length below 2", concat({Bytes{0xFF, 0xD8}, Bytes{0xFF, 0xE0, 0x00, 0x01}, random_bytes(100, 3)}),
       8ull << 30, "none"},
      {"a byte other than FF where a marker belongs", concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xE0, 14),
                                                             Bytes{0x00, 0xDB}, random_bytes(100, 4)}),
       8ull << 30, "none"},
      {"the walk runs out of held bytes", concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xE0, 14), Bytes{0xFF, 0xDB, 0x01}}),
       8ull << 30, "none"},
      {"no end: the bytes up to the end of the source, low", concat({head, jpeg_entropy(1000, 5)}), 8ull << 30,
       "jpg " + std::to_string(scan + 1000) + " low"},
      {"largest size 0: no scan, low up to the scan data", file, 0, "jpg " + std::to_string(scan) + " low"},
      {"largest size at the scan start: no scan", file, scan, "jpg " + std::to_string(scan) + " low"},
      {"fewer than 6 bytes", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_jpeg(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// Markers before the start of scan must all lie in the first 64 KiB.
TEST(JpegSize, MarkersPastTheFirst64KiBGiveNoMatch) {
  const Bytes app = jpeg_segment(0xE1, 65000);
  // The scan data starts at 2 + 19 + 65004 + 14 = 65039, just below 65536, so one long segment
  // still fits.
  const Bytes inside = concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xC0, 15), app, jpeg_segment(0xDA, 10),
                               jpeg_entropy(100, 6), Bytes{0xFF, 0xD9}});
  EXPECT_EQ(describe(size_jpeg(MemorySource(inside), 0, 8ull << 30)), "jpg " + std::to_string(inside.size()) + " high");
  // The second long segment moves the start of scan to 130029, past the limit. The frame and the
  // end marker are still there but do not help.
  const Bytes past = concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xC0, 15), app, app, jpeg_segment(0xDA, 10),
                             jpeg_entropy(100, 6), Bytes{0xFF, 0xD9}});
  EXPECT_EQ(describe(size_jpeg(MemorySource(past), 0, 8ull << 30)), "none");
}

// FF D9 split across two 1 MiB reads is found; without FF D9 the estimate
// stops at 4 MiB.
TEST(JpegSize, EndMarkerSplitAcrossReadsAndFourMiBEstimate) {
  const Bytes head = jpeg_head();
  SparseSource split(head.size() + 3 * MiB);
  // Blocks of scan data are counted from the end of the head, so FF is the last byte of the first
  // block and D9 the first byte of the second. The size takes in both: head + 1 MiB + 1.
  split.put(0, head).put(head.size() + MiB - 1, Bytes{0xFF}).put(head.size() + MiB, Bytes{0xD9});
  EXPECT_EQ(describe(size_jpeg(split, 0, 8ull << 30)), "jpg " + std::to_string(head.size() + MiB + 1) + " high");

  // The 4 MiB estimate is counted from the start of the picture, head included. The source is
  // longer than that, so its end does not set the answer.
  SparseSource endless(head.size() + 6 * MiB);
  endless.put(0, head);
  EXPECT_EQ(describe(size_jpeg(endless, 0, 8ull << 30)), "jpg 4194304 low");
  // The scan stops at the largest size: the end beyond it is not seen.
  SparseSource far(head.size() + 3 * MiB);
  // With a limit of 1 MiB, one whole block after the head is scanned. The answer therefore exceeds
  // the limit by the head's length and stays 1 MiB + 10 bytes short of the end marker.
  far.put(0, head).put(head.size() + 2 * MiB + 10, Bytes{0xFF, 0xD9});
  EXPECT_EQ(describe(size_jpeg(far, 0, MiB)), "jpg " + std::to_string(head.size() + MiB) + " low");
}

TEST(JpegSize, ShortReadsAndOffsetsGiveTheSameAnswer) {
  const Bytes file = jpeg_file(20000);
  const Bytes disk = concat({random_bytes(4096, 7), file, random_bytes(512, 8)});
  FaultySource capped(disk);
  // Seven bytes per read cut through segments, so a short read must not be taken for the end of
  // the source. The expected size is counted from the picture's start at 4096, not from the start
  // of the disk.
  capped.cap_per_read(7);
  EXPECT_EQ(describe(size_jpeg(capped, 4096, 8ull << 30)), "jpg " + std::to_string(file.size()) + " high");
}

// Pictures the carving check does not decode (progressive, arithmetic-coded)
// are walked scan by scan: a whole one ends at its end marker; a piece of one
// ends where the next file's bytes begin, not at that file's end marker.
TEST(JpegSize, ScansOfPicturesTheCheckDoesNotDecodeAreWalked) {
  TempDir dir;
  const Bytes progressive = cjpeg_photo(dir.path(), 640, 480, 3, "-progressive -quality 90");
  const Bytes restarts = cjpeg_photo(dir.path(), 320, 240, 4, "-progressive -restart 1");
  const Bytes magick = magick_photo(dir.path(), 480, 360, 5, "-interlace JPEG -quality 88");
  const Bytes arithmetic = cjpeg_photo(dir.path(), 320, 240, 6, "-arithmetic");
  const Bytes baseline = cjpeg_photo(dir.path(), 320, 240, 7, "-quality 85");
  constexpr size_t kHead = 40960;
  // The cut at kHead must fall well inside the picture, or the piece cases below would not test a
  // picture broken off in a scan.
  ASSERT_GT(progressive.size(), 2 * kHead);
  const Bytes head(progressive.begin(), progressive.begin() + kHead);
  // The second restart marker of the first scan made the fourth.
  Bytes out_of_order = restarts;
  size_t second_restart = 0;
  // Restart markers count from D0 to D7 and start over, so the first FF D1 is the second restart.
  // The search begins after the two-byte start marker, which lets 0 stand for not found.
  for (size_t i = 2, seen = 0; i + 1 < out_of_order.size() && !second_restart; ++i)
    if (out_of_order[i] == 0xFF && out_of_order[i + 1] == 0xD1 && ++seen == 1) second_restart = i;
  ASSERT_NE(second_restart, 0u);
  // D1 must follow D0, so D3 breaks the order. The expected size is the offset of this marker's
  // FF: the marker itself is left out.
  out_of_order[second_restart + 1] = 0xD3;
  const Bytes junk = random_bytes(3000, 9);
  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  const auto high = [](const Bytes& b) { return "jpg " + std::to_string(b.size()) + " high"; };
  // The junk shows that the size of a whole picture comes from its end marker, not from the end of
  // the source. In the piece cases the next picture's FF D8 cannot occur inside a scan, so the
  // answer is 40960, the offset of that FF.
  const Case cases[] = {
      {"cjpeg progressive, junk after it", concat({progressive, junk}), high(progressive)},
      {"cjpeg progressive with a restart marker after every MCU row", concat({restarts, junk}), high(restarts)},
      {"ImageMagick progressive", concat({magick, junk}), high(magick)},
      {"arithmetic-coded", concat({arithmetic, junk}), high(arithmetic)},
      {"a progressive piece followed by a whole picture ends where that picture begins",
       concat({head, baseline, junk}), "jpg " + std::to_string(kHead) + " low"},
      {"... or by another progressive one", concat({head, magick}), "jpg " + std::to_string(kHead) + " low"},
      {"a restart marker out of order ends the picture there", out_of_order,
       "jpg " + std::to_string(second_restart) + " low"},
      {"the source ends inside a scan: the bytes held, low", head, "jpg " + std::to_string(kHead) + " low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_jpeg(MemorySource(c.data), 0, 8ull << 30)), c.want);
  }
  // Random bytes after the piece: it ends at their first FF that no scan
  // may hold, a few hundred bytes in at most.
  const CarveAnswer noise = size_jpeg(MemorySource(concat({head, random_bytes(1 << 20, 10)})), 0, 8ull << 30);
  // Ends the test when there is no answer, since the lines below dereference it.
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->confidence, Confidence::Low);
  EXPECT_GE(noise->size, kHead - 1);  // the piece may end in the FF of a stuffed byte
  // One random byte in 256 is FF on average, so 4096 bytes give the walk about sixteen chances to
  // stop.
  EXPECT_LT(noise->size, kHead + 4096);
  // Short reads and a start inside a disk give the same answers.
  const Bytes disk = concat({random_bytes(4096, 11), head, baseline});
  FaultySource capped(disk);
  capped.cap_per_read(7);
  EXPECT_EQ(describe(size_jpeg(capped, 4096, 8ull << 30)), "jpg " + std::to_string(kHead) + " low");
}

TEST(JpegSize, ReadErrorsGiveNoMatch) {
  const Bytes file = jpeg_file(300000);
  struct Case {
    std::string name;
    uint64_t at;
  };
  // One unreadable byte is enough for no match. A source that merely ends inside the scan data is
  // treated differently: the bytes held come back as low.
  for (const auto& c : std::vector<Case>{{"in the marker area", 10}, {"in the scan data", 200000}}) {
    SCOPED_TRACE(c.name);
    FaultySource src(file);
    src.fail_range(c.at, 1);
    EXPECT_EQ(describe(size_jpeg(src, 0, 8ull << 30)), "none");
  }
}

}  // namespace
}  // namespace zelto::test
