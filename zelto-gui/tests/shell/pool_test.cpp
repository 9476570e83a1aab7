/*
 * Tests a pool that runs blocking jobs on its own threads: independence of the jobs, fault
 * reports, the thread limit, the end of idle threads and destruction. Jobs hand their results to
 * the test through promises and atomics, many captured by reference, so these have to outlive the
 * job. spawn returns the job's number, and its second argument receives the text of a fault.
 */
#include "shell/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace zelto {
namespace {

using namespace std::chrono_literals;

// A job that blocks until released never delays the jobs sent after it.
TEST(BlockingPoolThreads, BlockedJobDoesNotHoldUpLaterOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> quick_done;
  std::atomic<bool> slow_done{false};
  BlockingPool pool;  // ended first: it waits for the jobs that use the above
  pool.spawn([released, &slow_done] { released.wait(); slow_done = true; }, nullptr);
  pool.spawn([&quick_done] { quick_done.set_value(); }, nullptr);
  EXPECT_EQ(quick_done.get_future().wait_for(10s), std::future_status::ready);
  // The slow job can't get past its wait until release is set below, so this holds whatever the
  // timing.
  EXPECT_FALSE(slow_done);
  release.set_value();
}

TEST(BlockingPoolThreads, FaultIsReportedAsTheTasksPanicAndThePoolGoesOn) {
  BlockingPool pool;
  struct Case {
    const char* name;
    std::function<void()> job;
    std::string after_number;  // the text after "task N"
  };
  // Quotes, newlines, tabs and backslashes come out escaped in the report, while the accented
  // letter passes unchanged. A thrown int carries no message, so its text stops at "panicked".
  const Case cases[] = {
      {"std exception", [] { throw std::runtime_error("falhou \"aqui\"\n\tde\\novo"); },
       R"( panicked with message "falhou \"aqui\"\n\tde\\novo")"},
      {"out of range", [] { throw std::out_of_range("índice 9"); }, R"( panicked with message "índice 9")"},
      {"no message", [] { throw 42; }, " panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> fault;
    uint64_t n = pool.spawn(c.job, [&fault](const std::string& text) { fault.set_value(text); });
    EXPECT_EQ(fault.get_future().get(), "task " + std::to_string(n) + c.after_number);
  }
  std::promise<int> next;
  pool.spawn([&next] { next.set_value(7); }, nullptr);
  EXPECT_EQ(next.get_future().get(), 7);
}

TEST(BlockingPoolThreads, NumbersCountUpAndFaultsNameTheirOwn) {
  BlockingPool pool;
  std::vector<std::future<std::string>> faults;
  std::vector<uint64_t> numbers;
  std::vector<std::shared_ptr<std::promise<std::string>>> promises;
  for (int i = 0; i < 8; ++i) {
    // std::function needs a copyable callable and a promise can only be moved, so the callback
    // holds it through a shared_ptr, which also keeps it alive after this iteration.
    auto p = std::make_shared<std::promise<std::string>>();
    faults.push_back(p->get_future());
    numbers.push_back(pool.spawn([i] { throw std::runtime_error("job " + std::to_string(i)); },
                                 [p](const std::string& t) { p->set_value(t); }));
  }
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    }
    EXPECT_EQ(faults[i].get(), "task " + std::to_string(numbers[i]) + " panicked with message \"job " +
                                   std::to_string(i) + "\"");
  }
}

// Past the thread limit a job waits for a free thread instead of failing.
TEST(BlockingPoolThreads, ThreadLimitQueuesTheRest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most{0}, done{0};
  BlockingPool pool(2);
  for (int i = 0; i < 5; ++i)
    pool.spawn(
        [&, released] {
          int now = ++running;
          int m = most.load();
          // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
          // this value is stored or another job has recorded one at least as high.
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          released.wait();
          --running;
          ++done;
        },
        nullptr);
  // Two start, whenever a busy machine gets to them; the other three wait
  // (the most ever running is checked at the end).
  for (int i = 0; i < 3000 && running.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_LE(pool.threads(), 2u);
  release.set_value();
  for (int i = 0; i < 3000 && done < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5);
  // Unlike the snapshot above, this covers the whole run: a third job running at any moment would
  // have left 3 here.
  EXPECT_EQ(most.load(), 2);
}

TEST(BlockingPoolThreads, IdleThreadsEndAndNewOnesStart) {
  std::atomic<int> done{0};
  BlockingPool pool(8, 50ms);
  for (int i = 0; i < 4; ++i) pool.spawn([&] { std::this_thread::sleep_for(20ms); ++done; }, nullptr);
  // Polls for up to 3 s, ample for jobs of 20 ms and an idle time of 50 ms.
  for (int i = 0; i < 300 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.threads(), 0u);
  std::promise<void> again;
  pool.spawn([&] { again.set_value(); }, nullptr);
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPoolThreads, DestructionFinishesQueuedJobs) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(1);
    // One thread and six sleeping jobs leave a queue when the scope closes, so the count reaches 6
    // only if the destructor waits for it.
    for (int i = 0; i < 6; ++i) pool.spawn([&] { std::this_thread::sleep_for(5ms); ++done; }, nullptr);
  }
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace zelto
