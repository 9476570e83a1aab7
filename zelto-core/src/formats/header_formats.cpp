// Finders of formats that store their own length (or its parts) in their
// first bytes: BMP (checked against the pixel rows its header describes),
// SQLite (by its pages) and 7z (by the header at its end).

#include <zlib.h>

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"
#include "formats/sqlite_pages.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

uint32_t header_crc32(ByteSpan b) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t at = 0; at < b.size();) {
    const size_t n = std::min<size_t>(b.size() - at, 1u << 30);
    crc = crc32(crc, b.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

namespace {

// The length a bitmap's own header gives its pixels (and the colour profile
// a version 5 header may place behind them), counted from the file's start;
// nothing when the header holds no such count.
std::optional<uint64_t> bmp_content_end(ByteSpan h) {
  const uint64_t info = le32(h, 14);
  const uint64_t pixels_at = le32(h, 10);
  if (pixels_at < 14 + info) return std::nullopt;
  int64_t width = 0, height = 0;
  uint64_t planes = 0, bits = 0, compression = 0, image_size = 0;
  if (info == 12) {
    width = le16(h, 18), height = le16(h, 20), planes = le16(h, 22), bits = le16(h, 24);
  } else {
    width = static_cast<int32_t>(le32(h, 18)), height = static_cast<int32_t>(le32(h, 22));
    planes = le16(h, 26), bits = le16(h, 28), compression = le32(h, 30), image_size = le32(h, 34);
  }
  if (planes != 1 || width <= 0 || height == 0) return std::nullopt;
  uint64_t pixels = 0;
  switch (compression) {
    case 0: case 3: case 6: {  // rows of pixels as they are
      if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
      const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
      const uint64_t rows = height < 0 ? static_cast<uint64_t>(-height) : static_cast<uint64_t>(height);
      pixels = stride * rows;  // both below 2^36: no overflow
      break;
    }
    default:  // run-length or embedded coding: only the stored count says
      if (image_size == 0) return std::nullopt;
      pixels = image_size;
  }
  uint64_t end = pixels_at + pixels;
  if (info == 124) {
    // A linked or embedded colour profile, placed from the info header.
    const uint64_t profile_at = le32(h, 14 + 112), profile_size = le32(h, 14 + 116);
    if (profile_at != 0 && profile_size != 0) end = std::max(end, 14 + profile_at + profile_size);
  }
  return end;
}

}  // namespace

CarveAnswer size_bmp(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 138> buf{};
    const size_t n = read_full(src, offset, buf);
    const ByteSpan header(buf.data(), n);
    if (header.size() < 18) return std::nullopt;
    // Both reserved words are zero in every writer's output.
    if (le32(header, 6) != 0) return std::nullopt;
    switch (le32(header, 14)) {
      case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
      default: return std::nullopt;
    }
    const uint64_t size = le32(header, 2);
    if (size < 26 || size > max_size) return std::nullopt;
    // The declared length holds: the pixel rows the header describes end
    // there (a writer may round the file up by a few bytes).
    std::optional<uint64_t> end;
    try {
      end = bmp_content_end(header);
    } catch (const CoreError&) {
      end.reset();  // a header cut by the end of the source
    }
    if (!end) return CarveHit{"bmp", size, Confidence::Medium};
    // The rows add up, but pixels as they are hold nothing to check them by:
    // rows of another file's bytes or of zeros read as pixels all the same.
    if (*end <= size && size - *end < 4) return CarveHit{"bmp", size, Confidence::Medium};
    return CarveHit{"bmp", size, Confidence::Low, carve_note::kPictureMismatch};
  });
}

CarveAnswer size_sqlite(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 100> header{};
    if (read_full(src, offset, header) < header.size()) return std::nullopt;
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
    if (le32(header, 24) != le32(header, 92)) return CarveHit{"sqlite", size, Confidence::Medium};
    switch (sqlite_pages_check(src, offset, header, page, pages)) {
      case SqlitePages::Whole: return CarveHit{"sqlite", size, Confidence::High};
      case SqlitePages::Unchecked: return CarveHit{"sqlite", size, Confidence::Medium};
      case SqlitePages::Bad: break;
    }
    return CarveHit{"sqlite", size, Confidence::Low, carve_note::kPagesBad};
  });
}

CarveAnswer size_7z(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 32> header{};
    if (read_full(src, offset, header) < header.size()) return std::nullopt;
    const ByteSpan start_header = ByteSpan(header).subspan(12, 20);
    if (header_crc32(start_header) != le32(header, 8)) return std::nullopt;
    const uint64_t next_offset = le64(header, 12);
    const uint64_t next_size = le64(header, 20);
    if (next_offset > UINT64_MAX - 32) return std::nullopt;
    const auto size = checked_add(next_offset + 32, next_size);
    if (!size || *size > max_size) return std::nullopt;
    // The archive's header at its end, checked by the CRC-32 the start
    // header keeps of it: a header (01) or a packed header (17).
    if (next_size > limits::kMaxCarve7zHeader) return CarveHit{"7z", *size, Confidence::Medium};
    // An empty end header checks nothing past the start header: only an
    // archive that ends there (an empty one) is known whole.
    if (next_size == 0) {
      if (le32(header, 28) != 0) return CarveHit{"7z", *size, Confidence::Low, carve_note::kEndHeaderBad};
      return CarveHit{"7z", *size, next_offset == 0 ? Confidence::High : Confidence::Medium};
    }
    const Bytes end_header = carve::read_held(src, carve::pos_at(offset, next_offset + 32), next_size);
    const bool whole = end_header.size() == next_size && header_crc32(end_header) == le32(header, 28) &&
                       (end_header[0] == 0x01 || end_header[0] == 0x17);
    if (!whole) return CarveHit{"7z", *size, Confidence::Low, carve_note::kEndHeaderBad};
    return CarveHit{"7z", *size, Confidence::High};
  });
}

}  // namespace zelto
