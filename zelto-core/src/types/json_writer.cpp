/*
 * Turns strings, bytes and doubles into JSON text. The functions that take a pointer write into
 * room the caller has already sized, do not check it, and answer the new end. The append functions
 * take a std::string instead, and append_json_string does the sizing and trimming itself. String
 * text is copied eight bytes at a time while nothing in it needs attention, and otherwise one
 * character at a time through a class table.
 */
#include "types/json_writer.hpp"

#include <array>
#include <cmath>

#include "types/base64.hpp"
#include "types/json_errors.hpp"
#include "text/utf8.hpp"

namespace zelto {
namespace {

// 0: written as is; 1: escaped; 2: start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the 8 bytes needs a look: a control character, '"', '\\' or
// a byte of 0x80 or more.
inline bool needs_look(uint64_t v) {
  // Subtracting 0x20 sets the high bit of a smaller byte: 0x0a becomes 0xea. A borrow can disturb
  // higher bytes, but only once a lower byte has matched, so the yes-or-no answer stays exact.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
  return ((v | (v - 0x2020202020202020ull)) & highs) != 0 ||  // >= 0x80, or < 0x20
         has_zero(v ^ (ones * '"')) != 0 || has_zero(v ^ (ones * '\\')) != 0;
}

}  // namespace

namespace json_write {

char* string(char* d, std::string_view s) {
  *d++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if (!needs_look(v)) {
        std::memcpy(d, &v, 8);
        d += 8;
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    switch (kClass[c]) {
      case 0:
        *d++ = static_cast<char>(c);
        ++p;
        continue;
      case 2: {
        const size_t n = utf8_sequence_length(p, end);
        if (n != 0) {
          std::memcpy(d, p, n);
          d += n;
          p += n;
        } else {
          std::memcpy(d, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not UTF-8
          d += 3;
          // Only one byte is passed over, so the next is judged on its own.
          ++p;
        }
        continue;
      }
      default:
        break;
    }
    ++p;
    *d++ = '\\';
    switch (c) {
      case '"': *d++ = '"'; break;
      case '\\': *d++ = '\\'; break;
      case '\b': *d++ = 'b'; break;
      case '\t': *d++ = 't'; break;
      case '\n': *d++ = 'n'; break;
      case '\f': *d++ = 'f'; break;
      case '\r': *d++ = 'r'; break;
      default:
        std::memcpy(d, "u00", 3);
        d[3] = kHex[c >> 4];
        d[4] = kHex[c & 15];
        d += 5;
    }
  }
  *d++ = '"';
  return d;
}

char* base64(char* d, std::span<const uint8_t> bytes) {
  *d++ = '"';
  d = zelto::base64::encode(bytes, d);
  *d++ = '"';
  return d;
}

void f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  json_msg::append_f64(out, v);
}

}  // namespace json_write

// Sizes for the worst case, then cuts back: "abc" takes 20 bytes of room and keeps 5. `s` must not
// view `out`, whose storage the first resize may move.
void append_json_string(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + json_write::escaped_room(s.size()));
  char* end = json_write::string(out.data() + at, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

void append_json_f64(std::string& out, double v) { json_write::f64(out, v); }

}  // namespace zelto
