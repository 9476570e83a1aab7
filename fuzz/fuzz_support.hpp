#pragma once
// Small helpers the fuzz targets share: a check that stops the run on a
// broken promise, little-endian stores for building input around the
// fuzzer's bytes, and reads across an opened image.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/core_error.hpp"
#include "source/binary.hpp"
#include "source/byte_source.hpp"

namespace zelto::fuzz {

// A broken promise is a finding: stop here so libFuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline void put16(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put32(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A memory source whose reads fail (EIO) when they touch the byte at `bad`,
// and that answers at most `cap` bytes per call: the read errors and short
// reads a real disk gives, at a place the fuzzer picks.
class FaultyMemorySource final : public ByteSource {
 public:
  FaultyMemorySource(ByteSpan data, uint64_t bad, size_t cap) : data_(data), bad_(bad), cap_(cap) {}
  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= data_.size() || out.empty()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({data_.size() - offset, out.size(), cap_}));
    if (bad_ >= offset && bad_ < offset + n) throw CoreError::os(5);
    std::copy_n(data_.data() + offset, n, out.data());
    return n;
  }

 private:
  ByteSpan data_;
  uint64_t bad_;
  size_t cap_;
};

// Reads an opened image at its start, across unit and table edges, far out
// (every 2^far_shift bytes) and at its end, and asks where its data resumes
// along the way; each answer must keep the source's contract (never more
// than asked, nothing past the end).
inline void check_reads(const ByteSource& img, unsigned far_shift) {
  const uint64_t size = img.size();
  std::vector<uint8_t> buf(1 << 16);
  auto read = [&](uint64_t off, size_t len) {
    try {
      const size_t n = img.read_at(off, std::span(buf.data(), std::min(len, buf.size())));
      check(n <= len && (off >= size ? n == 0 : n <= size - off));
    } catch (const CoreError&) {
    }
  };
  read(0, buf.size());
  for (uint64_t k = 1; k < 32; ++k) read(k * 4096 - 3, 9000);
  for (uint64_t k = 0; k < 16; ++k) read(k << far_shift, 512);
  if (size > 0) read(size - 1, 100);
  read(size, 10);
  // Where the data resumes, from the start and from far places: never
  // before the offset asked, never past the end (unless asked past it).
  auto resume = [&](uint64_t off) {
    const uint64_t next = img.next_data(off);
    check(next >= off && next <= std::max(off, size));
    return next;
  };
  for (uint64_t at = 0, k = 0; k < 64 && at < size; ++k) {
    const uint64_t next = resume(at);
    at = next > UINT64_MAX - 65536 ? UINT64_MAX : next + 65536;
  }
  for (uint64_t k = 0; k < 16; ++k) resume(k << far_shift);
  resume(size);
}

}  // namespace zelto::fuzz
