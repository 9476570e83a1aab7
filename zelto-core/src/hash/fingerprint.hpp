#pragma once
// A found file's content fingerprint, what the results' duplicate rule
// compares: 64-bit FNV-1a whose start value is the offset basis XOR the
// file's size, over its first 32 KiB and, for a file larger than 64 KiB, its
// last 32 KiB. The enrichment pass computes it from those parts; a check
// that reads a file whole computes it from the bytes in hand.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "source/binary.hpp"

namespace zelto {

// 64-bit FNV-1a.
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Bytes folded from the head, and from the tail of a file larger than twice that.
inline constexpr uint64_t kFingerprintPart = 32 * 1024;

inline uint64_t fnv1a(uint64_t v, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) v = (v ^ p[i]) * kFnvPrime;
  return v;
}

// The fingerprint of a file of `whole.size()` bytes, all of them given.
// None for an empty file.
std::optional<uint64_t> whole_fingerprint(ByteSpan whole);

}  // namespace zelto
