#pragma once
// The UTC time stamps written into evidence files (signature files, the audit
// trail, case reports).

#include <cstdint>
#include <string>

namespace zelto {

// The UTC calendar date and time of Unix seconds (proleptic Gregorian; times
// before 1970 count back by floor division).
struct UtcParts {
  int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
UtcParts utc_parts(int64_t seconds);

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, UTC; the year
// has at least four digits, zero-padded).
std::string utc_timestamp(int64_t seconds);

// The current time in whole Unix seconds; 0 when the clock reads before 1970.
int64_t unix_now();

}  // namespace zelto
