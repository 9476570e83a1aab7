/*
 * Scales a byte count by repeated division by 1024 into a short text: 1536 becomes 1.5 and prints
 * as "1.5 KB".
 */
#include "text/human_size.hpp"

#include <cstdio>

namespace zelto {

std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[unit]);
  return buf;
}

}  // namespace zelto
