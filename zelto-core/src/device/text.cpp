#include "device/text.hpp"

#include <cstdint>

namespace zelto::device_text {
namespace {

struct Decoded {
  char32_t code = 0;
  size_t length = 0;  // bytes consumed: the whole character, or the invalid prefix (at least 1)
  bool valid = false;
};

// Decodes one character at the start of `s` (not empty), by the rules of
// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t code = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {0, i, false};
    const auto b = static_cast<uint8_t>(s[i]);
    const uint8_t first_lo = i == 1 ? lo : 0x80;
    const uint8_t first_hi = i == 1 ? hi : 0xBF;
    if (b < first_lo || b > first_hi) return {0, i, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, i, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid || !is_white_space(d.code)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last character (at most three
    // continuation bytes before it).
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_white_space(d.code)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace zelto::device_text
