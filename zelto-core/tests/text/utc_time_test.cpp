/*
 * Checks utc_timestamp first at hand-picked boundaries and then against gmtime_r and strftime on
 * random seconds, and checks that unix_now gives a plausible time.
 */
#include "text/utc_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <vector>

namespace zelto {
namespace {

TEST(UtcTime, FixedPoints) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // Second -1 must fall in the previous day, so the split into days has to round down, not towards
  // zero.
  std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1709164799, "2024-02-28T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(utc_timestamp(c.seconds), c.text);
  }
}

TEST(UtcTime, AgreesWithTheCLibrary) {
  std::mt19937_64 rng(7);
  // The range spans roughly the years 1843 to 3237, so %Y gives four digits throughout; the fixed
  // seed repeats the same values on each run.
  std::uniform_int_distribution<int64_t> dist(-4'000'000'000LL, 40'000'000'000LL);
  for (int i = 0; i < 20000; ++i) {
    int64_t s = dist(rng);
    time_t t = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    ASSERT_EQ(utc_timestamp(s), buf) << s;
  }
}

TEST(UtcTime, NowIsAfter2020) { EXPECT_GT(unix_now(), 1577836800); }

}  // namespace
}  // namespace zelto
