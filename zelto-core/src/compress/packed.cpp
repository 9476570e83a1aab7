#include "compress/packed.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "compress/lzo.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

// A frame whose window is larger than the largest piece cannot be a piece's
// frame; refusing it keeps the decoder's own buffers bounded too.
static_assert(std::has_single_bit(limits::kMaxPackedPiece));
constexpr int kZstdWindowLogMax = std::bit_width(limits::kMaxPackedPiece) - 1;

// Decoded bytes that are not kept (in front of a window, or past the piece
// when a stream is decoded to its end) pass through a buffer of this size.
constexpr size_t kScratch = 64u << 10;

// Where a decoder's output goes: positions below `skip` and at or past
// skip + keep.size() are produced into scratch and dropped; the rest lands in
// `keep`. Without `to_end` decoding stops once `keep` is full.
class Sink {
 public:
  Sink(uint64_t skip, std::span<uint8_t> keep, bool to_end) : skip_(skip), keep_(keep), to_end_(to_end) {}

  // The next area to decode into; empty once nothing more is wanted.
  std::span<uint8_t> next() {
    if (total_ < skip_) return scratch(skip_ - total_);
    const uint64_t k = total_ - skip_;
    if (k < keep_.size()) return keep_.subspan(static_cast<size_t>(k));
    if (!to_end_) return {};
    return scratch(kScratch);
  }
  void produced(size_t n) { total_ += n; }
  // How many bytes of `keep` hold decoded data.
  size_t kept() const {
    return total_ > skip_ ? static_cast<size_t>(std::min<uint64_t>(total_ - skip_, keep_.size())) : 0;
  }
  // Whether the stream has inflated past anything a piece may hold.
  bool too_long() const { return total_ > limits::kMaxPackedPiece; }

 private:
  std::span<uint8_t> scratch(uint64_t n) {
    if (scratch_.empty()) scratch_.resize(kScratch);
    return std::span<uint8_t>(scratch_).first(static_cast<size_t>(std::min<uint64_t>(n, kScratch)));
  }

  uint64_t skip_;
  std::span<uint8_t> keep_;
  bool to_end_;
  uint64_t total_ = 0;
  Bytes scratch_;
};

// Where a whole stream of unknown true length goes: the output grows as bytes
// come, never past one byte more than the largest piece, so a stream that is
// longer than any piece shows as too long instead of filling memory.
class GrowSink {
 public:
  explicit GrowSink(uint64_t expected) { out_.reserve(static_cast<size_t>(std::min(expected, limits::kMaxPackedPiece))); }
  std::span<uint8_t> next() {
    const uint64_t room = limits::kMaxPackedPiece + 1 - total_;
    if (room == 0) return {};
    out_.resize(static_cast<size_t>(total_ + std::min<uint64_t>(room, kScratch)));
    return std::span<uint8_t>(out_).subspan(static_cast<size_t>(total_));
  }
  void produced(size_t n) { total_ += n; }
  bool too_long() const { return total_ > limits::kMaxPackedPiece; }
  Bytes take() {
    out_.resize(static_cast<size_t>(total_));
    return std::move(out_);
  }

 private:
  Bytes out_;
  uint64_t total_ = 0;
};

// Both library decoders answer false for damaged, truncated or overlong data.
// With cut input, running out of it ends the stream where it stops.
template <class S>
bool run_zlib(ByteSpan in, S& sink, StoredBytes kind) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  size_t fed = 0;
  for (;;) {
    const std::span<uint8_t> area = sink.next();
    if (area.empty()) return true;
    if (zs.avail_in == 0 && fed < in.size()) {
      const size_t n = std::min<size_t>(in.size() - fed, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(in.data() + fed);
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = area.data();
    zs.avail_out = static_cast<uInt>(area.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    sink.produced(area.size() - zs.avail_out);
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR with room to write means the input ran out mid-stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size()) return kind == StoredBytes::Cut;
    if (rc != Z_OK || sink.too_long()) return false;
  }
}

template <class S>
bool run_zstd(ByteSpan in, S& sink, StoredBytes kind) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw std::bad_alloc();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) return false;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    const std::span<uint8_t> area = sink.next();
    if (area.empty()) return true;
    ZSTD_outBuffer ob{area.data(), area.size(), 0};
    const size_t consumed = ib.pos;
    const size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &ib);
    if (ZSTD_isError(rc)) return false;
    sink.produced(ob.pos);
    if (rc == 0) return true;  // the frame is complete
    // Neither input taken nor output given: the frame was cut short.
    if (ob.pos == 0 && ib.pos == consumed) return kind == StoredBytes::Cut && ib.pos == ib.size;
    if (sink.too_long()) return false;
  }
}

// Decodes positions [skip, skip + keep.size()) of the piece into keep and
// answers how many of them the data holds; the rest of keep is zeroed.
size_t decode(Codec codec, ByteSpan stored, uint64_t skip, std::span<uint8_t> keep, bool to_end,
              StoredBytes kind = StoredBytes::Whole) {
  switch (codec) {
    case Codec::Zlib:
    case Codec::Zstd: {
      Sink sink(skip, keep, to_end);
      const bool ok = codec == Codec::Zlib ? run_zlib(stored, sink, kind) : run_zstd(stored, sink, kind);
      if (!ok) break;
      // A decoder may use the unfilled end of its output area as workspace.
      const size_t n = sink.kept();
      std::fill(keep.begin() + static_cast<std::ptrdiff_t>(n), keep.end(), uint8_t{0});
      return n;
    }
    case Codec::Lzo: {
      // The container stops by itself once the asked length exists.
      const auto out = btrfs_lzo_decode(stored, skip + keep.size(), kind == StoredBytes::Cut);
      if (!out) break;
      if (out->size() <= skip) {
        std::fill(keep.begin(), keep.end(), uint8_t{0});
        return 0;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out->size() - skip, keep.size()));
      if (n > 0) std::memcpy(keep.data(), out->data() + skip, n);
      std::fill(keep.begin() + static_cast<std::ptrdiff_t>(n), keep.end(), uint8_t{0});
      return n;
    }
  }
  throw unreadable_piece(codec);
}

}  // namespace

std::string codec_name(Codec codec) {
  const auto code = static_cast<size_t>(codec);
  const auto& names = EnumNames<Codec>::names;
  return code < names.size() ? std::string(names[code]) : std::to_string(code);
}

CoreError unreadable_piece(Codec codec) {
  return CoreError::invalid_data("extensão comprimida ilegível (" + codec_name(codec) + ")");
}

Bytes inflate_packed(Codec codec, ByteSpan stored, uint64_t ram_len) {
  if (ram_len > limits::kMaxPackedPiece) throw unreadable_piece(codec);
  Bytes out(static_cast<size_t>(ram_len));
  decode(codec, stored, 0, out, true);
  return out;
}

std::optional<Bytes> inflate_packed_stream(Codec codec, ByteSpan stored, uint64_t expected) {
  // A recorded length past any piece is damage, but the stream may still be
  // sound: it is decoded with the cap as its length instead.
  expected = std::min(expected, limits::kMaxPackedPiece);
  if (codec == Codec::Lzo) return btrfs_lzo_decode(stored, expected);
  GrowSink sink(expected);
  const bool ok = codec == Codec::Zlib ? run_zlib(stored, sink, StoredBytes::Whole)
                                       : run_zstd(stored, sink, StoredBytes::Whole);
  if (!ok || sink.too_long()) return std::nullopt;
  return sink.take();
}

Bytes inflate_packed_prefix(Codec codec, ByteSpan stored, uint64_t max_out) {
  if (max_out > limits::kMaxPackedPiece) throw unreadable_piece(codec);
  Bytes out(static_cast<size_t>(max_out));
  out.resize(decode(codec, stored, 0, out, false));
  return out;
}

Bytes inflate_packed_window(Codec codec, ByteSpan stored, uint64_t ram_len, uint64_t skip, uint64_t len,
                            StoredBytes kind) {
  // Checked before the length sizes anything.
  if (ram_len > limits::kMaxPackedPiece || skip > ram_len || len > ram_len - skip) throw unreadable_piece(codec);
  Bytes out(static_cast<size_t>(len));
  inflate_packed_into(codec, stored, ram_len, skip, out, kind);
  return out;
}

void inflate_packed_into(Codec codec, ByteSpan stored, uint64_t ram_len, uint64_t skip, std::span<uint8_t> out,
                         StoredBytes kind) {
  if (ram_len > limits::kMaxPackedPiece || skip > ram_len || out.size() > ram_len - skip) throw unreadable_piece(codec);
  decode(codec, stored, skip, out, false, kind);
}

}  // namespace zelto
