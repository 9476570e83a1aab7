// GIF: a walk over the blocks (extensions and images, each followed by a chain
// of length-prefixed sub-blocks) to the trailer byte 3B.

#include "formats/carve_read.hpp"
#include "limits.hpp"
#include "signatures/leading_formats.hpp"

namespace zelto {
namespace {

constexpr size_t kFirstRead = 64u << 10;

// The GIF's bytes from the offset, read as the walk needs them, up to `cap`.
// `at(p)` answers whether byte p exists; `n()` is the count of bytes held
// once the source or the cap has run out.
class GrowingBytes {
 public:
  GrowingBytes(const ByteSource& src, uint64_t offset, uint64_t cap) : src_(src), offset_(offset), cap_(cap) {}

  bool at(uint64_t p) {
    while (p >= buf_.size() && !ended_) grow();
    return p < buf_.size();
  }
  uint8_t operator[](uint64_t p) const { return buf_[static_cast<size_t>(p)]; }
  // The bytes held once everything up to the cap was read.
  uint64_t all() {
    while (!ended_) grow();
    return buf_.size();
  }

 private:
  void grow() {
    const size_t old = buf_.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap_, std::max(kFirstRead, old * 2)));
    if (want <= old) {
      ended_ = true;
      return;
    }
    buf_.resize(want);
    const size_t n = read_full(src_, carve::pos_at(offset_, old), std::span<uint8_t>(buf_).subspan(old));
    buf_.resize(old + n);
    if (old + n < want) ended_ = true;  // the source ended
  }

  const ByteSource& src_;
  uint64_t offset_;
  uint64_t cap_;
  Bytes buf_;
  bool ended_ = false;
};

}  // namespace

CarveAnswer size_gif(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    if (max_size == 0) return std::nullopt;
    GrowingBytes b(src, offset, carve::buffer_for(src, offset, std::min(max_size, limits::kMaxCarveGifBytes)));
    if (!b.at(12)) return std::nullopt;
    const auto cut = [&]() -> CarveAnswer { return CarveHit{"gif", b.all(), Confidence::Low}; };
    const auto table = [](uint8_t flags) -> uint64_t { return (flags & 0x80) ? 3ull << ((flags & 7) + 1) : 0; };

    // A chain of sub-blocks from p; answers the position after its 0 length,
    // or nothing when the chain runs past the bytes held.
    const auto skip_sub_blocks = [&](uint64_t p) -> std::optional<uint64_t> {
      for (;;) {
        if (!b.at(p)) return std::nullopt;
        const uint8_t k = b[p];
        p += uint64_t{k} + 1;
        if (k == 0) return p;
      }
    };

    uint64_t p = 13 + table(b[10]);
    for (;;) {
      if (!b.at(p)) return cut();
      std::optional<uint64_t> next;
      switch (b[p]) {
        case 0x21:  // extension: introducer, label, sub-blocks
          next = skip_sub_blocks(p + 2);
          break;
        case 0x2C:  // image: 10-byte descriptor, local colour table, code size, sub-blocks
          if (!b.at(p + 9)) return cut();
          next = skip_sub_blocks(p + 10 + table(b[p + 9]) + 1);
          break;
        case 0x3B:
          return CarveHit{"gif", p + 1, Confidence::High};
        default:
          return std::nullopt;
      }
      if (!next) return std::nullopt;
      p = *next;
    }
  });
}

}  // namespace zelto
