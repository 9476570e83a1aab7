#include "explorer/parallel.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "process/cores.hpp"

namespace zelto {

namespace {

// More threads than this only wait for memory: the builds stream through
// arrays of keys.
constexpr unsigned kMaxBuildThreads = 8;

}  // namespace

unsigned build_threads(const BuildLimits& limits, size_t n) {
  if (n < limits.parallel_from || n < 2) return 1;
  if (limits.threads) return limits.threads;
  // The cores nobody else is using: threads beyond them only queue behind
  // other programs, and a part that waits for a core holds up every thread
  // that meets it after.
  const unsigned cores = available_cores();
  double load = 0;
  const double busy = getloadavg(&load, 1) == 1 ? load : 0;
  const double idle = static_cast<double>(cores) - busy;
  return idle < 2 ? 1 : std::min(static_cast<unsigned>(idle), kMaxBuildThreads);
}

void run_parts(unsigned threads, size_t parts, const std::function<void(size_t)>& body) {
  if (parts == 0) return;
  if (threads <= 1 || parts == 1) {
    for (size_t i = 0; i < parts; ++i) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto worker = [&] {
    try {
      for (size_t i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) body(i);
    } catch (...) {
      std::lock_guard lk(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = parts;  // the others stop at their next part
    }
  };
  std::vector<std::thread> helpers;
  const size_t extra = std::min<size_t>(threads, parts) - 1;
  try {
    for (size_t i = 0; i < extra; ++i) helpers.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads than wished: the ones started and this one do it all.
  }
  worker();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelto
