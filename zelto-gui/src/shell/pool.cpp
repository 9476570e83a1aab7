#include "shell/pool.hpp"

#include <exception>

#include "text/quoted.hpp"

namespace zelto {

namespace {

std::string fault_text(uint64_t number, std::exception_ptr error) {
  std::string head = "task " + std::to_string(number) + " panicked";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return head + " with message " + quoted_literal(e.what());
  } catch (...) {
    return head;
  }
}

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> done;
  {
    std::unique_lock lk(mutex_);
    closing_ = true;
    wake_.notify_all();
    all_ended_.wait(lk, [&] { return live_.empty(); });
    done.splice(done.end(), ended_);
  }
  for (std::thread& t : done) t.join();
}

void BlockingPool::join_ended() {
  std::list<std::thread> done;
  {
    std::lock_guard lk(mutex_);
    done.splice(done.end(), ended_);
  }
  for (std::thread& t : done) t.join();
}

uint64_t BlockingPool::spawn(std::function<void()> job, FaultHandler on_fault) {
  join_ended();
  uint64_t number;
  {
    std::lock_guard lk(mutex_);
    number = next_number_++;
    queue_.push_back(Task{number, std::move(job), std::move(on_fault)});
    // A new thread only when every idle one is already spoken for.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (live_.size() < max_threads_) {
      live_.emplace_front();
      auto self = live_.begin();
      try {
        *self = std::thread([this, self] { worker(self); });
      } catch (...) {
        live_.erase(self);
        // With another thread alive the job waits for it; with none it would
        // never run, so the caller hears of the failure instead.
        if (live_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
  }
  return number;
}

size_t BlockingPool::threads() const {
  std::lock_guard lk(mutex_);
  return live_.size();
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      ++idle_;
      bool woken = wake_.wait_for(lk, keep_alive_, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task.job();
    } catch (...) {
      std::string text = fault_text(task.number, std::current_exception());
      // A failing fault handler must not take the pool thread down with it.
      try {
        if (task.on_fault) task.on_fault(text);
      } catch (...) {
      }
    }
    task = Task{};  // the job's captures end here, not under the lock
    lk.lock();
  }
  // Hands its own handle over for joining; the thread touches nothing of the
  // pool after the lock is released.
  ended_.splice(ended_.end(), live_, self);
  if (live_.empty()) all_ended_.notify_all();
}

}  // namespace zelto
