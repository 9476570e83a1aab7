/*
 * Works out the name of the segment file that follows a given one, converts header texts between
 * UTF-8 and their two stored encodings, and picks the key and value pairs out of a decoded header.
 * The functions keep no state, so they can be called in any order and from several threads. Naming
 * goes from the whole path down to its extension, whose length alone selects the three- or
 * four-character rule. header_values works on single bytes such as tab and LF, so UTF-16 text has
 * to pass through utf16_header_to_utf8 first.
 */
#include "ewf/segment.hpp"

#include <libdeflate.h>

#include "text/utf8.hpp"

namespace zelto::ewf {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
// The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative and pass
// as below 0x80.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Whether the bytes are valid UTF-8 (the name of a file may hold anything).
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point allowed per length, which rejects overlong forms: C0 80 decodes to 0,
    // below the 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF are refused
    // too.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

// libdeflate's: the vector form, several times zlib's speed on the raw
// chunks the writer stores and the reader checks.
uint32_t adler32(const uint8_t* data, size_t len, uint32_t start) {
  // libdeflate takes the running checksum first. Passing an earlier result as start continues it
  // over the next piece of data.
  return libdeflate_adler32(start, data, len);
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
    // The number is split into digits again after the step: 09 gives n = 9, so 10 / 10 and 10 % 10
    // write "10". 99 has no two-digit successor and moves on to AA.
    if (n <= 98) out = {X, static_cast<char>('0' + (n + 1) / 10), static_cast<char>('0' + (n + 1) % 10)};
    else out = {X, 'A', 'A'};
  } else {
    // Letters count like an odometer, in upper case, with the last place fastest: EAZ becomes EBA
    // and EZZ becomes FAA. A carry out of a first letter Z ends the series.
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
  // Only the first byte decides the case of the whole result, so e99 becomes eaa.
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

namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page defines none.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char cp1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (unsigned i = 0; i < 32; ++i)
    if (kCp1252High[i] != 0 && kCp1252High[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string header_cp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Char c = utf8_char_at(utf8, i);
    // An ill-formed sequence and a character outside the code page both end up as "?", so this
    // conversion cannot be undone for them.
    out.push_back(c.valid ? cp1252_byte(c.cp) : '?');
    i += c.len;
  }
  return out;
}

std::string header_utf16(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Char c = utf8_char_at(utf8, i);
    const uint32_t cp = c.valid ? static_cast<uint32_t>(c.cp) : 0xFFFDu;
    if (cp >= 0x10000) {
      // A surrogate pair carries the 20 bits left after subtracting 0x10000, upper ten first:
      // U+1F600 leaves 0xF600, giving D83D and DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
    i += c.len;
  }
  return out;
}

std::string cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) out.push_back(ch);
    else if (b >= 0xA0) append_utf8(out, b);
    else append_utf8(out, kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : 0xFFFDu);
  }
  return out;
}

std::string utf16_header_to_utf8(std::string_view bytes) {
  std::span<const uint8_t> units(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The mark is dropped here, as it would otherwise be decoded as a character in front of the
  // text.
  if (units.size() >= 2 && units[0] == 0xFF && units[1] == 0xFE) units = units.subspan(2);
  return utf16le_lossy(units, false);
}

std::vector<std::pair<std::string, std::string>> header_values(std::string_view text) {
  std::vector<std::string_view> lines;
  // start may equal the text's size, so a text ending in LF yields one last empty line. Reading
  // stops after four lines; the views point into text and are copied only when the pairs are
  // built.
  for (size_t start = 0; start <= text.size() && lines.size() < 4;) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (lines.size() < 4) return out;
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      size_t t = s.find('\t', start);
      parts.push_back(s.substr(start, t == std::string_view::npos ? std::string_view::npos : t - start));
      if (t == std::string_view::npos) return parts;
      start = t + 1;
    }
  };
  const std::vector<std::string_view> keys = split(lines[2]), values = split(lines[3]);
  // Pairs go by column, up to the shorter line. An empty key is skipped without shifting later
  // columns, while empty values and repeated keys are kept in order.
  for (size_t i = 0; i < std::min(keys.size(), values.size()); ++i)
    if (!keys[i].empty()) out.emplace_back(std::string(keys[i]), std::string(values[i]));
  return out;
}

std::optional<std::string> next_segment_path(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(path).substr(name_start);
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // The dot is sought in the file name only, so one in a directory name does not count. A name
  // whose only dot comes first, like ".E01", has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  std::optional<std::string> next;
  if (ext.size() == 4) next = ex01_segment_extension(ext);
  else if (ext.size() == 3) next = ewf_segment_extension(ext);
  if (!next) return std::nullopt;
  // Everything up to and including the dot is kept: for "/a/img.E01" that is 3 + 3 + 1 = 7
  // characters, then "E02".
  return path.substr(0, name_start + dot + 1) + *next;
}

}  // namespace zelto::ewf
