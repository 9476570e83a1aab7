#include "raid/parity.hpp"

#include <array>
#include <cstring>

namespace zelto::raid {
namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// g · v for eight bytes at once: each byte shifted left, 0x1D folded into the
// bytes whose top bit fell out.
inline uint64_t mul2_word(uint64_t v) {
  const uint64_t high = (v >> 7) & 0x0101010101010101ull;
  return ((v & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (high * 0x1D);
}

inline uint8_t mul2_byte(uint8_t v) {
  return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1D : 0));
}

struct MulTable {
  std::array<uint8_t, 256> t{};
  explicit MulTable(uint8_t c) {
    for (unsigned x = 0; x < 256; ++x) {
      uint8_t a = static_cast<uint8_t>(x), b = c, r = 0;
      while (b != 0) {
        if (b & 1) r ^= a;
        a = mul2_byte(a);
        b >>= 1;
      }
      t[x] = r;
    }
  }
};

}  // namespace

void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    store64(dst + i, load64(dst + i) ^ load64(src + i));
    store64(dst + i + 8, load64(dst + i + 8) ^ load64(src + i + 8));
    store64(dst + i + 16, load64(dst + i + 16) ^ load64(src + i + 16));
    store64(dst + i + 24, load64(dst + i + 24) ^ load64(src + i + 24));
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void mul2_xor(uint8_t* acc, const uint8_t* src, size_t n) {
  size_t i = 0;
  if (src != nullptr) {
    for (; i + 8 <= n; i += 8) store64(acc + i, mul2_word(load64(acc + i)) ^ load64(src + i));
    for (; i < n; ++i) acc[i] = static_cast<uint8_t>(mul2_byte(acc[i]) ^ src[i]);
  } else {
    for (; i + 8 <= n; i += 8) store64(acc + i, mul2_word(load64(acc + i)));
    for (; i < n; ++i) acc[i] = mul2_byte(acc[i]);
  }
}

void gf_mul_into(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  const MulTable m(c);
  for (size_t i = 0; i < n; ++i) dst[i] = m.t[src[i]];
}

void gf_mul_xor(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  const MulTable m(c);
  for (size_t i = 0; i < n; ++i) dst[i] ^= m.t[src[i]];
}

uint8_t gf_pow2(uint64_t k) {
  uint8_t r = 1;
  for (uint64_t i = 0; i < k % 255; ++i) r = mul2_byte(r);
  return r;
}

}  // namespace zelto::raid
