#pragma once
// Byte counts as people read them in messages and reports.

#include <cstdint>
#include <string>

namespace zelto {

// Below 1024: "{n} B". Otherwise divided by 1024 while the value is at least
// 1024, at most four times, with one decimal and the unit KB, MB, GB or TB
// ("1.5 KB", "1.0 MB", "10.0 GB"; 1024 TB and more stay in TB).
std::string human_size(uint64_t bytes);

}  // namespace zelto
