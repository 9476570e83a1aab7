#pragma once
// What the unlock tests of every kind of encrypted volume ask of a result and
// of the plaintext volume it opens.

#include <algorithm>
#include <string>
#include <variant>

#include "crypt/volume.hpp"
#include "source/binary.hpp"
#include "source/byte_source.hpp"

namespace zelto::test {

// "ok", "wrong", "unsupported: <text>" or "bad: <text>".
inline std::string unlock_outcome(const UnlockResult& r) {
  if (std::holds_alternative<UnlockedVolume>(r)) return "ok";
  const UnlockError& e = std::get<UnlockError>(r);
  switch (e.kind()) {
    case UnlockError::Kind::wrong_secret: return "wrong";
    case UnlockError::Kind::unsupported: return "unsupported: " + e.text();
    case UnlockError::Kind::bad_header: return "bad: " + e.text();
  }
  return "?";
}

// The whole volume read in large pieces of `piece` bytes (unaligned when the
// caller wants the sector edges crossed, as the scan and the readers do).
inline Bytes read_volume(const ByteSource& v, size_t piece) {
  Bytes out(static_cast<size_t>(v.size()));
  for (size_t off = 0; off < out.size();) {
    const size_t n = std::min<size_t>(out.size() - off, piece);
    const size_t got = v.read_at(off, std::span<uint8_t>(out.data() + off, n));
    if (got == 0) break;
    off += got;
  }
  return out;
}

}  // namespace zelto::test
