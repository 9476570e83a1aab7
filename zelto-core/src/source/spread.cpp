#include "source/spread.hpp"

#include <algorithm>
#include <atomic>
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

// One call's pieces, on the caller's stack; its helper threads are joined
// before the call returns.
struct Task {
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

}  // namespace zelto
