/*
 * Checks the two steps that place a file in time: found_date picks one of its timestamps, and
 * civil_from_unix turns seconds since 1970 into a UTC calendar day. The pick can be empty, and
 * such a file counts as undated.
 */
#include "explorer/dates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/found_maker.hpp"

namespace zelto {
namespace {

using test::file;

// Expected days from Python's proleptic calendar, shifted by whole 400-year
// cycles for the years it does not reach.
TEST(CivilFromUnix, ProlepticGregorianUtcDays) {
  struct Case {
    const char* name;
    int64_t seconds;
    CivilDate want;
  };
  // Seconds must be floored to days: -1 divided by 86400 and cut towards zero would give day 0,
  // not the day before. The two extreme times leave no room to round by adding at one end or
  // subtracting at the other, and their years do not fit in 32 bits.
  const Case cases[] = {
      {"epoch", 0, {1970, 1, 1}},
      {"one second before is the day before", -1, {1969, 12, 31}},
      {"last second of the first day", 86399, {1970, 1, 1}},
      {"second day", 86400, {1970, 1, 2}},
      {"leap day 2000", 951782400, {2000, 2, 29}},
      {"leap day 2024", 1709164800, {2024, 2, 29}},
      {"year 1", -62135596800, {1, 1, 1}},
      {"year 0", -62135596801, {0, 12, 31}},
      {"year 10000", 253402300800, {10000, 1, 1}},
      {"largest time", std::numeric_limits<int64_t>::max(), {292277026596, 12, 4}},
      {"smallest time", std::numeric_limits<int64_t>::min(), {-292277022657, 1, 27}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(civil_from_unix(c.seconds), c.want);
  }
}

// A timestamp counts by being present, not by its value, so -5 is a date like another.
TEST(FoundDate, TakenThenModifiedThenCreatedNeverAccessed) {
  struct Case {
    const char* name;
    Found f;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"taken wins", file(1).taken(3).modified(2).created(1), 3},
      {"modified next", file(1).modified(2).created(1).accessed(9), 2},
      {"created last", file(1).created(1).accessed(9), 1},
      {"accessed alone is undated", file(1).accessed(9), std::nullopt},
      {"nothing", file(1), std::nullopt},
      {"negative times count", file(1).created(-5), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found_date(c.f), c.want);
  }
}

}  // namespace
}  // namespace zelto
