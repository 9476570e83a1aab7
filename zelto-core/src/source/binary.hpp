#pragma once
// Bounds-checked reads of on-disk structures. Every parser of disk data reads
// through these: a field that lies past the end of its buffer is an error
// (the throwing forms) or no value (the try_ forms), never an out-of-range
// access.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "error/core_error.hpp"

namespace zelto {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

namespace bin {

// True when [off, off + len) lies inside a buffer of `size` bytes.
constexpr bool fits(size_t size, uint64_t off, uint64_t len) {
  return off <= size && len <= size - off;
}

template <class T>
T byte_swapped(T v) {
  if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}

// Fields of 2, 4 and 8 bytes are loaded as one word and swapped when the
// disk's order is not the machine's: parsers read millions of them, and the
// compiler does not turn the byte loop into one load by itself.
template <size_t N, bool BigEndian>
constexpr uint64_t load(ByteSpan b, size_t off) {
  if constexpr (N == 2 || N == 4 || N == 8) {
    if (!std::is_constant_evaluated()) {
      using T = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
      T v;
      std::memcpy(&v, b.data() + off, N);
      if constexpr (BigEndian != (std::endian::native == std::endian::big)) v = byte_swapped(v);
      return v;
    }
  }
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) {
    uint64_t byte = b[off + i];
    if constexpr (BigEndian) v = (v << 8) | byte;
    else v |= byte << (8 * i);
  }
  return v;
}

// The error a throwing read gives when the field lies outside the buffer.
[[noreturn]] void throw_truncated(size_t size, uint64_t off, size_t len);

template <size_t N, bool BigEndian>
inline uint64_t checked(ByteSpan b, uint64_t off) {
  if (!fits(b.size(), off, N)) throw_truncated(b.size(), off, N);
  return load<N, BigEndian>(b, static_cast<size_t>(off));
}

template <size_t N, bool BigEndian>
inline std::optional<uint64_t> try_checked(ByteSpan b, uint64_t off) {
  if (!fits(b.size(), off, N)) return std::nullopt;
  return load<N, BigEndian>(b, static_cast<size_t>(off));
}

}  // namespace bin

// Little- and big-endian reads; throw CoreError (invalid data) when out of range.
inline uint8_t u8(ByteSpan b, uint64_t off) { return static_cast<uint8_t>(bin::checked<1, false>(b, off)); }
inline uint16_t le16(ByteSpan b, uint64_t off) { return static_cast<uint16_t>(bin::checked<2, false>(b, off)); }
inline uint32_t le24(ByteSpan b, uint64_t off) { return static_cast<uint32_t>(bin::checked<3, false>(b, off)); }
inline uint32_t le32(ByteSpan b, uint64_t off) { return static_cast<uint32_t>(bin::checked<4, false>(b, off)); }
inline uint64_t le48(ByteSpan b, uint64_t off) { return bin::checked<6, false>(b, off); }
inline uint64_t le64(ByteSpan b, uint64_t off) { return bin::checked<8, false>(b, off); }
inline uint16_t be16(ByteSpan b, uint64_t off) { return static_cast<uint16_t>(bin::checked<2, true>(b, off)); }
inline uint32_t be24(ByteSpan b, uint64_t off) { return static_cast<uint32_t>(bin::checked<3, true>(b, off)); }
inline uint32_t be32(ByteSpan b, uint64_t off) { return static_cast<uint32_t>(bin::checked<4, true>(b, off)); }
inline uint64_t be64(ByteSpan b, uint64_t off) { return bin::checked<8, true>(b, off); }

// The same reads answering no value when out of range.
inline std::optional<uint8_t> try_u8(ByteSpan b, uint64_t off) {
  auto v = bin::try_checked<1, false>(b, off);
  return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}
inline std::optional<uint16_t> try_le16(ByteSpan b, uint64_t off) {
  auto v = bin::try_checked<2, false>(b, off);
  return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
}
inline std::optional<uint32_t> try_le32(ByteSpan b, uint64_t off) {
  auto v = bin::try_checked<4, false>(b, off);
  return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}
inline std::optional<uint64_t> try_le64(ByteSpan b, uint64_t off) { return bin::try_checked<8, false>(b, off); }
inline std::optional<uint16_t> try_be16(ByteSpan b, uint64_t off) {
  auto v = bin::try_checked<2, true>(b, off);
  return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
}
inline std::optional<uint32_t> try_be32(ByteSpan b, uint64_t off) {
  auto v = bin::try_checked<4, true>(b, off);
  return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}
inline std::optional<uint64_t> try_be64(ByteSpan b, uint64_t off) { return bin::try_checked<8, true>(b, off); }

// A checked sub-span: [off, off + len) of b, or an error / no value.
ByteSpan sub(ByteSpan b, uint64_t off, uint64_t len);
std::optional<ByteSpan> try_sub(ByteSpan b, uint64_t off, uint64_t len);
// Whether the bytes at off equal the given magic (false when out of range).
bool bytes_at(ByteSpan b, uint64_t off, ByteSpan magic);
bool bytes_at(ByteSpan b, uint64_t off, std::string_view magic);

// Checked 64-bit arithmetic for sizes and offsets taken from a disk.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b);
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b);
// The same, stopping at 2^64 - 1 instead of wrapping: an offset from a
// damaged field stays far past the end, where reads find nothing, rather
// than wrapping to the start of the disk.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(ByteSpan bytes);
// Decodes hexadecimal text of either case; no value for an odd length or a
// character that is not a hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

// A read position over a buffer; each read advances and throws when it would
// leave the buffer.
class Cursor {
 public:
  explicit Cursor(ByteSpan b, uint64_t pos = 0) : b_(b), pos_(pos) {}
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
  void seek(uint64_t pos) { pos_ = pos; }
  void skip(uint64_t n);
  uint8_t u8() { return take<1, false, uint8_t>(); }
  uint16_t le16() { return take<2, false, uint16_t>(); }
  uint32_t le32() { return take<4, false, uint32_t>(); }
  uint64_t le64() { return take<8, false, uint64_t>(); }
  uint16_t be16() { return take<2, true, uint16_t>(); }
  uint32_t be32() { return take<4, true, uint32_t>(); }
  uint64_t be64() { return take<8, true, uint64_t>(); }
  ByteSpan bytes(uint64_t n);

 private:
  template <size_t N, bool BE, typename T>
  T take() {
    T v = static_cast<T>(bin::checked<N, BE>(b_, pos_));
    pos_ += N;
    return v;
  }
  ByteSpan b_;
  uint64_t pos_;
};

}  // namespace zelto
