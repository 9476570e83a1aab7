#pragma once
// Reading helpers shared by the probe and the size finders. They read only at
// or after the probe offset, through the source's own read calls, and every
// buffer they hold has a fixed upper size. A read error is a thrown CoreError;
// the probe's entry points turn it into "no match".

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "formats/carve_hit.hpp"
#include "source/byte_source.hpp"

namespace zelto::carve {

// base + rel, saturating: a position past every real source answers no bytes
// instead of wrapping round to the start of the disk.
constexpr uint64_t pos_at(uint64_t base, uint64_t rel) {
  return rel > UINT64_MAX - base ? UINT64_MAX : base + rel;
}

// How many bytes the source still holds from `at` on.
inline uint64_t bytes_left(const ByteSource& src, uint64_t at) {
  const uint64_t size = src.size();
  return size > at ? size - at : 0;
}

// A buffer length for reading at most `cap` bytes at `at`: never more than
// the source still holds there, so that a small source (or a place near its
// end) costs no buffer of the format's full limit. Reads into it answer what
// a buffer of `cap` bytes would have got.
inline size_t buffer_for(const ByteSource& src, uint64_t at, uint64_t cap) {
  return static_cast<size_t>(std::min(cap, bytes_left(src, at)));
}

// read_range of at most `length` bytes at `at`, its buffer no larger than
// what the source holds there: a length taken from a disk costs no more
// memory than the source could answer.
inline Bytes read_held(const ByteSource& src, uint64_t at, uint64_t length) {
  return read_range(src, at, buffer_for(src, at, length));
}

// Whether the header holds `magic` at `at`.
constexpr bool has(ByteSpan header, size_t at, std::string_view magic) {
  if (at > header.size() || magic.size() > header.size() - at) return false;
  for (size_t i = 0; i < magic.size(); ++i)
    if (header[at + i] != static_cast<uint8_t>(magic[i])) return false;
  return true;
}

// Runs a finder and turns a read error into "no match": the probe and the
// finders never report an error.
template <typename F>
CarveAnswer guarded(F&& finder) {
  try {
    return finder();
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

// The byte position of the first `needle` in `hay` at or after `from`.
std::optional<size_t> find_bytes(ByteSpan hay, std::string_view needle, size_t from = 0);

// Reads [base, base + limit) in blocks of one read call each (at most
// kBlockBytes, nor more than the source holds; a short answer is used as the
// block) and hands every block to
// the visitor together with the last `carry` bytes of the data before it, so
// that a signature split across two blocks is seen once. The visitor gets
// (data, rel of data[0] from base, index in data where the new block begins)
// and answers true to stop. Ends at a read of 0 bytes or once the next block
// would start at or past limit; answers whether a read of 0 bytes ended it.
class BlockScanner {
 public:
  static constexpr size_t kBlockBytes = 1u << 20;

  BlockScanner(const ByteSource& src, uint64_t base, uint64_t limit, size_t carry);
  template <typename Visit>
  bool run(Visit&& visit);

 private:
  const ByteSource& src_;
  uint64_t base_;
  uint64_t limit_;
  size_t carry_;
  Bytes buf_;
};

template <typename Visit>
bool BlockScanner::run(Visit&& visit) {
  size_t kept = 0;  // carried bytes at the front of buf_
  for (uint64_t rel = 0; rel < limit_;) {
    const size_t n = src_.read_at(pos_at(base_, rel), std::span<uint8_t>(buf_).subspan(kept, buf_.size() - carry_));
    if (n == 0) return true;
    const ByteSpan data(buf_.data(), kept + n);
    if (visit(data, rel - kept, kept)) return false;
    rel += n;
    const size_t next = std::min(carry_, data.size());
    std::copy(data.end() - static_cast<std::ptrdiff_t>(next), data.end(), buf_.begin());
    kept = next;
  }
  return false;
}

// Small reads at rising positions (frame headers, chunk heads) served from a
// cached window (kWindowBytes, nor more than the source holds there), so
// a walk over many small records costs one read call per window instead of
// one per record. Answers exactly what filling the buffer
// straight from the source would: when a window read fails, the reader falls
// back to reading only the bytes asked for, so an unreadable sector beyond the
// bytes a walk needs never changes its answer.
class WindowReader {
 public:
  static constexpr size_t kWindowBytes = 64u << 10;

  WindowReader(const ByteSource& src, uint64_t base) : src_(src), base_(base) {}
  // Fills `out` with the bytes at base + rel, looping over short reads; fewer
  // only where the source ends. Throws CoreError when those bytes fail.
  size_t read(uint64_t rel, std::span<uint8_t> out);

 private:
  const ByteSource& src_;
  uint64_t base_;
  Bytes window_;
  uint64_t start_ = 0;  // rel of window_[0]
  size_t held_ = 0;     // valid bytes in window_
  bool direct_ = false;  // a window read failed: read only what is asked
};

}  // namespace zelto::carve
