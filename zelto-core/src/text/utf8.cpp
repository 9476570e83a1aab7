/*
 * Steps through bytes one character at a time and turns damaged or UTF-16 text into well-formed
 * UTF-8. step classifies the sequence at a position and decode reads its code point; utf8_char_at
 * joins the two, and trimming, prefix cutting and lossy repair advance by the length that step
 * gives. is_valid_utf8 goes through the header's utf8_sequence_length instead. Both UTF-16 byte
 * orders share one template, which writes through append_utf8.
 */
#include "text/utf8.hpp"

#include <cstdint>

namespace zelto {
namespace {

// Length of the well-formed prefix of a sequence starting at s[i]: 0 when
// s[i] cannot start one. `full` tells whether the whole sequence is there and
// valid; otherwise the answer is the length of the maximal ill-formed subpart.
struct Step {
  // At least 1 even for a bad byte, so loops that add it to their position always move on.
  size_t len;
  bool valid;
};

Step step(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return {1, true};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF stands alone as one bad byte.
    return {1, false};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    auto c = static_cast<uint8_t>(s[i + k]);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is read afresh: in E2 82 41 the first two bytes
    // form one bad part and 41 survives as "A".
    if (c < l || c > h) return {k, false};
  }
  return {k, true};
}

// The code point of a valid sequence of `len` bytes at s[i].
char32_t decode(std::string_view s, size_t i, size_t len) {
  auto b = static_cast<uint8_t>(s[i]);
  if (len == 1) return b;
  // The mask keeps the payload bits of the lead byte. For E2 82 AC it is 0x0F, leaving 2; six bits
  // from each following byte then give 0x20AC.
  char32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Utf8Char utf8_char_at(std::string_view text, size_t i) {
  Step st = step(text, i);
  return {st.len, st.valid ? decode(text, i, st.len) : char32_t{0xFFFD}, st.valid};
}

size_t utf8_prefix_length(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    i += step(text, i).len;
    // A character that crosses the limit is left out whole: a two-byte character with max 1 gives
    // 0.
    if (i > max) break;
    end = i;
  }
  return end;
}

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    // utf8_sequence_length answers 0 for ASCII, so these bytes must be passed over here.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Step st = step(bytes, i);
    if (st.valid) out.append(bytes.substr(i, st.len));
    else out.append("\xEF\xBF\xBD");
    i += st.len;
  }
  return out;
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  // Walk forwards, remembering where the last non-white character ended, so
  // that multi-byte characters are never split.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_char_at(text, i);
    i += c.len;
    // White space moves i but not end, so an inner gap is kept once a later character follows it.
    if (!c.valid || !is_unicode_whitespace(c.cp)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    Utf8Char c = utf8_char_at(text, start);
    if (!c.valid || !is_unicode_whitespace(c.cp)) break;
    start += c.len;
  }
  return trim_unicode_whitespace_end(text.substr(start));
}

// Encodes the value as given, without checking it; utf16_lossy replaces lone surrogates before
// calling.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

template <bool BigEndian>
void utf16_lossy(std::span<const uint8_t> bytes, bool stop_at_nul, std::string& out) {
  out.reserve(out.size() + bytes.size());
  // Rounding down drops an odd last byte.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return BigEndian ? static_cast<uint32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1])
                     : static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u == 0 && stop_at_nul) break;
    if (u < 0x80) {
      out += static_cast<char>(u);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra ++i below consumes the second unit.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the lone surrogate is replaced; the unit after it has not been consumed and is handled
    // in the next round.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
}

}  // namespace

std::string utf16le_lossy(std::span<const uint8_t> bytes, bool stop_at_nul) {
  std::string out;
  utf16_lossy<false>(bytes, stop_at_nul, out);
  return out;
}

std::string utf16be_lossy(std::span<const uint8_t> bytes, bool stop_at_nul) {
  std::string out;
  utf16_lossy<true>(bytes, stop_at_nul, out);
  return out;
}

void append_utf16be_lossy(std::string& out, std::span<const uint8_t> bytes, bool stop_at_nul) {
  utf16_lossy<true>(bytes, stop_at_nul, out);
}

}  // namespace zelto
