#include <gtest/gtest.h>

#include "signatures/leading_formats.hpp"
#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

using test::MiB;

TEST(JpegSize, MarkerWalkAndScanTable) {
  const Bytes head = jpeg_head();
  const size_t scan = head.size();
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  const Bytes file = jpeg_file(5000);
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
  const Bytes inside = concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xC0, 15), app, jpeg_segment(0xDA, 10),
                               jpeg_entropy(100, 6), Bytes{0xFF, 0xD9}});
  EXPECT_EQ(describe(size_jpeg(MemorySource(inside), 0, 8ull << 30)), "jpg " + std::to_string(inside.size()) + " high");
  const Bytes past = concat({Bytes{0xFF, 0xD8}, jpeg_segment(0xC0, 15), app, app, jpeg_segment(0xDA, 10),
                             jpeg_entropy(100, 6), Bytes{0xFF, 0xD9}});
  EXPECT_EQ(describe(size_jpeg(MemorySource(past), 0, 8ull << 30)), "none");
}

// FF D9 split across two 1 MiB reads is found; without FF D9 the estimate
// stops at 4 MiB.
TEST(JpegSize, EndMarkerSplitAcrossReadsAndFourMiBEstimate) {
  const Bytes head = jpeg_head();
  SparseSource split(head.size() + 3 * MiB);
  split.put(0, head).put(head.size() + MiB - 1, Bytes{0xFF}).put(head.size() + MiB, Bytes{0xD9});
  EXPECT_EQ(describe(size_jpeg(split, 0, 8ull << 30)), "jpg " + std::to_string(head.size() + MiB + 1) + " high");

  SparseSource endless(head.size() + 6 * MiB);
  endless.put(0, head);
  EXPECT_EQ(describe(size_jpeg(endless, 0, 8ull << 30)), "jpg 4194304 low");
  // The scan stops at the largest size: the end beyond it is not seen.
  SparseSource far(head.size() + 3 * MiB);
  far.put(0, head).put(head.size() + 2 * MiB + 10, Bytes{0xFF, 0xD9});
  EXPECT_EQ(describe(size_jpeg(far, 0, MiB)), "jpg " + std::to_string(head.size() + MiB) + " low");
}

TEST(JpegSize, ShortReadsAndOffsetsGiveTheSameAnswer) {
  const Bytes file = jpeg_file(20000);
  const Bytes disk = concat({random_bytes(4096, 7), file, random_bytes(512, 8)});
  FaultySource capped(disk);
  capped.cap_per_read(7);
  EXPECT_EQ(describe(size_jpeg(capped, 4096, 8ull << 30)), "jpg " + std::to_string(file.size()) + " high");
}

TEST(JpegSize, ReadErrorsGiveNoMatch) {
  const Bytes file = jpeg_file(300000);
  struct Case {
    std::string name;
    uint64_t at;
  };
  for (const auto& c : std::vector<Case>{{"in the marker area", 10}, {"in the scan data", 200000}}) {
    SCOPED_TRACE(c.name);
    FaultySource src(file);
    src.fail_range(c.at, 1);
    EXPECT_EQ(describe(size_jpeg(src, 0, 8ull << 30)), "none");
  }
}

}  // namespace
}  // namespace zelto::test
