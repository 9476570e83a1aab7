#include "fs/fat/names.hpp"

namespace zelto::fat {
namespace {

bool latin1_space(uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0x85 || b == 0xA0; }

void put_utf8(std::string& out, uint32_t cp) {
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

// Days from 1970-01-01 to the first of the month (proleptic Gregorian).
int64_t days_to_month(int64_t y, unsigned m) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string fat_name(ByteSpan bytes, bool lower) {
  size_t n = bytes.size();
  while (n > 0 && latin1_space(bytes[n - 1])) --n;
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    // Lower case of ISO-8859-1: A-Z and À-Þ except ×.
    if (lower && ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7))) b = static_cast<uint8_t>(b + 0x20);
    put_utf8(out, b);
  }
  return out;
}

std::string short_name(ByteSpan entry) {
  std::array<uint8_t, 8> base{};
  for (size_t i = 0; i < 8; ++i) base[i] = u8(entry, i);
  if (base[0] == 0xE5) base[0] = '_';
  else if (base[0] == 0x05) base[0] = 0xE5;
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
  for (uint64_t off = 1; off < 11; off += 2) p.units[k++] = le16(entry, off);
  for (uint64_t off = 14; off < 26; off += 2) p.units[k++] = le16(entry, off);
  for (uint64_t off = 28; off < 32; off += 2) p.units[k++] = le16(entry, off);
  return p;
}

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
      put_utf8(out, 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{low} - 0xDC00));
      ++i;
      continue;
    }
    put_utf8(out, u);
  }
  return out;
}

std::optional<int64_t> fat_time(uint16_t date, uint16_t time) {
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  const int64_t year = 1980 + (date >> 9);
  if (date == 0 || month < 1 || month > 12 || day == 0) return std::nullopt;
  const int64_t days = days_to_month(year, month) + day - 1;
  const int64_t secs = int64_t{time >> 11} * 3600 + int64_t{(time >> 5) & 0x3F} * 60 + int64_t{time & 0x1F} * 2;
  return days * 86400 + secs;
}

}  // namespace zelto::fat
