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
namespace {

// One call's pieces, on the caller's stack; the helpers that joined it have
// left before the call returns.
struct Task {
  unsigned slots = 0;   // helpers that may still join (guarded by the pool's lock)
  unsigned inside = 0;  // helpers working its pieces now (the same)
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

std::atomic<unsigned> g_helper_limit{std::numeric_limits<unsigned>::max()};

// Helper threads kept between calls: a search that spreads a few dozen
// pieces hundreds of times a second would otherwise spend much of its time
// starting threads. A call offers its pieces to as many helpers as it may
// have, starting threads when too few are idle, and works through them
// itself; it never waits for a helper to start, only for those that joined
// to finish the pieces they took. A helper finishes every piece it takes
// (any call that piece makes works its own pieces the same way), so nested
// calls and many callers at once cannot deadlock.
class Helpers {
 public:
  void offer(Task& t, unsigned n) {
    std::lock_guard lk(m_);
    t.slots = n;
    offered_.push_back(&t);
    unsigned woken = std::min(n, idle_);
    for (unsigned k = 0; k < woken; ++k) wake_.notify_one();
    for (unsigned k = woken; k < n; ++k) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        break;  // no thread to be had: the caller and those started do it all
      }
    }
  }
  // Takes the task back from those not yet joined, and waits for those
  // inside it to leave.
  void withdraw(Task& t) {
    std::unique_lock lk(m_);
    std::erase(offered_, &t);
    left_.wait(lk, [&t] { return t.inside == 0; });
  }

 private:
  void work() {
    std::unique_lock lk(m_);
    while (true) {
      if (offered_.empty()) {
        if (idle_ >= limits::kMaxIdleSpreadHelpers) return;
        ++idle_;
        wake_.wait(lk, [this] { return !offered_.empty(); });
        --idle_;
      }
      Task* t = offered_.front();
      if (--t->slots == 0) offered_.erase(offered_.begin());
      ++t->inside;
      lk.unlock();
      t->run_pieces();
      lk.lock();
      if (--t->inside == 0) left_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;  // idle helpers wait for an offer here
  std::condition_variable left_;  // callers wait here for their helpers to leave
  std::vector<Task*> offered_;    // tasks with slots left, the oldest first
  unsigned idle_ = 0;
};

// Never destroyed: idle helpers wait on it until the process ends.
Helpers& helpers() {
  static Helpers* const h = new Helpers;
  return *h;
}

}  // namespace

unsigned spread_helper_count(unsigned most_helpers) {
  static const unsigned cores = available_cores();
  return std::min({cores - 1, most_helpers, g_helper_limit.load(std::memory_order_relaxed)});
}

void spread_pieces(size_t count, const std::function<void(size_t)>& work, unsigned most_helpers) {
  if (count == 0) return;
  Task t;
  t.count = count;
  t.work = &work;
  const size_t want = count > 1 ? std::min<size_t>(count - 1, spread_helper_count(most_helpers)) : 0;
  if (want > 0) helpers().offer(t, static_cast<unsigned>(want));
  t.run_pieces();
  if (want > 0) helpers().withdraw(t);
  if (t.error) std::rethrow_exception(t.error);
}

void set_spread_helpers(unsigned n) { g_helper_limit.store(n, std::memory_order_relaxed); }

}  // namespace zelto
