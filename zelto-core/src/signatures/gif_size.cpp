// GIF: a walk over the blocks (extensions and images, each followed by a chain
// of length-prefixed sub-blocks) to the trailer byte 3B. Each image's
// LZW-coded data is decoded as far as counting its pixels: it must give
// exactly the pixels its descriptor frames, or the bytes are not its own.
// A file whose walk breaks after whole images is given up to them, at low.

#include <array>

#include "formats/carve_notes.hpp"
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
  // The held bytes from p on (at(p) answered true).
  const uint8_t* from(uint64_t p) const { return buf_.data() + p; }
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

// Counts the pixels an image's LZW codes give, fed its data sub-block by
// sub-block. Codes are read least significant bit first; each code stands
// for a string one longer than the one before it was added. A code past the
// next free one is no code of this image.
class LzwCount {
 public:
  explicit LzwCount(unsigned min_bits, uint64_t pixels) : min_(min_bits), want_(pixels) { reset(); }

  // False once the data can no longer be this image's.
  bool feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n && state_ == State::Going; ++i) {
      acc_ |= uint32_t{p[i]} << held_;
      held_ += 8;
      while (held_ >= width_ && state_ == State::Going) {
        const unsigned code = acc_ & ((1u << width_) - 1);
        acc_ >>= width_;
        held_ -= width_;
        take(code);
      }
    }
    return state_ != State::Bad;
  }
  // Whether the codes gave exactly the image's pixels.
  bool whole() const { return state_ == State::Done || (state_ == State::Going && got_ == want_); }

 private:
  enum class State : uint8_t { Going, Done, Bad };
  void reset() {
    next_ = (1u << min_) + 2;
    width_ = min_ + 1;
    prev_ = -1;
  }
  void take(unsigned code) {
    const unsigned clear = 1u << min_;
    if (code == clear) return reset();
    if (code == clear + 1) {
      state_ = got_ == want_ ? State::Done : State::Bad;
      return;
    }
    uint64_t length = 0;
    if (prev_ < 0) {
      if (code >= clear) return fail();
      length = 1;
    } else {
      if (code > next_ || (code == next_ && next_ >= kCodes)) return fail();
      const uint64_t before = length_of(static_cast<unsigned>(prev_));
      length = code == next_ ? before + 1 : length_of(code);
      if (next_ < kCodes) {
        len_[next_] = static_cast<uint16_t>(std::min<uint64_t>(before + 1, 0xFFFF));
        ++next_;
        if (next_ == (1u << width_) && width_ < 12) ++width_;
      }
    }
    got_ += length;
    if (got_ > want_) return fail();
    if (got_ == want_) state_ = State::Done;  // what follows can only be the end code
    prev_ = static_cast<int>(code);
  }
  void fail() { state_ = State::Bad; }
  uint64_t length_of(unsigned code) const { return code < (1u << min_) ? 1 : len_[code]; }

  static constexpr unsigned kCodes = 4096;
  unsigned min_;
  uint64_t want_;
  uint64_t got_ = 0;
  unsigned next_ = 0, width_ = 0;
  int prev_ = -1;
  uint32_t acc_ = 0;
  unsigned held_ = 0;
  State state_ = State::Going;
  std::array<uint16_t, kCodes> len_{};
};

}  // namespace

CarveAnswer size_gif(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    if (max_size == 0) return std::nullopt;
    GrowingBytes b(src, offset, carve::buffer_for(src, offset, std::min(max_size, limits::kMaxCarveGifBytes)));
    if (!b.at(12)) return std::nullopt;
    const auto cut = [&]() -> CarveAnswer { return CarveHit{"gif", b.all(), Confidence::Low}; };
    const auto table = [](uint8_t flags) -> uint64_t { return (flags & 0x80) ? 3ull << ((flags & 7) + 1) : 0; };

    // A chain of sub-blocks from p, each handed to `data`; answers the
    // position after its 0 length, or nothing when the chain runs past the
    // bytes held.
    const auto sub_blocks = [&](uint64_t p, auto&& data) -> std::optional<uint64_t> {
      for (;;) {
        if (!b.at(p)) return std::nullopt;
        const uint8_t k = b[p];
        if (k == 0) return p + 1;
        if (!b.at(p + k)) return std::nullopt;
        data(b.from(p + 1), k);
        p += uint64_t{k} + 1;
      }
    };

    // Where the last whole image's block ended; every image before it gave
    // exactly its pixels.
    uint64_t whole_to = 0;
    // The walk broke at p: the file is given up to its whole images.
    const auto broken = [&]() -> CarveAnswer {
      if (whole_to == 0) return std::nullopt;
      return CarveHit{"gif", whole_to, Confidence::Low, carve_note::kPartsBroken};
    };
    uint64_t p = 13 + table(b[10]);
    for (;;) {
      if (!b.at(p)) return cut();
      std::optional<uint64_t> next;
      switch (b[p]) {
        case 0x21:  // extension: introducer, label, sub-blocks
          next = sub_blocks(p + 2, [](const uint8_t*, size_t) {});
          break;
        case 0x2C: {  // image: 10-byte descriptor, local colour table, code size, sub-blocks
          if (!b.at(p + 9)) return cut();
          const uint64_t pixels = (b[p + 5] | uint64_t{b[p + 6]} << 8) * (b[p + 7] | uint64_t{b[p + 8]} << 8);
          const uint64_t code_at = p + 10 + table(b[p + 9]);
          if (!b.at(code_at)) return cut();
          const unsigned min_bits = b[code_at];
          if (min_bits < 1 || min_bits > 11) return broken();
          LzwCount lzw(min_bits, pixels);
          bool fits = true;
          next = sub_blocks(code_at + 1, [&](const uint8_t* d, size_t n) { fits = fits && lzw.feed(d, n); });
          if (next && !(fits && lzw.whole())) return broken();
          if (next) whole_to = *next;
          break;
        }
        case 0x3B:
          return CarveHit{"gif", p + 1, Confidence::High};
        default:
          return broken();
      }
      if (!next) return broken();
      p = *next;
    }
  });
}

}  // namespace zelto
