// Formats whose length is a field of their header: cabinets, AIFF, icons (by
// their image directory), registry hives, event logs, ASF (by its file
// properties object) and Outlook stores.

#include <zlib.h>

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMaxIconImageEnd = 64ull << 20;
constexpr size_t kBaseBlockBytes = 4096;
constexpr uint64_t kEventChunkBytes = 65536;
constexpr uint64_t kMaxAsfHeader = 16ull << 20;
constexpr std::string_view kAsfFileProperties("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);

// The top-level objects an ASF file holds: its header, its data, and the
// indexes behind them.
constexpr std::array<std::string_view, 6> kAsfTopObjects = {
    std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16),
    std::string_view("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16),
    std::string_view("\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB", 16),
    std::string_view("\xD3\x29\xE2\xD6\xDA\x35\xD1\x11\x90\x34\x00\xA0\xC9\x03\x49\xBE", 16),
    std::string_view("\xF8\x03\xB1\xFE\xAD\x12\x64\x4C\x84\x0F\x2A\x1D\x2F\x7A\xD4\x8C", 16),
    std::string_view("\xD0\x3F\xB7\x3C\x4A\x0C\x03\x48\x95\x3D\xED\xF7\xB6\x22\x8F\x0C", 16),
};

// Whether top-level objects of known kinds fill exactly `file_size` bytes.
bool asf_objects_fill(const ByteSource& src, uint64_t offset, uint64_t file_size) {
  uint64_t at = 0;
  for (uint64_t n = 0; at < file_size; ++n) {
    std::array<uint8_t, 24> head{};
    if (n >= limits::kMaxCarveChunks || read_full(src, carve::pos_at(offset, at), head) < head.size()) return false;
    bool known = false;
    for (std::string_view id : kAsfTopObjects) known = known || carve::has(head, 0, id);
    const uint64_t size = le64(head, 16);
    if (!known || size < 24) return false;
    at = carve::pos_at(at, size);
  }
  return at == file_size;
}

enum class CabBlocks : uint8_t { Whole, Broken, Unchecked };

// The cabinet checksum: the XOR of the bytes as little-endian 32-bit words
// from `seed`, a last partial word taken with its bytes in reverse order.
uint32_t cab_checksum(ByteSpan b, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) sum ^= le32(b, i);
  uint32_t last = 0;
  for (; i < b.size(); ++i) last = (last << 8) | b[i];
  return sum ^ last;
}

// Whether a cabinet's data blocks, walked folder by folder from where each
// folder's entry places them, lie inside its declared size, each passes the
// checksum it carries, and the last ends exactly there. A cabinet of a set
// spanning several files keeps its blocks partly elsewhere, and a block
// without a checksum (0), or with bytes reserved in front of its data, holds
// nothing to check its data by: unchecked.
CabBlocks cab_blocks_fill(const ByteSource& src, uint64_t offset, uint64_t size, ByteSpan head) {
  if (head.size() < 36) return CabBlocks::Broken;
  const uint64_t folders = le16(head, 26), flags = le16(head, 30);
  if (flags & 3) return CabBlocks::Unchecked;
  uint64_t at = 36, folder_reserve = 0, data_reserve = 0;
  if (flags & 4) {
    if (head.size() < 40) return CabBlocks::Broken;
    at += 4 + le16(head, 36);
    folder_reserve = head[38], data_reserve = head[39];
  }
  carve::WindowReader reader(src, offset);
  uint64_t end = 0;
  bool unchecked = false;
  Bytes bytes;
  for (uint64_t f = 0; f < folders; ++f, at += 8 + folder_reserve) {
    std::array<uint8_t, 8> folder{};
    if (reader.read(at, folder) < folder.size()) return CabBlocks::Broken;
    uint64_t block = le32(folder, 0);
    for (uint64_t b = le16(folder, 4); b > 0; --b) {
      std::array<uint8_t, 8> data{};
      if (block + 8 > size || reader.read(block, data) < data.size()) return CabBlocks::Broken;
      const uint64_t data_at = block + 8 + data_reserve;
      block = data_at + le16(data, 4);
      if (block > size) return CabBlocks::Broken;
      if (le32(data, 0) == 0 || data_reserve != 0) {
        unchecked = true;
        continue;
      }
      bytes.resize(le16(data, 4));
      if (reader.read(data_at, bytes) < bytes.size()) return CabBlocks::Broken;
      if (cab_checksum(ByteSpan(data).subspan(4), cab_checksum(bytes, 0)) != le32(data, 0)) return CabBlocks::Broken;
    }
    end = std::max(end, block);
  }
  if (end != size) return CabBlocks::Broken;
  return unchecked ? CabBlocks::Unchecked : CabBlocks::Whole;
}

// Whether the PNG picture of `length` bytes at `at` (from the offset) is
// whole: chunks each checked by its CRC, the last an IEND ending exactly
// there.
bool png_whole(const ByteSource& src, uint64_t offset, uint64_t at, uint64_t length) {
  const Bytes png = carve::read_held(src, carve::pos_at(offset, at), length);
  if (png.size() != length || !carve::has(png, 0, "\x89PNG\r\n\x1A\n")) return false;
  for (size_t p = 8; bin::fits(png.size(), p, 12);) {
    const uint64_t data = be32(png, p);
    if (!bin::fits(png.size(), p + 8, data + 4)) return false;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), png.data() + p + 4, static_cast<uInt>(data + 4));
    if (static_cast<uint32_t>(crc) != be32(png, p + 8 + data)) return false;
    if (carve::has(png, p + 4, "IEND")) return p + 12 + data == png.size();
    p += 12 + data;
  }
  return false;
}

}  // namespace

CarveAnswer size_cab(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 40> head{};
    const size_t n = read_full(src, offset, head);
    if (n < 12) return std::nullopt;
    const uint64_t size = le32(head, 8);
    if (size < 37 || size > max_size) return std::nullopt;
    switch (cab_blocks_fill(src, offset, size, ByteSpan(head.data(), n))) {
      case CabBlocks::Whole: return CarveHit{"cab", size, Confidence::High};
      case CabBlocks::Unchecked: return CarveHit{"cab", size, Confidence::Medium};
      case CabBlocks::Broken: break;
    }
    return CarveHit{"cab", size, Confidence::Low, carve_note::kPartsBroken};
  });
}

CarveAnswer size_ico(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 6> head{};
    if (read_full(src, offset, head) < head.size()) return std::nullopt;
    const uint64_t count = le16(head, 4);
    const uint64_t dir_end = 6 + 16 * count;
    const Bytes dir = carve::read_held(src, carve::pos_at(offset, 6), 16 * count);
    if (dir.size() < 16 * count) return std::nullopt;
    const uint64_t limit = std::min(max_size, kMaxIconImageEnd);
    uint64_t end = dir_end;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t length = le32(dir, 16 * i + 8);
      const uint64_t at = le32(dir, 16 * i + 12);
      if (length == 0 || at < dir_end || at + length > limit) return std::nullopt;
      end = std::max(end, at + length);
    }
    // The first image must be a PNG or a bitmap that starts with its
    // 40-byte info header; so must every other, for the directory to hold.
    // A PNG image is checked chunk by chunk; a bitmap's pixels hold nothing
    // to check, so an icon with one is medium at most.
    bool whole = true, bitmaps = false;
    for (uint64_t i = 0; i < count; ++i) {
      std::array<uint8_t, 8> image{};
      const uint64_t at = le32(dir, 16 * i + 12);
      const bool got = read_full(src, carve::pos_at(offset, at), image) >= 4;
      const bool png = got && carve::has(image, 0, "\x89PNG");
      const bool bitmap = got && le32(image, 0) == 40;
      if (i == 0 && !png && !bitmap) return std::nullopt;
      bitmaps = bitmaps || bitmap;
      if (png && !png_whole(src, offset, at, le32(dir, 16 * i + 8)))
        return CarveHit{"ico", end, Confidence::Low, carve_note::kChecksumMismatch};
      whole = whole && (png || bitmap);
    }
    if (!whole) return CarveHit{"ico", end, Confidence::Low, carve_note::kPartsMismatch};
    return CarveHit{"ico", end, bitmaps ? Confidence::Medium : Confidence::High};
  });
}

CarveAnswer size_regf(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, kBaseBlockBytes> block{};
    if (read_full(src, offset, block) < block.size()) return std::nullopt;
    const uint64_t bins = le32(block, 40);
    if (bins == 0 || bins + kBaseBlockBytes > max_size) return std::nullopt;
    uint32_t sum = 0;
    for (size_t at = 0; at < 508; at += 4) sum ^= le32(block, at);
    if (sum != le32(block, 508)) return CarveHit{"dat", bins + kBaseBlockBytes, Confidence::Medium};
    // The hive bins, each "hbin" with its own offset and a size in 4 KiB
    // steps, must fill the hive-bins size exactly.
    carve::WindowReader reader(src, offset);
    uint64_t at = 0;
    for (uint64_t n = 0; at < bins; ++n) {
      std::array<uint8_t, 12> bin{};
      if (n >= limits::kMaxCarveChunks || reader.read(kBaseBlockBytes + at, bin) < bin.size() ||
          !carve::has(bin, 0, "hbin") || le32(bin, 4) != at || le32(bin, 8) == 0 || le32(bin, 8) % 4096 != 0)
        return CarveHit{"dat", bins + kBaseBlockBytes, Confidence::Low, carve_note::kPartsBroken};
      at += le32(bin, 8);
    }
    if (at != bins) return CarveHit{"dat", bins + kBaseBlockBytes, Confidence::Low, carve_note::kPartsMismatch};
    return CarveHit{"dat", bins + kBaseBlockBytes, Confidence::High};
  });
}

CarveAnswer size_evtx(const ByteSource& src, uint64_t offset) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, kBaseBlockBytes> block{};
    if (read_full(src, offset, block) < block.size()) return std::nullopt;
    const uint64_t chunks = le16(block, 42);
    if (le32(block, 32) != 128 || chunks == 0) return std::nullopt;
    const uint64_t size = chunks * kEventChunkBytes + kBaseBlockBytes;
    // Every chunk the header counts opens with its own signature.
    for (uint64_t i = 0; i < chunks; ++i) {
      std::array<uint8_t, 8> magic{};
      if (read_full(src, carve::pos_at(offset, kBaseBlockBytes + i * kEventChunkBytes), magic) < magic.size() ||
          !carve::has(magic, 0, std::string_view("ElfChnk\0", 8)))
        return CarveHit{"evtx", size, Confidence::Low, carve_note::kPartsBroken};
    }
    return CarveHit{"evtx", size, Confidence::High};
  });
}

CarveAnswer size_asf(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 30> buf{};
    const size_t n = read_full(src, offset, buf);
    if (n < 24) return std::nullopt;
    const uint64_t header_size = le64(buf, 16);
    const uint64_t children = n >= 28 ? le32(buf, 24) : 0;
    if (header_size < 30 || header_size > kMaxAsfHeader) return std::nullopt;
    const Bytes body = carve::read_held(src, carve::pos_at(offset, 30), header_size - 30);
    const ByteSpan b(body);
    uint64_t at = 0;
    for (uint64_t looked = 0; looked < children && bin::fits(b.size(), at, 24); ++looked) {
      if (carve::has(b, static_cast<size_t>(at), kAsfFileProperties)) {
        const uint64_t file_size = try_le64(b, at + 40).value_or(0);
        if (file_size <= max_size && file_size >= header_size) {
          if (asf_objects_fill(src, offset, file_size)) return CarveHit{"wmv", file_size, Confidence::High};
          return CarveHit{"wmv", file_size, Confidence::Low, carve_note::kPartsBroken};
        }
      }
      const uint64_t size = le64(b, at + 16);
      if (size < 24) return std::nullopt;
      at = carve::pos_at(at, size);
    }
    return std::nullopt;
  });
}

CarveAnswer size_pst(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 512> head{};
    if (read_full(src, offset, head) < head.size() || !carve::has(head, 8, "SM")) return std::nullopt;
    // Stores up to version 22 are the 32-bit (ANSI) layout.
    const uint64_t size = le16(head, 10) <= 22 ? le32(head, 168) : le64(head, 184);
    if (size < 513 || size > max_size) return std::nullopt;
    // The length is the header's field alone: nothing of the store's own
    // trees is walked to confirm it.
    return CarveHit{"pst", size, Confidence::Medium};
  });
}

}  // namespace zelto
