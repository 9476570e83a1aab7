#include "formats/carve_read.hpp"

#include <gtest/gtest.h>

#include "support/carve_builders.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

TEST(CarveRead, PositionsSaturate) {
  EXPECT_EQ(carve::pos_at(10, 5), 15u);
  EXPECT_EQ(carve::pos_at(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(carve::pos_at(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(CarveRead, FindBytes) {
  const Bytes hay = {'a', 'b', 'a', 'b', 'c', 'x', 'a', 'b', 'c'};
  EXPECT_EQ(carve::find_bytes(hay, "abc"), 2u);
  EXPECT_EQ(carve::find_bytes(hay, "abc", 3), 6u);
  EXPECT_EQ(carve::find_bytes(hay, "abc", 7), std::nullopt);
  EXPECT_EQ(carve::find_bytes(hay, "abcd"), std::nullopt);
  EXPECT_EQ(carve::find_bytes(hay, ""), std::nullopt);
  EXPECT_EQ(carve::find_bytes(hay, "c", 100), std::nullopt);
}

// Reads through the window answer exactly what direct reads answer, at every
// position and length, with short reads and at the end of the source.
TEST(CarveRead, WindowReaderMatchesDirectReads) {
  const Bytes data = random_bytes(300000, 9);
  FaultySource src(data);
  src.cap_per_read(1000);
  carve::WindowReader r(src, 50);
  uint64_t rel = 0;
  for (int step = 0; step < 3000; ++step) {
    const size_t len = 1 + (step * 7) % 13;
    Bytes got(len), want(len);
    const size_t n = r.read(rel, got);
    const size_t m = read_full(src, carve::pos_at(50, rel), want);
    ASSERT_EQ(n, m) << rel;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, want.begin())) << rel;
    rel += (step * 131) % 400;
    if (rel > data.size()) rel = (step * 17) % 1000;  // also backwards and past the end
  }
}

// A window that cannot be read falls back to reading only the bytes asked for.
TEST(CarveRead, WindowReaderFallsBackOnErrors) {
  const Bytes data = random_bytes(200000, 10);
  FaultySource src(data);
  src.fail_range(150000, 1);
  carve::WindowReader r(src, 0);
  std::array<uint8_t, 4> out{};
  EXPECT_EQ(r.read(100000, out), 4u);  // its window covers the bad byte
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 100000));
  EXPECT_EQ(r.read(149990, out), 4u);
  EXPECT_NE(error_of([&] { r.read(149998, out); }), "");
}

TEST(CarveRead, BlockScannerCarriesBytesAndStopsAtTheLimit) {
  const Bytes data = random_bytes(3 * carve::BlockScanner::kBlockBytes + 10, 11);
  MemorySource src(data);
  std::vector<std::pair<uint64_t, size_t>> seen;
  carve::BlockScanner scan(src, 5, 2 * carve::BlockScanner::kBlockBytes + 1, 3);
  const bool ended = scan.run([&](ByteSpan d, uint64_t rel, size_t fresh) {
    seen.emplace_back(rel, fresh);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), data.begin() + 5 + rel));
    return false;
  });
  EXPECT_FALSE(ended);
  const uint64_t B = carve::BlockScanner::kBlockBytes;
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, size_t>>{{0, 0}, {B - 3, 3}, {2 * B - 3, 3}}));
  // The end of the source ends the scan.
  carve::BlockScanner all(src, 5, UINT64_MAX, 3);
  EXPECT_TRUE(all.run([](ByteSpan, uint64_t, size_t) { return false; }));
}

}  // namespace
}  // namespace zelto::test
