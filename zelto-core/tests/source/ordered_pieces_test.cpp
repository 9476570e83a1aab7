#include "source/ordered_pieces.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "source/spread.hpp"

namespace zelto {
namespace {

// Pieces are taken in order, each after its own prepare, with never more
// than `slots` prepared and not yet taken (the slot a piece names is free);
// with helpers allowed or none.
TEST(OrderedPieces, TakesInOrderWithABoundedNumberInFlight) {
  for (const unsigned helpers : {0u, 3u}) {
    SCOPED_TRACE("helpers " + std::to_string(helpers));
    constexpr size_t kCount = 200, kSlots = 4;
    std::vector<std::atomic<int>> slot_use(kSlots);
    std::vector<int> prepared(kCount, 0);  // written by prepare, read by take
    std::atomic<size_t> in_flight{0}, peak{0};
    std::vector<size_t> taken;
    ordered_pieces(
        kCount, kSlots,
        [&](size_t i, size_t slot) {
          EXPECT_EQ(slot, i % kSlots);
          EXPECT_EQ(slot_use[slot].fetch_add(1), 0) << "slot " << slot << " still held";
          const size_t now = ++in_flight;
          size_t p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          prepared[i] = static_cast<int>(i) + 1;
        },
        [&](size_t i, size_t slot) {
          EXPECT_EQ(prepared[i], static_cast<int>(i) + 1);
          taken.push_back(i);
          --in_flight;
          slot_use[slot].fetch_sub(1);
          return true;
        },
        helpers);
    ASSERT_EQ(taken.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], i);
    EXPECT_LE(peak.load(), kSlots);
  }
}

// take answering false ends the call, with at most the pieces in flight
// prepared beyond the last taken; a
// prepare that throws is thrown again where its piece would be taken, after
// every piece before it was taken.
TEST(OrderedPieces, EndsEarlyAndThrowsInOrder) {
  std::vector<size_t> taken;
  std::atomic<size_t> prepares{0};
  ordered_pieces(
      1000, 4, [&](size_t, size_t) { ++prepares; },
      [&](size_t i, size_t) {
        taken.push_back(i);
        return i < 9;
      },
      3);
  EXPECT_EQ(taken.size(), 10u);
  EXPECT_LE(prepares.load(), 10u + 3u);

  taken.clear();
  EXPECT_THROW(ordered_pieces(
                   100, 4,
                   [](size_t i, size_t) {
                     if (i == 37 || i == 60) throw std::runtime_error("piece");
                   },
                   [&](size_t i, size_t) {
                     taken.push_back(i);
                     return true;
                   },
                   3),
               std::runtime_error);
  EXPECT_EQ(taken.size(), 37u);
}

}  // namespace
}  // namespace zelto
