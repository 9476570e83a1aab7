#include "source/read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace zelto {

ReadAheadSource::ReadAheadSource(const ByteSource& inner, size_t window)
    : inner_(inner), window_(std::max<size_t>(window, 512)) {}

size_t ReadAheadSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (out.empty()) return 0;
  const auto held = [&] {
    return offset >= start_ && offset - start_ <= buf_.size() && out.size() <= buf_.size() - (offset - start_);
  };
  if (!held() && out.size() < window_) {
    const uint64_t start = offset - offset % window_;
    buf_.resize(window_);
    try {
      buf_.resize(read_full(inner_, start, buf_));
      start_ = start;
    } catch (const CoreError&) {
      // A bad sector somewhere in the window must not cost this read its
      // bytes: it is asked of the inner source alone.
      buf_.clear();
    }
  }
  if (!held()) return inner_.read_at(offset, out);
  std::memcpy(out.data(), buf_.data() + (offset - start_), out.size());
  return out.size();
}

}  // namespace zelto
