// PNG: a walk over the chunk heads (length and type) from the first chunk,
// which must be IHDR, to IEND. Only the 8-byte heads are read; the chunk data
// is skipped.

#include <array>

#include "formats/carve_read.hpp"
#include "signatures/leading_formats.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMaxChunkLength = 128ull << 20;
constexpr uint64_t kMaxChunks = 200000;
// A PNG cut before IEND is kept only up to this size.
constexpr uint64_t kMaxCutSize = 64ull << 20;

bool ascii_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

CarveAnswer size_png(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    const uint64_t total = src.size();
    const uint64_t available = total > offset ? total - offset : 0;
    bool idat = false;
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

      if (chunks == 1) {
        if (!carve::has(head, 4, "IHDR") || e > max_size) return std::nullopt;
      } else {
        if (carve::has(head, 4, "IDAT")) idat = true;
        // An over stop: the candidate is the end of the chunk that crossed
        // the largest size, so the answer may exceed it.
        candidate = e;
        if (e > max_size) break;
        if (carve::has(head, 4, "IEND")) return CarveHit{"png", e, Confidence::High};
      }
      candidate = e;
      if (chunks >= kMaxChunks) break;
      q = e;
    }
    if (idat && candidate <= kMaxCutSize) return CarveHit{"png", candidate, Confidence::Low};
    return std::nullopt;
  });
}

}  // namespace zelto
