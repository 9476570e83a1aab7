#include "process/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

#include "support/tools.hpp"

namespace zelto {
namespace {

// The count follows the affinity mask, as coreutils' nproc reads it, and not
// the machine's processors: a thread held to one core sees one.
TEST(AvailableCores, FollowTheAffinityMask) {
  EXPECT_EQ(std::to_string(available_cores()) + "\n", test::run("nproc"));

  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);

  unsigned seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = available_cores();
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace zelto
