#pragma once
// The arithmetic of RAID parity over whole buffers: XOR, and GF(2^8) with the
// polynomial 0x11D (the RAID 6 syndrome). Works on eight bytes at a time.

#include <cstddef>
#include <cstdint>

namespace zelto::raid {

// dst ^= src.
void xor_into(uint8_t* dst, const uint8_t* src, size_t n);
// acc = g · acc ^ src (g = 2); src may be null (a zero term). One Horner step
// of the syndrome Σ g^k · D_k taken from the highest k down.
void mul2_xor(uint8_t* acc, const uint8_t* src, size_t n);
// dst = c · src.
void gf_mul_into(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
// dst ^= c · src.
void gf_mul_xor(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c);
// g^k, with k taken mod 255.
uint8_t gf_pow2(uint64_t k);

}  // namespace zelto::raid
