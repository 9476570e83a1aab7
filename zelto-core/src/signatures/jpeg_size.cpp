// JPEG. Every marker segment up to the start of scan must lie in the first
// 64 KiB; after it, the entropy-coded data runs until FF D9 (the encoder
// stuffs a 00 after every FF of the data, so FF D9 there is the end).

#include <array>
#include <cstring>

#include "formats/carve_read.hpp"
#include "signatures/leading_formats.hpp"

namespace zelto {
namespace {

constexpr size_t kMarkerArea = 64u << 10;
constexpr uint64_t kScanLimit = 512ull << 20;
constexpr size_t kScanRead = 1u << 20;
constexpr uint64_t kMaxUnendedSize = 4ull << 20;

bool start_of_frame(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Where the entropy-coded data begins, or nothing when the marker walk fails;
// a hit when an end of image comes before any scan.
struct Walk {
  std::optional<uint64_t> scan_start;
  CarveAnswer early_end;
};

Walk walk_markers(ByteSpan b) {
  bool frame = false;
  size_t p = 2;
  for (;;) {
    // Every position the walk reaches has p + 4 <= b.size().
    if (b[p] != 0xFF) return {};
    const uint8_t m = b[p + 1];
    size_t q;
    if (m == 0xFF) {
      q = p + 1;  // fill byte
    } else if (m == 0xD9) {
      return {std::nullopt, CarveHit{"jpg", p + 2, Confidence::Medium}};
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      q = p + 2;  // markers without a length
    } else {
      const size_t length = be16(b, p + 2);
      if (length < 2) return {};
      q = p + 2 + length;
      if (start_of_frame(m)) frame = true;
      if (m == 0xDA) {
        if (!frame) return {};
        return {q, std::nullopt};
      }
    }
    if (q + 4 > b.size()) return {};
    p = q;
  }
}

}  // namespace

CarveAnswer size_jpeg(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    Bytes buf(carve::buffer_for(src, offset, kMarkerArea));
    const size_t held = read_full(src, offset, buf);
    if (held < 6) return std::nullopt;
    const Walk walk = walk_markers(ByteSpan(buf.data(), held));
    if (walk.early_end) return walk.early_end;
    if (!walk.scan_start) return std::nullopt;

    const uint64_t limit = std::min(max_size, kScanLimit);
    buf.resize(carve::buffer_for(src, offset, kScanRead));
    uint64_t rel = *walk.scan_start;
    bool after_ff = false;  // the byte before this read was FF
    while (rel < limit) {
      const size_t n = src.read_at(carve::pos_at(offset, rel), buf);
      if (n == 0) break;
      if (after_ff && buf[0] == 0xD9) return CarveHit{"jpg", rel + 1, Confidence::High};
      for (size_t i = 1; i < n;) {
        const void* d = std::memchr(buf.data() + i, 0xD9, n - i);
        if (!d) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(d) - buf.data());
        if (buf[i - 1] == 0xFF) return CarveHit{"jpg", rel + i + 1, Confidence::High};
        ++i;
      }
      after_ff = buf[n - 1] == 0xFF;
      rel += n;
    }
    // No end within the limit: the data read so far, at most 4 MiB.
    return CarveHit{"jpg", std::min(rel, kMaxUnendedSize), Confidence::Low};
  });
}

}  // namespace zelto
