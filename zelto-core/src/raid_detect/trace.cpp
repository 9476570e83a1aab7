/*
 * Forwards reads and logs what they returned; mark() before an item and settle() after it give its
 * reads their role.
 */
#include "raid_detect/trace.hpp"

#include <algorithm>

#include "limits.hpp"

namespace zelto {

size_t TraceSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  const size_t n = inner_->read_at(offset, out);
  if (n == 0) return n;
  // Growing a sealed entry would mix two items' bytes under one role; unsealed, 512 bytes at 0 and
  // 512 at 512 become one entry of 1024.
  if (reads_.size() > sealed_) {
    TracedRead& last = reads_.back();
    if (last.offset + last.length == offset) {
      last.length += n;
      return n;
    }
  }
  // Only a read needing a new entry overflows.
  if (reads_.size() < limits::kRaidTraceReads) reads_.push_back({offset, n, ReadRole::Path});
  else overflowed_ = true;
  return n;
}

size_t TraceSource::mark() const {
  sealed_ = reads_.size();
  return sealed_;
}

void TraceSource::settle(size_t from, ReadRole role) const {
  for (size_t i = std::min(from, reads_.size()); i < reads_.size(); ++i) reads_[i].role = role;
  sealed_ = reads_.size();
}

}  // namespace zelto
