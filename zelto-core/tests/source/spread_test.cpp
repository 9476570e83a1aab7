// Spreading a request's pieces over helper threads: every piece exactly once,
// on more than one thread where there are cores, the first failure in piece
// order, and nothing left running once the call has returned; the same
// through a crew whose helpers serve call after call and end with it.

#include "source/spread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error/core_error.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

// A one-way signal a piece can wait for. The wait is bounded only so that a
// broken spread fails the test instead of hanging it.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard lk(m);
    set = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return set; });
  }
};

TEST(SpreadPieces, EveryPieceRunsExactlyOnce) {
  for (unsigned helpers : {~0u, 1u, 0u}) {
    set_spread_helpers(helpers);
    for (size_t count : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers, " + std::to_string(count) + " pieces");
      std::vector<std::atomic<int>> runs(count);
      spread_pieces(count, [&](size_t i) { runs.at(i).fetch_add(1); });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
  set_spread_helpers(~0u);
}

TEST(SpreadPieces, TheCallerIsJoinedByHelperThreadsAndAloneWithoutThem) {
  const unsigned size = spread_helper_count();
  EXPECT_LE(size, limits::kMaxSpreadHelpers);
  EXPECT_LT(size, std::max(1u, std::thread::hardware_concurrency()));
  if (size == 0) GTEST_SKIP() << "one core: no helper threads";
  // Piece 0 holds its thread until piece 1 has run: only another thread can
  // have run it.
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  std::set<std::thread::id> threads;
  Signal one_done;
  bool waited = false;
  spread_pieces(2, [&](size_t i) {
    {
      std::lock_guard lk(m);
      threads.insert(std::this_thread::get_id());
    }
    if (i == 1) one_done.raise();
    if (i == 0) waited = one_done.wait();
  });
  EXPECT_TRUE(waited);
  EXPECT_EQ(threads.size(), 2u);

  // With helpers switched off every piece runs on the caller.
  set_spread_helpers(0);
  threads.clear();
  spread_pieces(50, [&](size_t) {
    std::lock_guard lk(m);
    threads.insert(std::this_thread::get_id());
  });
  set_spread_helpers(~0u);
  EXPECT_EQ(threads, std::set<std::thread::id>{caller});
}

// A call's own cap bounds its helpers, below the default or above it.
TEST(SpreadPieces, ACallsOwnCapBoundsItsHelpers) {
  for (const unsigned cap : {0u, 1u, 7u}) {
    SCOPED_TRACE(cap);
    EXPECT_LE(spread_helper_count(cap), cap);
    std::mutex m;
    std::set<std::thread::id> threads;
    spread_pieces(
        64,
        [&](size_t) {
          {
            std::lock_guard lk(m);
            threads.insert(std::this_thread::get_id());
          }
          // Long enough that every helper started gets a piece.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        cap);
    EXPECT_LE(threads.size(), size_t{cap} + 1);
  }
  // Where there are the cores, a cap above the default's allows more helpers.
  if (spread_helper_count(~0u) > limits::kMaxSpreadHelpers)
    EXPECT_GT(spread_helper_count(limits::kMaxSpreadHelpers + 1), spread_helper_count());
}

TEST(SpreadPieces, TheLowestFailingPieceIsThrownAfterEveryStartedPieceEnded) {
  for (unsigned helpers : {~0u, 0u}) {
    SCOPED_TRACE(helpers);
    set_spread_helpers(helpers);
    const bool spread = helpers != 0 && spread_helper_count() > 0;
    std::vector<std::atomic<int>> runs(200);
    std::atomic<int> inside{0};
    Signal nine_failed;
    std::string thrown;
    try {
      spread_pieces(runs.size(), [&](size_t i) {
        inside.fetch_add(1);
        runs[i].fetch_add(1);
        // Later pieces take a while, so that the threads are still among
        // them when piece 9 fails.
        if (i > 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
        if (i == 9) {
          nine_failed.raise();
          throw CoreError::message("nine");
        }
        // Piece 5 fails after piece 9 did (when another thread can run piece
        // 9 it waits for it, and a little longer for its failure to be
        // taken): the call must still report piece 5. The result does not
        // depend on the wait; only the order the failures come in does.
        if (i == 5) {
          if (spread && nine_failed.wait()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          throw std::runtime_error("five");
        }
      });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    } catch (const CoreError& e) {
      thrown = e.display();
    }
    EXPECT_EQ(thrown, "five");
    EXPECT_EQ(inside.load(), 0);  // nothing of the call still running
    for (size_t i = 0; i <= 5; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    for (size_t i = 6; i < runs.size(); ++i) EXPECT_LE(runs[i].load(), 1) << i;
    // Pieces after a failure are skipped (the threads stop claiming): on the
    // caller alone, none after piece 5.
    int ran = 0;
    for (auto& r : runs) ran += r.load();
    if (spread)
      EXPECT_LT(ran, 200);
    else
      EXPECT_EQ(ran, 6);
  }
  set_spread_helpers(~0u);
}

// A piece that spreads pieces of its own, and many callers at once: every
// call works its pieces with threads of its own, so none of this can
// deadlock, and every piece still runs once.
TEST(SpreadPieces, NestedAndConcurrentCallsRunEveryPieceOnce) {
  constexpr size_t kOuter = 16, kInner = 40, kCallers = 8;
  std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
  for (size_t c = 0; c < kCallers; ++c) {
    runs.emplace_back(new std::atomic<int>[kOuter * kInner]);
    for (size_t i = 0; i < kOuter * kInner; ++i) runs.back()[i] = 0;
  }
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      spread_pieces(kOuter, [&](size_t o) {
        spread_pieces(kInner, [&](size_t i) { runs[c][o * kInner + i].fetch_add(1); });
      });
    });
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c)
    for (size_t i = 0; i < kOuter * kInner; ++i) ASSERT_EQ(runs[c][i].load(), 1) << c << " " << i;
}

// The threads of this process, as the kernel counts them.
size_t process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

TEST(SpreadCrew, HelpersServeCallAfterCallAsSpreadPiecesAndEndWithTheCrew) {
  const size_t before = process_threads();
  {
    SpreadCrew crew;
    std::mutex m;
    std::set<std::thread::id> threads;
    // Calls of every size and cap, a failing one and nested ones among them.
    for (int round = 0; round < 3; ++round)
      for (const unsigned cap : {7u, 0u, 1u, 3u})
        for (const size_t count : {0u, 1u, 2u, 9u, 300u}) {
          SCOPED_TRACE(std::to_string(cap) + " cap, " + std::to_string(count) + " pieces");
          std::vector<std::atomic<int>> runs(count);
          crew.spread(
              count,
              [&](size_t i) {
                {
                  std::lock_guard lk(m);
                  threads.insert(std::this_thread::get_id());
                }
                runs[i].fetch_add(1);
              },
              cap);
          for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
          EXPECT_LE(crew.started(), size_t{spread_helper_count(7)});
        }
    // No thread beyond the caller and the crew's own ever ran a piece.
    EXPECT_LE(threads.size(), crew.started() + 1);

    std::vector<std::atomic<int>> runs(200);
    std::string thrown;
    try {
      crew.spread(runs.size(), [&](size_t i) {
        runs[i].fetch_add(1);
        if (i > 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i == 9) throw CoreError::message("nine");
        if (i == 5) throw std::runtime_error("five");
      }, 7);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    } catch (const CoreError& e) {
      thrown = e.display();
    }
    EXPECT_EQ(thrown, "five");
    for (size_t i = 0; i <= 5; ++i) EXPECT_EQ(runs[i].load(), 1) << i;

    // A piece that spreads pieces of its own, through the same crew.
    constexpr size_t kOuter = 12, kInner = 30;
    std::vector<std::atomic<int>> nested(kOuter * kInner);
    crew.spread(kOuter, [&](size_t o) {
      crew.spread(kInner, [&](size_t i) { nested[o * kInner + i].fetch_add(1); }, 7);
    }, 7);
    for (size_t i = 0; i < nested.size(); ++i) ASSERT_EQ(nested[i].load(), 1) << i;
    if (spread_helper_count(7) > 0) EXPECT_GT(crew.started(), 0u);
  }
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
}  // namespace zelto
