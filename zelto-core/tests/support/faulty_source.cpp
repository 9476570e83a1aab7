/*
 * Serves reads from memory and throws the failures set up beforehand. Only the read counter and
 * the healed flag are atomic, so the setters must run before other threads read.
 */
#include "support/faulty_source.hpp"

#include <cerrno>
#include <cstring>

namespace zelto::test {

FaultySource& FaultySource::fail_range(uint64_t start, uint64_t length, int error) {
  bad_.push_back({start, length, error});
  return *this;
}
FaultySource& FaultySource::fail_after_reads(uint64_t n, int error) {
  fail_after_ = n;
  fail_after_error_ = error;
  return *this;
}
FaultySource& FaultySource::vanish_after_reads(uint64_t n) {
  vanish_after_ = n;
  return *this;
}
FaultySource& FaultySource::cap_per_read(size_t n) {
  cap_ = n;
  return *this;
}
void FaultySource::heal() { healed_ = true; }

// With n = 3 the fourth read throws and raises the counter to 4, and only then does this answer
// true.
bool FaultySource::gone() const { return !healed_ && vanish_after_ && reads_.load() > *vanish_after_; }

size_t FaultySource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= data_.size() || out.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(data_.size() - offset, out.size()));
  // The cap shrinks the read before the range check, so a capped read ending short of a bad range
  // succeeds.
  if (cap_ && n > cap_) n = cap_;
  if (!healed_) {
    uint64_t count = reads_.fetch_add(1);
    if (vanish_after_ && count >= *vanish_after_) throw CoreError::os(EIO);
    if (fail_after_ && count >= *fail_after_) throw CoreError::os(fail_after_error_);
    for (const Bad& b : bad_)
      if (offset < b.start + b.length && b.start < offset + n) throw CoreError::os(b.error);
  } else {
    reads_.fetch_add(1);
  }
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

}  // namespace zelto::test
