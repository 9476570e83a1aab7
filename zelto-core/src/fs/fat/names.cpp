/*
 * Turns the raw bytes of FAT directory entries into UTF-8 names and times in seconds since 1970. A
 * short name is cut into base and extension, and each goes through fat_name, which maps the bytes
 * to code points, trims the end and encodes. A long name takes two steps: name_piece lifts the
 * units out of one entry, then long_name joins the collected pieces. Nothing is kept between
 * calls.
 */
#include "fs/fat/names.hpp"

#include <array>
#include <vector>

#include "text/utf8.hpp"

namespace zelto::fat {
namespace {

// Code page 850 (the OEM code page of Portuguese and most Western European
// Windows settings, in which Windows writes short names) from 0x80 on; the
// bytes below are ASCII.
constexpr std::array<uint16_t, 128> kCp850High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

uint32_t cp850(uint8_t b) { return b < 0x80 ? b : kCp850High[b - 0x80]; }

// The upper-case letters code page 850 holds are A-Z and those of Latin-1
// (U+00C0-U+00DE but ×); each lowers by 0x20.
uint32_t lower_cp850_char(uint32_t cp) {
  const bool upper = (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7);
  return upper ? cp + 0x20 : cp;
}

// Days from 1970-01-01 to the first of the month (proleptic Gregorian).
int64_t days_to_month(int64_t y, unsigned m) {
  // Years are counted from March, so a leap day falls at the end and shifts no month start.
  // January 1980 becomes year 1979, month index 10, and the result is 3652 days.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string fat_name(ByteSpan bytes, bool lower) {
  std::vector<uint32_t> cps;
  cps.reserve(bytes.size());
  for (const uint8_t b : bytes) cps.push_back(cp850(b));
  while (!cps.empty() && is_unicode_whitespace(static_cast<char32_t>(cps.back()))) cps.pop_back();
  std::string out;
  // No code point from the table is above U+FFFF, so three bytes each is enough.
  out.reserve(cps.size() * 3);
  for (const uint32_t cp : cps) append_utf8(out, lower ? lower_cp850_char(cp) : cp);
  return out;
}

std::string short_name(ByteSpan entry) {
  std::array<uint8_t, 8> base{};
  for (size_t i = 0; i < 8; ++i) base[i] = u8(entry, i);
  // 0xE5 marks a deleted entry and has overwritten the first character, hence the placeholder.
  // 0x05 stands for a real leading 0xE5; the else keeps that restored byte from being taken for
  // the mark.
  if (base[0] == 0xE5) base[0] = '_';
  else if (base[0] == 0x05) base[0] = 0xE5;
  // Bit 0x08 lowers the base and 0x10 the extension, each on its own.
  const uint8_t flags = u8(entry, 12);
  std::string name = fat_name(base, (flags & 0x08) != 0);
  const std::string ext = fat_name(sub(entry, 8, 3), (flags & 0x10) != 0);
  if (!ext.empty()) name += "." + ext;
  return name;
}

NamePiece name_piece(ByteSpan entry) {
  NamePiece p;
  p.checksum = u8(entry, 13);
  size_t k = 0;
  // The 13 UTF-16 units lie in three stretches of 5, 6 and 2, split by the entry's other fields.
  for (uint64_t off = 1; off < 11; off += 2) p.units[k++] = le16(entry, off);
  for (uint64_t off = 14; off < 26; off += 2) p.units[k++] = le16(entry, off);
  for (uint64_t off = 28; off < 32; off += 2) p.units[k++] = le16(entry, off);
  return p;
}

// Pieces are expected in disk order, where the name's last part comes first. Returns nullopt for
// no pieces, differing checksums or an unpaired surrogate.
std::optional<std::string> long_name(const std::vector<NamePiece>& pieces) {
  if (pieces.empty()) return std::nullopt;
  for (const NamePiece& p : pieces) {
    if (p.checksum != pieces.front().checksum) return std::nullopt;
  }
  std::vector<uint16_t> units;
  units.reserve(pieces.size() * 13);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    for (uint16_t u : it->units) units.push_back(u);
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u == 0x0000 || u == 0xFFFF) break;
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size()) return std::nullopt;
      const uint16_t low = units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{low} - 0xDC00));
      ++i;
      continue;
    }
    append_utf8(out, u);
  }
  return out;
}

std::optional<int64_t> fat_time(uint16_t date, uint16_t time) {
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  const int64_t year = 1980 + (date >> 9);
  if (date == 0 || month < 1 || month > 12 || day == 0) return std::nullopt;
  const int64_t days = days_to_month(year, month) + day - 1;
  // Seconds are stored in steps of two. No time zone is applied: date 0x0021 with time 0 gives
  // 3652 * 86400 = 315532800.
  const int64_t secs = int64_t{time >> 11} * 3600 + int64_t{(time >> 5) & 0x3F} * 60 + int64_t{time & 0x1F} * 2;
  return days * 86400 + secs;
}

}  // namespace zelto::fat
