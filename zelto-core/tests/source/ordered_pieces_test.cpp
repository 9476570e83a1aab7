#include "source/ordered_pieces.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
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

// Work a prepare hands out is run by the threads that may claim no piece,
// and its piece is taken only once the last unit released it: one slow
// piece's units are shared while the pieces behind it wait for it to be
// taken. A piece's first unit holds its thread until a second unit runs
// elsewhere (with a generous deadline, for a busy machine), which only a
// helper or the caller can do; every unit runs once, each piece's before its
// take.
TEST(OrderedPieces, IdleThreadsShareTheWorkAPieceHandsOut) {
  const bool helped = spread_helper_count(3) > 0;
  constexpr size_t kCount = 12, kSlots = 4, kUnits = 6;
  struct Unit {
    size_t piece;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Unit> waiting;
  std::vector<size_t> left(kCount, 0), runs(kCount, 0);
  std::set<std::thread::id> runners;
  bool second_ran = false, gave_up = false;
  SharedWork shared;
  shared.run_one = [&] {
    std::unique_lock lk(m);
    if (waiting.empty()) return false;
    const Unit u = waiting.front();
    waiting.erase(waiting.begin());
    runners.insert(std::this_thread::get_id());
    if (u.piece == 0 && helped && runs[0] == 0) {
      runs[0] = 1;
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return second_ran; })) gave_up = true;
    } else {
      ++runs[u.piece];
      if (u.piece == 0) {
        second_ran = true;
        cv.notify_all();
      }
    }
    if (--left[u.piece] == 0) {
      lk.unlock();
      shared.release(u.piece % kSlots);
    }
    return true;
  };
  std::vector<size_t> taken;
  ordered_pieces(
      kCount, kSlots,
      [&](size_t i, size_t slot) {
        if (i % 3 != 0) return;
        shared.hold(slot);
        {
          std::lock_guard lk(m);
          left[i] = kUnits;
          for (size_t k = 0; k < kUnits; ++k) waiting.push_back(Unit{i});
        }
        shared.posted();
      },
      [&](size_t i, size_t) {
        std::lock_guard lk(m);
        EXPECT_EQ(runs[i], i % 3 == 0 ? kUnits : 0) << "piece " << i;
        taken.push_back(i);
        return true;
      },
      3, shared);
  ASSERT_EQ(taken.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], i);
  EXPECT_FALSE(gave_up);
  EXPECT_TRUE(waiting.empty());
  if (helped) EXPECT_GE(runners.size(), 2u);
  EXPECT_FALSE(shared.posted || shared.hold || shared.release) << "nothing of the call is reachable after it returns";
}

// The caller alone takes the pieces: while it waits for a piece held for its
// shared work, it runs that piece's units and never a later piece's, which
// would keep the piece it waits for from being taken for as long as that
// unit lasts. Piece 0's prepare waits until its one unit is under way; run
// by a helper (as it is when the caller prepared it), that unit lasts until
// every unit of the pieces in the other slots has run (with a generous
// deadline, for a busy machine), which the other helpers do: the caller,
// waiting for piece 0, runs none of them.
TEST(OrderedPieces, TheCallerWaitingForAPieceRunsNoLaterPiecesWork) {
  const unsigned helpers = spread_helper_count(3);
  const bool helped = helpers >= 2;
  constexpr size_t kCount = 8, kSlots = 4, kUnits = 4;
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  std::vector<size_t> waiting;  // the piece of each unit handed out
  std::vector<size_t> left(kCount, 0), runs(kCount, 0);
  size_t taken = 0, caller_runs = 0, behind_first = 0;
  bool first_started = false, gave_up = false;
  SharedWork shared;
  const auto run = [&](std::unique_lock<std::mutex>& lk, size_t at) {
    const size_t piece = waiting[at];
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(at));
    if (piece == 0) {
      first_started = true;
      cv.notify_all();
    }
    if (std::this_thread::get_id() == caller) {
      ++caller_runs;
      EXPECT_EQ(piece, taken) << "the caller ran a unit of piece " << piece << " while it waited for piece " << taken;
    } else if (piece == 0 && helped) {
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return behind_first == (kSlots - 1) * kUnits; }))
        gave_up = true;
    }
    ++runs[piece];
    if (piece > 0 && piece < kSlots && ++behind_first == (kSlots - 1) * kUnits) cv.notify_all();
    if (--left[piece] == 0) {
      lk.unlock();
      shared.release(piece % kSlots);
    }
    return true;
  };
  shared.run_one = [&] {
    std::unique_lock lk(m);
    return !waiting.empty() && run(lk, 0);
  };
  shared.run_one_of = [&](size_t slot) {
    std::unique_lock lk(m);
    for (size_t at = 0; at < waiting.size(); ++at)
      if (waiting[at] % kSlots == slot) return run(lk, at);
    return false;
  };
  ordered_pieces(
      kCount, kSlots,
      [&](size_t i, size_t slot) {
        shared.hold(slot);
        {
          std::lock_guard lk(m);
          left[i] = i == 0 ? 1 : kUnits;
          for (size_t k = 0; k < left[i]; ++k) waiting.push_back(i);
        }
        shared.posted();
        if (i == 0 && helped) {
          std::unique_lock lk(m);
          if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return first_started; })) gave_up = true;
        }
      },
      [&](size_t i, size_t) {
        std::lock_guard lk(m);
        EXPECT_EQ(runs[i], i == 0 ? 1 : kUnits) << "piece " << i;
        EXPECT_EQ(i, taken);
        ++taken;
        return true;
      },
      3, shared);
  EXPECT_EQ(taken, kCount);
  EXPECT_FALSE(gave_up);
  EXPECT_TRUE(waiting.empty());
  if (helpers == 0) EXPECT_EQ(caller_runs, 1 + (kCount - 1) * kUnits) << "alone, the caller runs every unit";
}

}  // namespace
}  // namespace zelto
