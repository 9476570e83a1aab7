#include "source/spread.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "limits.hpp"
#include "process/cores.hpp"

namespace zelto {

// One call's pieces, on the caller's stack; its helpers are done with them
// before the call returns.
struct SpreadTask {
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_m;
  size_t error_at = std::numeric_limits<size_t>::max();
  std::exception_ptr error;

  // Claims and runs pieces until none is left or one has failed. Pieces
  // are claimed in order, so when piece i fails every piece below i has been
  // claimed already and will finish: the lowest failure is the one kept.
  void run_pieces() noexcept {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*work)(i);
      } catch (...) {
        std::lock_guard lk(error_m);
        if (i < error_at) {
          error_at = i;
          error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

namespace {

std::atomic<unsigned> g_helper_limit{std::numeric_limits<unsigned>::max()};
// The crew the thread is a helper of, if any.
thread_local const SpreadCrew* t_member_of = nullptr;

// The helpers a call of `count` pieces with this cap has beside its caller.
size_t helpers_for(size_t count, unsigned most_helpers) {
  return count > 1 ? std::min<size_t>(count - 1, spread_helper_count(most_helpers)) : 0;
}

}  // namespace

unsigned spread_helper_count(unsigned most_helpers) {
  static const unsigned cores = available_cores();
  return std::min({cores - 1, most_helpers, g_helper_limit.load(std::memory_order_relaxed)});
}

void spread_pieces(size_t count, const std::function<void(size_t)>& work, unsigned most_helpers) {
  if (count == 0) return;
  SpreadTask t;
  t.count = count;
  t.work = &work;
  const size_t want = helpers_for(count, most_helpers);
  std::vector<std::thread> helpers;
  helpers.reserve(want);
  for (size_t k = 0; k < want; ++k) {
    try {
      helpers.emplace_back([&t] { t.run_pieces(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the caller and those started do it all
    }
  }
  t.run_pieces();
  for (std::thread& h : helpers) h.join();
  if (t.error) std::rethrow_exception(t.error);
}

void set_spread_helpers(unsigned n) { g_helper_limit.store(n, std::memory_order_relaxed); }

SpreadCrew::~SpreadCrew() {
  {
    std::lock_guard lk(m_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t SpreadCrew::started() const {
  std::lock_guard lk(m_);
  return threads_.size();
}

void SpreadCrew::serve(size_t index) {
  t_member_of = this;
  uint64_t joined = 0;  // the last call this helper joined
  std::unique_lock lk(m_);
  while (true) {
    wake_.wait(lk, [&] { return ending_ || (task_ && call_ != joined && index < wanted_); });
    if (ending_) return;
    joined = call_;
    SpreadTask* const t = task_;
    ++inside_;
    lk.unlock();
    t->run_pieces();
    lk.lock();
    if (--inside_ == 0) left_.notify_all();
  }
}

void SpreadCrew::spread(size_t count, const std::function<void(size_t)>& work, unsigned most_helpers) {
  const size_t want = helpers_for(count, most_helpers);
  // A call without helpers runs on its caller alone, and one made from
  // inside one of the crew's pieces gets threads of its own: the crew is
  // busy with the call around it.
  if (want == 0 || t_member_of == this || busy_) {
    spread_pieces(count, work, most_helpers);
    return;
  }
  SpreadTask t;
  t.count = count;
  t.work = &work;
  {
    std::lock_guard lk(m_);
    while (threads_.size() < want) {
      try {
        threads_.emplace_back([this, k = threads_.size()] { serve(k); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the caller and those started do it all
      }
    }
    task_ = &t;
    ++call_;
    wanted_ = std::min(want, threads_.size());
  }
  wake_.notify_all();
  busy_ = true;
  t.run_pieces();
  busy_ = false;
  {
    // No helper joins once the caller is done with the pieces; those that
    // did are waited for, so that nothing of the call runs after it returns.
    std::unique_lock lk(m_);
    task_ = nullptr;
    left_.wait(lk, [&] { return inside_ == 0; });
  }
  if (t.error) std::rethrow_exception(t.error);
}

}  // namespace zelto
