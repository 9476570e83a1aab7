/*
 * Folds size, head and, for large input, tail into one 64-bit value.
 */
#include "hash/fingerprint.hpp"

#include <algorithm>

namespace zelto {

std::optional<uint64_t> whole_fingerprint(ByteSpan whole) {
  const uint64_t size = whole.size();
  if (size == 0) return std::nullopt;
  uint64_t value = kFnvOffsetBasis ^ size;
  value = fnv1a(value, whole.data(), static_cast<size_t>(std::min(size, kFingerprintPart)));
  // A 40 KiB file counts by size and head alone, its last 8 KiB left out.
  if (size > 2 * kFingerprintPart) value = fnv1a(value, whole.data() + size - kFingerprintPart, kFingerprintPart);
  return value;
}

}  // namespace zelto
