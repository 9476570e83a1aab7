/*
 * Checks human_size against a fixed table running from zero to the largest 64-bit count.
 */
#include "text/human_size.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(HumanSize, UnitsAndRounding) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The unit is picked before rounding: 1048575 bytes are 1023.999 KB, which prints as 1024.0 KB
  // and not 1.0 MB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {10ull << 30, "10.0 GB"},
      {(10ull << 30) + (63ull << 20), "10.1 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace zelto
