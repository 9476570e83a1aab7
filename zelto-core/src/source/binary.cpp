/*
 * Backs the bounds-checked reads: spans and cursor moves test their range with bin::fits first,
 * and a failure either throws through one shared function or gives no value. The arithmetic
 * helpers report overflow as no value too.
 */
#include "source/binary.hpp"

#include <cstring>

#include "text/utf8.hpp"

namespace zelto {

namespace bin {
void throw_truncated(size_t size, uint64_t off, size_t len) {
  throw CoreError::invalid_data("estrutura truncada: " + std::to_string(len) + " bytes em " +
                                std::to_string(off) + " de " + std::to_string(size));
}
}  // namespace bin

ByteSpan sub(ByteSpan b, uint64_t off, uint64_t len) {
  if (!bin::fits(b.size(), off, len)) bin::throw_truncated(b.size(), off, static_cast<size_t>(len));
  return b.subspan(static_cast<size_t>(off), static_cast<size_t>(len));
}

std::optional<ByteSpan> try_sub(ByteSpan b, uint64_t off, uint64_t len) {
  if (!bin::fits(b.size(), off, len)) return std::nullopt;
  return b.subspan(static_cast<size_t>(off), static_cast<size_t>(len));
}

bool bytes_at(ByteSpan b, uint64_t off, ByteSpan magic) {
  // An empty magic matches at any offset up to and including the end; memcmp is then skipped, as
  // its pointers may be null.
  if (!bin::fits(b.size(), off, magic.size())) return false;
  return magic.empty() || std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
}

bool bytes_at(ByteSpan b, uint64_t off, std::string_view magic) {
  return bytes_at(b, off, ByteSpan(reinterpret_cast<const uint8_t*>(magic.data()), magic.size()));
}

std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::string hex_encode(ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 0xAF gives 'a' from its high four bits (10) and 'f' from its low four (15).
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keys are typed and pasted: Unicode white space around the text is not part
// of it, and blank text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // Tested after trimming, so a pasted line break does not make the length odd.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    // Checked before combining, as -1 would spoil the byte; "1F" gives 1 and 15, so 1 << 4 | 15 =
    // 31.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Cursor::skip(uint64_t n) {
  // After a seek past the end even skip(0) throws; landing exactly on the end is allowed.
  if (!bin::fits(b_.size(), pos_, n)) bin::throw_truncated(b_.size(), pos_, static_cast<size_t>(n));
  pos_ += n;
}

ByteSpan Cursor::bytes(uint64_t n) {
  // sub throws before pos_ moves, so a failed read leaves the cursor in place.
  ByteSpan s = sub(b_, pos_, n);
  pos_ += n;
  return s;
}

}  // namespace zelto
