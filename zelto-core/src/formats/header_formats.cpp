// The finders whose answer lies entirely in the first bytes: RIFF, BMP,
// SQLite and 7z store their own length (or its parts) in their header.

#include <zlib.h>

#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"

namespace zelto {

CarveAnswer size_riff(ByteSpan header, uint64_t max_size) {
  if (header.size() < 12) return std::nullopt;
  std::string_view ext;
  if (carve::has(header, 8, "WAVE")) ext = "wav";
  else if (carve::has(header, 8, "WEBP")) ext = "webp";
  else if (carve::has(header, 8, "AVI ")) ext = "avi";
  else return std::nullopt;
  const uint64_t length = le32(header, 4);
  if (length < 8 || length + 8 > max_size) return std::nullopt;
  // A chunk of odd length is followed by one pad byte.
  return CarveHit{ext, length + 8 + (length & 1), Confidence::High};
}

CarveAnswer size_bmp(ByteSpan header, uint64_t max_size) {
  if (header.size() < 18) return std::nullopt;
  // Both reserved words are zero in every writer's output.
  if (le32(header, 6) != 0) return std::nullopt;
  switch (le32(header, 14)) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return std::nullopt;
  }
  const uint64_t size = le32(header, 2);
  if (size < 26 || size > max_size) return std::nullopt;
  return CarveHit{"bmp", size, Confidence::High};
}

CarveAnswer size_sqlite(ByteSpan header, uint64_t max_size) {
  if (header.size() < 100) return std::nullopt;
  uint64_t page = be16(header, 16);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return std::nullopt;
  const uint64_t pages = be32(header, 28);
  if (pages == 0) return std::nullopt;
  const uint64_t size = page * pages;  // at most 2^16 * 2^32: no overflow
  if (size > max_size) return std::nullopt;
  // The page count is trustworthy only when the change counter and the
  // version-valid-for number agree (the database was closed cleanly by a
  // writer that maintains the count).
  const bool counted = le32(header, 24) == le32(header, 92);
  return CarveHit{"sqlite", size, counted ? Confidence::High : Confidence::Medium};
}

CarveAnswer size_7z(ByteSpan header, uint64_t max_size) {
  if (header.size() < 32) return std::nullopt;
  const ByteSpan start_header = header.subspan(12, 20);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), start_header.data(), static_cast<uInt>(start_header.size()));
  if (crc != le32(header, 8)) return std::nullopt;
  const uint64_t next_offset = le64(header, 12);
  const uint64_t next_size = le64(header, 20);
  if (next_offset > UINT64_MAX - 32) return std::nullopt;
  const auto size = checked_add(next_offset + 32, next_size);
  if (!size || *size > max_size) return std::nullopt;
  return CarveHit{"7z", *size, Confidence::High};
}

}  // namespace zelto
