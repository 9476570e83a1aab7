#include "source/spread.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "limits.hpp"

namespace zelto {
namespace {

// One call's pieces, on the caller's stack. Helpers reach it only between
// being handed it and leaving it, both under the pool's lock, and the caller
// returns only once every helper it handed it to has left.
struct Task {
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_m;
  size_t error_at = std::numeric_limits<size_t>::max();
  std::exception_ptr error;
  unsigned inside = 0;            // helpers working on it (the pool's lock)
  std::condition_variable empty;  // inside fell to 0 (the pool's lock)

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

struct Helper {
  std::condition_variable wake;
  Task* task = nullptr;  // the pool's lock
};

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
 public:
  // Starts the helpers once: one fewer than the cores this process may run
  // on, at most the cap. A thread that cannot be had leaves the pool smaller.
  void start() {
    std::call_once(started_, [this] {
      const unsigned want = std::min(available_cores() - 1, limits::kMaxSpreadHelpers);
      for (unsigned k = 0; k < want; ++k) {
        auto h = std::make_unique<Helper>();
        Helper* raw = h.get();
        try {
          std::thread([this, raw] { serve(raw); }).detach();
        } catch (const std::system_error&) {
          break;
        }
        std::lock_guard lk(m_);
        helpers_.push_back(std::move(h));
        idle_.push_back(raw);
      }
      size_.store(static_cast<unsigned>(helpers_.size()), std::memory_order_release);
    });
  }

  unsigned size() const { return size_.load(std::memory_order_acquire); }

  // Hands `t` to at most `most` idle helpers; answers how many took it.
  unsigned enlist(Task& t, unsigned most) {
    std::lock_guard lk(m_);
    unsigned n = 0;
    while (n < most && !idle_.empty()) {
      Helper* h = idle_.back();
      idle_.pop_back();
      h->task = &t;
      ++n;
      h->wake.notify_one();
    }
    t.inside = n;
    return n;
  }

  // Waits until every helper handed `t` has left it.
  void wait_out(Task& t) {
    std::unique_lock lk(m_);
    t.empty.wait(lk, [&] { return t.inside == 0; });
  }

 private:
  // A helper's life: wait to be handed a task, work on it, leave it and
  // become idle again. The pool is never destroyed (see pool()), so a helper
  // may outlive every caller; nothing it runs can throw out of it.
  void serve(Helper* h) noexcept {
    try {
      std::unique_lock lk(m_);
      for (;;) {
        h->wake.wait(lk, [h] { return h->task != nullptr; });
        Task* t = h->task;
        lk.unlock();
        t->run_pieces();
        lk.lock();
        h->task = nullptr;
        idle_.push_back(h);
        if (--t->inside == 0) t->empty.notify_all();
      }
    } catch (...) {
      // Only taking the lock can throw here, and only when the lock is
      // misused; the helper then ends instead of taking the process down.
    }
  }

  std::once_flag started_;
  std::mutex m_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<Helper*> idle_;
  std::atomic<unsigned> size_{0};
};

// Made once and never destroyed: its helpers are detached and may still be
// waiting on its lock while the process exits.
Pool& pool() {
  static Pool* const p = new Pool();
  return *p;
}

std::atomic<unsigned> g_helper_limit{std::numeric_limits<unsigned>::max()};

}  // namespace

void spread_pieces(size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  Task t;
  t.count = count;
  t.work = &work;
  const unsigned limit = g_helper_limit.load(std::memory_order_relaxed);
  unsigned joined = 0;
  if (count > 1 && limit > 0) {
    Pool& p = pool();
    p.start();
    joined = p.enlist(t, static_cast<unsigned>(std::min<size_t>({count - 1, limit, p.size()})));
  }
  t.run_pieces();
  if (joined > 0) pool().wait_out(t);
  if (t.error) std::rethrow_exception(t.error);
}

void set_spread_helpers(unsigned n) { g_helper_limit.store(n, std::memory_order_relaxed); }

unsigned spread_pool_size() {
  Pool& p = pool();
  p.start();
  return p.size();
}

}  // namespace zelto
