#include "explorer/dates.hpp"

namespace zelto {

// Days since 1970-01-01 to a civil date, after Howard Hinnant's
// days_from_civil inverse; every intermediate fits 64 bits for any day that a
// 64-bit count of seconds reaches.
CivilDate civil_from_unix(int64_t seconds) {
  int64_t days = seconds / 86400;
  if (seconds % 86400 < 0) --days;  // floor, not truncation
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                   // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], from March
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)};
}

}  // namespace zelto
