// PNG: a walk over the chunks from the first, which must be IHDR, to IEND,
// each checked by its CRC-32: a chunk whose bytes were overwritten or cut
// ends the walk at the chunk before it.

#include <zlib.h>

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "signatures/leading_formats.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMaxChunkLength = 128ull << 20;
constexpr uint64_t kMaxChunks = 200000;
// A PNG cut before IEND is kept only up to this size.
constexpr uint64_t kMaxCutSize = 64ull << 20;

bool ascii_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the chunk at `q` (relative to `offset`) with `length` data bytes
// carries the CRC-32 of its type and data.
bool png_chunk_sound(const ByteSource& src, uint64_t offset, uint64_t q, uint64_t length, Bytes& buf) {
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t left = length + 4;  // the type, then the data
  uint64_t at = carve::pos_at(offset, q + 4);
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (read_full(src, at, std::span<uint8_t>(buf).first(want)) < want) return false;
    crc = crc32(crc, buf.data(), static_cast<uInt>(want));
    left -= want;
    at += want;
  }
  std::array<uint8_t, 4> stored{};
  return read_full(src, at, stored) == stored.size() && be32(stored, 0) == static_cast<uint32_t>(crc);
}

}  // namespace

CarveAnswer size_png(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    const uint64_t total = src.size();
    const uint64_t available = total > offset ? total - offset : 0;
    bool idat = false, damaged = false;
    Bytes buf(carve::buffer_for(src, offset, 256u << 10));
    if (buf.empty()) return std::nullopt;
    uint64_t q = 8;
    uint64_t candidate = 0;
    for (uint64_t chunks = 1;; ++chunks) {
      std::array<uint8_t, 8> head{};
      const size_t n = read_full(src, carve::pos_at(offset, q), head);
      // A cut stop: the walk cannot go on, the file ends at the last whole chunk.
      candidate = q;
      if (n < head.size()) break;
      if (!ascii_letter(head[4]) || !ascii_letter(head[5]) || !ascii_letter(head[6]) || !ascii_letter(head[7]))
        break;
      if (head[6] < 'A' || head[6] > 'Z') break;  // the reserved bit: upper case in every valid chunk
      const uint64_t length = be32(head, 0);
      if (length > kMaxChunkLength) break;
      const uint64_t e = q + length + 12;
      if (e > available) break;
      if (!png_chunk_sound(src, offset, q, length, buf)) {
        damaged = true;
        if (chunks == 1) return std::nullopt;
        break;
      }

      if (chunks == 1) {
        if (!carve::has(head, 4, "IHDR") || e > max_size) return std::nullopt;
      } else {
        if (carve::has(head, 4, "IDAT")) idat = true;
        // An over stop: the candidate is the end of the chunk that crossed
        // the largest size, so the answer may exceed it.
        candidate = e;
        if (e > max_size) break;
        if (carve::has(head, 4, "IEND")) return CarveHit{"png", e, Confidence::High, {}, Embeds::Anything};
      }
      candidate = e;
      if (chunks >= kMaxChunks) break;
      q = e;
    }
    if (idat && candidate <= kMaxCutSize)
      return CarveHit{"png", candidate, Confidence::Low, damaged ? carve_note::kChecksumMismatch : std::string_view{}};
    return std::nullopt;
  });
}

}  // namespace zelto
