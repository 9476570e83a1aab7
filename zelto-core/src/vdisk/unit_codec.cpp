#include "vdisk/unit_codec.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "error/core_error.hpp"
#include "limits.hpp"

namespace zelto {

namespace {

// A unit is at most a few MiB (QCOW2 clusters up to 2 MiB, VMDK grains up to
// 1 MiB); a frame asking for a larger window is not a unit's frame, and
// refusing it keeps the decoder's own buffers bounded.
constexpr int kZstdWindowLogMax = std::bit_width(limits::kMaxPackedPiece) - 1;

const char* bzip2_text(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "dados bzip2 inválidos";
    case BZ_DATA_ERROR_MAGIC: return "assinatura bzip2 ausente";
    case BZ_UNEXPECTED_EOF: return "fluxo bzip2 truncado";
    default: return "erro bzip2";
  }
}

// One bzip2 stream into `out`; answers the bytes made. bzip2 keeps no state
// worth reusing between streams, so each unit sets up its own.
size_t bunzip(ByteSpan in, std::span<uint8_t> out, const std::string& what) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) throw std::bad_alloc();
  b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  b.avail_in = static_cast<unsigned>(std::min<size_t>(in.size(), UINT_MAX));
  b.next_out = reinterpret_cast<char*>(out.data());
  b.avail_out = static_cast<unsigned>(std::min<size_t>(out.size(), UINT_MAX));
  int rc = BZ_OK;
  while (true) {
    rc = BZ2_bzDecompress(&b);
    if (rc == BZ_STREAM_END || (rc == BZ_OK && b.avail_out == 0)) break;
    if (rc != BZ_OK) break;
    if (b.avail_in == 0) {
      rc = BZ_UNEXPECTED_EOF;  // the input ran out before the stream's end
      break;
    }
  }
  const size_t made = out.size() - b.avail_out;
  BZ2_bzDecompressEnd(&b);
  if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
  if (rc != BZ_OK && rc != BZ_STREAM_END) throw CoreError::invalid_data(what + ": " + bzip2_text(rc));
  return made;
}

}  // namespace

struct UnitDecoder::State {
  z_stream z{};
  bool z_ready = false;
  ZSTD_DCtx* zstd = nullptr;
  ~State() {
    if (z_ready) inflateEnd(&z);
    if (zstd) ZSTD_freeDCtx(zstd);
  }
};

UnitDecoder::UnitDecoder(UnitCodec codec, std::string what)
    : codec_(codec), what_(std::move(what)), state_(std::make_unique<State>()) {
  if (codec_ == UnitCodec::Bzip2) return;
  if (codec_ == UnitCodec::Zstd) {
    state_->zstd = ZSTD_createDCtx();
    if (!state_->zstd) throw std::bad_alloc();
    ZSTD_DCtx_setParameter(state_->zstd, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  } else {
    const int bits = codec_ == UnitCodec::Zlib ? 15 : -15;
    if (inflateInit2(&state_->z, bits) != Z_OK) throw std::bad_alloc();
    state_->z_ready = true;
  }
}

UnitDecoder::~UnitDecoder() = default;

void UnitDecoder::decode(ByteSpan in, std::span<uint8_t> out) {
  size_t made = 0;
  if (codec_ == UnitCodec::Bzip2) {
    made = bunzip(in, out, what_);
  } else if (codec_ == UnitCodec::Zstd) {
    ZSTD_DCtx* d = state_->zstd;
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (true) {
      const size_t before_in = ib.pos, before_out = ob.pos;
      const size_t rc = ZSTD_decompressStream(d, &ob, &ib);
      if (ZSTD_isError(rc)) throw CoreError::invalid_data(what_ + ": " + ZSTD_getErrorName(rc));
      if (rc == 0) break;  // the frame ended
      if (ob.pos == ob.size) {
        // The unit is full: let the frame end (its checksum is checked
        // there) if it ends within a few more bytes; longer frames are cut.
        uint8_t spare[64];
        ZSTD_outBuffer more{spare, sizeof spare, 0};
        const size_t end = ZSTD_decompressStream(d, &more, &ib);
        if (ZSTD_isError(end)) throw CoreError::invalid_data(what_ + ": " + ZSTD_getErrorName(end));
        break;
      }
      if (ib.pos == ib.size && ob.pos == before_out && ib.pos == before_in)
        throw CoreError::invalid_data(what_ + ": " + ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
    made = ob.pos;
  } else {
    z_stream& z = state_->z;
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (true) {
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      if (z.avail_out == 0) {
        // The unit is full: a stream that ends right here still has its
        // checksum checked; bytes past the unit are dropped unread.
        uint8_t spare[64];
        z.next_out = spare;
        z.avail_out = sizeof spare;
        const int end = inflate(&z, Z_NO_FLUSH);
        if (end == Z_DATA_ERROR) throw CoreError::invalid_data(what_ + ": " + (z.msg ? z.msg : zError(end)));
        if (end == Z_MEM_ERROR) throw std::bad_alloc();
        return;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      // Z_BUF_ERROR here: the input ran out before the stream's end.
      throw CoreError::invalid_data(what_ + ": " + (z.msg ? z.msg : zError(rc)));
    }
    made = out.size() - z.avail_out;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(made), out.end(), uint8_t{0});
}

}  // namespace zelto
