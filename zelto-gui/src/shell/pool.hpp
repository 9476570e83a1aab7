#pragma once
// The pool for blocking work: every core request of the window runs on one of
// its threads, so that a request that takes seconds (opening a disk, writing
// a report) never holds up the window or the requests sent after it. A job
// starts at once on an idle thread or on a new one; only past the thread
// limit does it wait. Threads left idle for the keep-alive time end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace zelto {

class BlockingPool {
 public:
  // What a job is told when it ended by a fault: the pool's fault text.
  using FaultHandler = std::function<void(const std::string& fault)>;

  explicit BlockingPool(size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Waits for the queued and running jobs, then for every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread and answers the job's number. When the job
  // throws, `on_fault` receives "task N panicked with message \"…\"" (the
  // exception's text as a quoted literal), or "task N panicked" when the
  // exception carries no text; the pool goes on serving. Throws
  // std::system_error when no thread can run the job.
  uint64_t spawn(std::function<void()> job, FaultHandler on_fault);

  // Threads alive now (running or idle).
  size_t threads() const;

 private:
  struct Task {
    uint64_t number;
    std::function<void()> job;
    FaultHandler on_fault;
  };
  void worker(std::list<std::thread>::iterator self);
  void join_ended();

  const size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;
  std::list<std::thread> live_;
  std::list<std::thread> ended_;  // joined by the next spawn or the destructor
  size_t idle_ = 0;
  uint64_t next_number_ = 1;
  bool closing_ = false;
};

}  // namespace zelto
