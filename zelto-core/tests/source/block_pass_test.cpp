#include "source/block_pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelto {
namespace {

// A pass whose every step checks the order the pass promises: the slot holds
// the block it is called for, chains see blocks one after the other, a late
// chain only sees taken blocks, a take only blocks whose pieces are all done.
struct Checked {
  size_t blocks, slots, pieces;
  std::vector<std::atomic<long>> in_slot;      // the block each slot holds
  std::vector<std::atomic<int>> pieces_done;   // per block
  std::atomic<size_t> seen[2] = {0, 0};        // per chain: blocks seen
  std::atomic<size_t> taken{0}, fills{0};
  std::vector<size_t> take_order;
  std::atomic<bool> off_caller{false};         // a step ran on another thread
  std::thread::id caller = std::this_thread::get_id();
  size_t stop_at = SIZE_MAX, throw_fill_at = SIZE_MAX, throw_piece_at = SIZE_MAX;

  Checked(size_t b, size_t s, size_t p)
      : blocks(b), slots(s), pieces(p), in_slot(s), pieces_done(b) {
    for (auto& v : in_slot) v = -1;
  }

  void note_thread() {
    if (std::this_thread::get_id() != caller) off_caller = true;
  }

  BlockPass pass(unsigned helpers) {
    BlockPass p;
    p.blocks = blocks;
    p.slots = slots;
    p.most_helpers = helpers;
    p.fill = [this](size_t i, size_t slot) {
      note_thread();
      EXPECT_EQ(slot, i % slots);
      EXPECT_EQ(fills++, i) << "fills out of order";
      if (i >= slots) {
        // The slot's former block is taken and seen by every chain.
        EXPECT_GT(taken.load(), i - slots);
        for (size_t c = 0; c < 2; ++c) EXPECT_GT(seen[c].load(), i - slots);
      }
      in_slot[slot] = static_cast<long>(i);
      if (i == throw_fill_at) throw std::runtime_error("fill " + std::to_string(i));
    };
    for (size_t c = 0; c < 2; ++c)
      p.chains.push_back([this, c](size_t i, size_t slot) {
        note_thread();
        EXPECT_EQ(in_slot[slot].load(), static_cast<long>(i));
        EXPECT_EQ(seen[c].load(), i) << "chain " << c << " out of order";
        if (c == 1) EXPECT_GT(taken.load(), i) << "late chain before the take";
        seen[c] = i + 1;
      });
    p.after_take = {false, true};
    p.pieces_per_block = pieces;
    p.piece = [this, helpers](size_t i, size_t slot, size_t, unsigned hand) {
      note_thread();
      EXPECT_LT(hand, block_pass_hands(helpers));
      EXPECT_EQ(in_slot[slot].load(), static_cast<long>(i));
      if (std::this_thread::get_id() == caller) EXPECT_EQ(hand, 0u);
      if (i == throw_piece_at) throw std::runtime_error("piece " + std::to_string(i));
      ++pieces_done[i];
    };
    p.take = [this](size_t i, size_t slot) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(in_slot[slot].load(), static_cast<long>(i));
      EXPECT_EQ(pieces_done[i].load(), static_cast<int>(pieces));
      take_order.push_back(i);
      if (i == stop_at) return false;
      ++taken;
      return true;
    };
    return p;
  }
};

struct Shape {
  size_t blocks, slots, pieces;
  unsigned helpers;
  bool held;
};

// Every step once, in the promised order, with or without helpers, and with
// helpers that never get to run: then the caller alone does everything.
TEST(BlockPass, EveryStepOnceInOrder) {
  const Shape shapes[] = {
      {1, 1, 0, 0, false}, {40, 1, 3, 2, false}, {60, 3, 0, 3, false}, {80, 4, 7, 7, false},
      {80, 8, 16, 3, false}, {50, 4, 5, 3, true},  {30, 2, 0, 7, true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.blocks) + " blocks, " + std::to_string(s.slots) + " slots, " +
                 std::to_string(s.pieces) + " pieces, " + std::to_string(s.helpers) + " helpers" +
                 (s.held ? ", held" : ""));
    Checked c(s.blocks, s.slots, s.pieces);
    hold_helper_threads(s.held);
    run_block_pass(c.pass(s.helpers));
    hold_helper_threads(false);
    EXPECT_EQ(c.fills.load(), s.blocks);
    ASSERT_EQ(c.take_order.size(), s.blocks);
    for (size_t i = 0; i < s.blocks; ++i) EXPECT_EQ(c.take_order[i], i);
    for (size_t ch = 0; ch < 2; ++ch) EXPECT_EQ(c.seen[ch].load(), s.blocks);
    for (size_t i = 0; i < s.blocks; ++i) EXPECT_EQ(c.pieces_done[i].load(), static_cast<int>(s.pieces));
    if (s.held) EXPECT_FALSE(c.off_caller.load()) << "a held helper did a step";
  }
}

// A take answering false ends the pass: nothing is taken after it, the late
// chain has seen exactly the blocks taken, the early one at least those, and
// no fill ran more than the ring's length ahead.
TEST(BlockPass, FalseFromTakeEndsWithTheChainsUpToThatBlock) {
  for (const bool held : {false, true}) {
    Checked c(100, 4, 3);
    c.stop_at = 37;
    hold_helper_threads(held);
    run_block_pass(c.pass(3));
    hold_helper_threads(false);
    ASSERT_EQ(c.take_order.size(), 38u);
    EXPECT_EQ(c.seen[1].load(), 37u);
    EXPECT_GE(c.seen[0].load(), 37u);
    EXPECT_LE(c.fills.load(), 37u + 4u);
  }
}

// A failing fill or piece is thrown again where its block would be taken,
// after every block before it was taken.
TEST(BlockPass, FailuresOfFillsAndPiecesAreThrownAtTheirTake) {
  for (const bool piece : {false, true}) {
    Checked c(60, 3, 4);
    (piece ? c.throw_piece_at : c.throw_fill_at) = 21;
    try {
      run_block_pass(c.pass(3));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), (piece ? "piece 21" : "fill 21"));
    }
    EXPECT_EQ(c.take_order.size(), 21u);
  }
}

TEST(BlockPass, AnEmptyPassCallsNothing) {
  BlockPass p;
  p.fill = [](size_t, size_t) { ADD_FAILURE(); };
  p.take = [](size_t, size_t) {
    ADD_FAILURE();
    return true;
  };
  run_block_pass(p);
}

}  // namespace
}  // namespace zelto
