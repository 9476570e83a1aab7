#pragma once
// Small helpers the fuzz targets share: a check that stops the run on a
// broken promise, and little-endian stores for building input around the
// fuzzer's bytes.

#include <cstddef>
#include <cstdint>

#include "source/binary.hpp"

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

}  // namespace zelto::fuzz
