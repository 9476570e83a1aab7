#include "ewf/segment.hpp"

#include <zlib.h>

namespace zelto::ewf {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Whether the bytes are valid UTF-8 (the name of a file may hold anything).
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

uint32_t adler32(const uint8_t* data, size_t len, uint32_t start) {
  uLong a = start;
  while (len > 0) {
    auto piece = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    a = ::adler32(a, data, piece);
    data += piece;
    len -= piece;
  }
  return static_cast<uint32_t>(a);
}

std::optional<std::string> ewf_segment_extension(std::string_view ext) {
  // Three bytes, one character each: a multi-byte character anywhere means
  // the second byte lies inside it or the text is not UTF-8 at all.
  if (ext.size() != 3 || !is_ascii(ext[0]) || !is_ascii(ext[1]) || !is_ascii(ext[2])) return std::nullopt;
  char x = ext[0], y = ext[1], z = ext[2];
  std::string out;
  if (is_digit(y) && is_digit(z)) {
    int n = 10 * (y - '0') + (z - '0');
    char X = to_upper(x);
    if (n <= 98) out = {X, static_cast<char>('0' + (n + 1) / 10), static_cast<char>('0' + (n + 1) % 10)};
    else out = {X, 'A', 'A'};
  } else {
    char X = to_upper(x), Y = to_upper(y), Z = to_upper(z);
    if (Z < 'Z') {
      ++Z;
    } else {
      Z = 'A';
      if (Y < 'Z') {
        ++Y;
      } else {
        Y = 'A';
        if (X <= 'Y') ++X;
        else return std::nullopt;
      }
    }
    out = {X, Y, Z};
  }
  if (!is_upper(x))
    for (char& c : out) c = to_lower(c);
  // A byte stepped past 0x7F would be no character at all.
  for (char c : out)
    if (!is_ascii(c)) return std::nullopt;
  return out;
}

std::optional<std::string> ex01_segment_extension(std::string_view ext) {
  if (ext.size() != 4 || to_lower(ext[0]) != 'e' || to_lower(ext[1]) != 'x' || !is_digit(ext[2]) ||
      !is_digit(ext[3]))
    return std::nullopt;
  int n = 10 * (ext[2] - '0') + (ext[3] - '0');
  if (n > 98) return std::nullopt;
  return std::string{ext[0], ext[1], static_cast<char>('0' + (n + 1) / 10), static_cast<char>('0' + (n + 1) % 10)};
}

std::optional<std::string> next_segment_path(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(path).substr(name_start);
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  std::optional<std::string> next;
  if (ext.size() == 4) next = ex01_segment_extension(ext);
  else if (ext.size() == 3) next = ewf_segment_extension(ext);
  if (!next) return std::nullopt;
  return path.substr(0, name_start + dot + 1) + *next;
}

}  // namespace zelto::ewf
