/*
 * Checks that blocks filled through a callback leave next() in offset order, that a callback's
 * exception surfaces at the block it belongs to, and that stop() ends the filling. A shared
 * function derives each byte from its offset, so contents are verified without a reference copy.
 */
#include "source/background_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "error/core_error.hpp"

namespace zelto {
namespace {

// Each byte of a block is the low byte of its offset, so a block delivered
// out of order or with another block's bytes shows.
void fill_with_offsets(uint64_t at, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((at + i) * 7);
}

TEST(BackgroundReader, DeliversEveryBlockInOrderWithAShortLastOne) {
  struct Case {
    uint64_t start, length;
    size_t block;
  };
  for (const Case c : {Case{0, 0, 4096}, Case{0, 4096, 4096}, Case{100, 10000, 4096}, Case{5, 3, 1}}) {
    BackgroundReader r(c.start, c.length, c.block, fill_with_offsets);
    Bytes b;
    uint64_t at = 0, expect = c.start;
    while (r.next(b, at)) {
      // The pattern repeats every 256 offsets, so bytes alone cannot tell blocks 4096 apart; the
      // offset must be checked too.
      ASSERT_EQ(at, expect);
      // With start 100, length 10000 and block 4096, blocks begin at 100, 4196 and 8292, and the
      // last holds 10100 - 8292 = 1808 bytes.
      ASSERT_EQ(b.size(), std::min<uint64_t>(c.block, c.start + c.length - at));
      for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], static_cast<uint8_t>((at + i) * 7)) << at + i;
      expect += b.size();
    }
    EXPECT_EQ(expect, c.start + c.length);
    EXPECT_FALSE(r.next(b, at));
  }
}

TEST(BackgroundReader, AFailureComesAfterTheBlocksBeforeIt) {
  BackgroundReader r(0, 10 * 512, 512, [](uint64_t at, std::span<uint8_t> out) {
    if (at == 3 * 512) throw CoreError::end_of_source();
    fill_with_offsets(at, out);
  });
  Bytes b;
  uint64_t at = 0;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.next(b, at));
    EXPECT_EQ(at, i * 512);
  }
  EXPECT_THROW(r.next(b, at), CoreError);
}

TEST(BackgroundReader, StoppingEarlyWaitsForTheReadInFlightAndReadsNoFurther) {
  // The callback captures both by reference, so they must outlive the reader.
  std::atomic<int> filled{0};
  std::atomic<bool> inside{false};
  {
    BackgroundReader r(0, 1000 * 64, 64, [&](uint64_t at, std::span<uint8_t> out) {
      inside = true;
      fill_with_offsets(at, out);
      ++filled;
      inside = false;
    });
    Bytes b;
    uint64_t at = 0;
    ASSERT_TRUE(r.next(b, at));
    r.stop();
    EXPECT_FALSE(inside.load());
    const int seen = filled.load();
    EXPECT_LE(seen, 3);  // the one taken, the one ready, the one in flight
  }
  // Read again once the reader is destroyed, so a fill started after stop() would still count.
  EXPECT_LE(filled.load(), 3);
}

}  // namespace
}  // namespace zelto
