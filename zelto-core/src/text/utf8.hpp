#pragma once
// UTF-8 checks and repairs for text that comes from outside: environment
// variables, file names and small text files. Nothing here allocates more than
// the input's own size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto {

// Length (2 to 4) of the well-formed sequence that starts at p with a byte
// of 0x80 or more, or 0 when the bytes there are not well-formed UTF-8.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t left = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the Unicode recommended practice),
// so a truncated three-byte sequence gives one U+FFFD, not three.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode white space (the White_Space property: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either
// end. Ill-formed bytes count as kept characters; the answer views into the text.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);

// One character of possibly ill-formed UTF-8 text: its length in bytes and its
// code point; an ill-formed sequence (its maximal ill-formed subpart) has
// valid false and code point U+FFFD.
struct Utf8Char {
  size_t len;
  char32_t cp;
  bool valid;
};
// The character starting at text[i] (i < text.size()).
Utf8Char utf8_char_at(std::string_view text, size_t i);

// The length of the longest start of the text that is at most `max` bytes and
// ends between two characters (an ill-formed byte counts as a character of
// its own, as utf8_char_at steps).
size_t utf8_prefix_length(std::string_view text, size_t max);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, uint32_t code_point);

// UTF-16 little-endian text (names of file systems and partition tables) as
// UTF-8: surrogate pairs joined, a lone surrogate as U+FFFD, an odd last byte
// ignored; with stop_at_nul, a zero unit ends the text.
std::string utf16le_lossy(std::span<const uint8_t> bytes, bool stop_at_nul);
// The same for big-endian units (HFS+ names).
std::string utf16be_lossy(std::span<const uint8_t> bytes, bool stop_at_nul);
// utf16be_lossy appended to `out`: a reader decoding many names reuses one
// buffer.
void append_utf16be_lossy(std::string& out, std::span<const uint8_t> bytes, bool stop_at_nul);

}  // namespace zelto
