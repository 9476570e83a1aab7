/*
 * Finds byte signatures and serves small reads from a cached window, dropping to exact reads for
 * good once a window fill fails.
 */
#include "formats/carve_read.hpp"

#include <algorithm>
#include <cstring>

namespace zelto::carve {

std::optional<size_t> find_bytes(ByteSpan hay, std::string_view needle, size_t from) {
  if (needle.empty() || from > hay.size() || needle.size() > hay.size() - from) return std::nullopt;
  const uint8_t first = static_cast<uint8_t>(needle[0]);
  // The check above keeps this from underflowing: 10 bytes and a 4-byte needle give 6, so the
  // comparison below stays inside hay.
  const size_t last_start = hay.size() - needle.size();
  size_t i = from;
  while (i <= last_start) {
    const void* p = std::memchr(hay.data() + i, first, last_start - i + 1);
    if (!p) return std::nullopt;
    i = static_cast<size_t>(static_cast<const uint8_t*>(p) - hay.data());
    if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
    ++i;
  }
  return std::nullopt;
}

// The carry gets room beyond the block, so carried bytes never shorten a read.
BlockScanner::BlockScanner(const ByteSource& src, uint64_t base, uint64_t limit, size_t carry)
    : src_(src), base_(base), limit_(limit), carry_(carry), buf_(carry + buffer_for(src, base, kBlockBytes)) {}

size_t WindowReader::read(uint64_t rel, std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (!direct_) {
    // Subtracting avoids overflow: with 100 bytes held from 1000, 12 bytes at 1090 do not fit and
    // the window refills from 1090.
    const bool inside = rel >= start_ && rel - start_ <= held_ && out.size() <= held_ - (rel - start_);
    // A window shorter than its capacity ended at the end of the source:
    // whatever lies past it is known to be absent.
    const bool window_hit_end = held_ < window_.size() && rel >= start_ && rel - start_ <= held_;
    if (!inside && !window_hit_end) {
      window_.resize(buffer_for(src_, pos_at(base_, rel), kWindowBytes));
      try {
        held_ = read_full(src_, pos_at(base_, rel), window_);
        start_ = rel;
      } catch (const CoreError&) {
        // Not rethrown: the exact read below decides whether the bytes asked for fail.
        direct_ = true;
        window_.clear();
        held_ = 0;
      }
    }
    if (!direct_) {
      const size_t at = static_cast<size_t>(rel - start_);
      const size_t n = std::min(out.size(), held_ - at);
      std::copy_n(window_.data() + at, n, out.data());
      return n;
    }
  }
  return read_full(src_, pos_at(base_, rel), out);
}

}  // namespace zelto::carve
