/*
 * Counts the processors in the affinity mask, else takes the hardware's count, which may be 0,
 * hence the minimum of one.
 */
#include "process/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zelto {

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zelto
