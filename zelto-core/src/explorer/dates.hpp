#pragma once
// The date of a found file as the results explorer sees it, and the calendar
// day of a Unix time.

#include <cstdint>
#include <optional>

#include "types/found.hpp"

namespace zelto {

// A day of the proleptic Gregorian calendar, in UTC.
struct CivilDate {
  int64_t year = 0;  // unbounded: any Unix time has one
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

// The UTC day holding `seconds` (-1 is 1969-12-31). Defined for every value.
CivilDate civil_from_unix(int64_t seconds);

// `taken` if present, else `modified`, else `created`; `accessed` never
// counts. Without any of the three the file is undated.
inline std::optional<int64_t> found_date(const Found& f) {
  if (f.taken) return f.taken;
  if (f.modified) return f.modified;
  return f.created;
}

}  // namespace zelto
