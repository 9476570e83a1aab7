/*
 * Turns Unix seconds into calendar fields by integer arithmetic alone, without the C library's
 * time functions or a time zone. utc_timestamp formats what utc_parts computes.
 */
#include "text/utc_time.hpp"

#include <chrono>
#include <cstdio>

namespace zelto {

UtcParts utc_parts(int64_t seconds) {
  // Floor division so that times before 1970 land on the right day.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // For -1 second, days is 0 and rem is -1; this makes them -1 and 86399, which is 1969-12-31
  // 23:59:59.
  if (rem < 0) rem += 86400, days -= 1;
  // Civil date from a day count (H. Hinnant's algorithm), in 64-bit.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The count runs in years that start in March, so January and February belong to the next
  // calendar year: day 0 gives y 1969, m 1, hence 1970.
  if (m <= 2) y += 1;
  UtcParts p;
  p.year = y;
  p.month = static_cast<unsigned>(m);
  p.day = static_cast<unsigned>(d);
  p.hour = static_cast<unsigned>(rem / 3600);
  p.minute = static_cast<unsigned>(rem / 60 % 60);
  p.second = static_cast<unsigned>(rem % 60);
  return p;
}

std::string utc_timestamp(int64_t seconds) {
  const UtcParts p = utc_parts(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(p.year), p.month, p.day,
                p.hour, p.minute, p.second);
  return buf;
}

int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

}  // namespace zelto
