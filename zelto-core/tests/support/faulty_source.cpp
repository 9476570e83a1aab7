#include "support/faulty_source.hpp"

#include <cerrno>
#include <cstring>

namespace zelto::test {

FaultySource& FaultySource::fail_range(uint64_t start, uint64_t length) {
  bad_.emplace_back(start, length);
  return *this;
}
FaultySource& FaultySource::fail_after_reads(uint64_t n) {
  fail_after_ = n;
  return *this;
}
FaultySource& FaultySource::cap_per_read(size_t n) {
  cap_ = n;
  return *this;
}
void FaultySource::heal() { healed_ = true; }

size_t FaultySource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= data_.size() || out.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(data_.size() - offset, out.size()));
  if (cap_ && n > cap_) n = cap_;
  if (!healed_) {
    uint64_t count = reads_.fetch_add(1);
    if (fail_after_ && count >= *fail_after_) throw CoreError::os(EIO);
    for (auto [s, l] : bad_)
      if (offset < s + l && s < offset + n) throw CoreError::os(EIO);
  } else {
    reads_.fetch_add(1);
  }
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

}  // namespace zelto::test
