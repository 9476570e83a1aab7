// Compressed streams carry no length of their own: gzip members, bzip2 files
// and compressed Flash files are sized by running the decompressor over them
// until their stream ends, keeping none of the output.

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr size_t kInputBlock = 64u << 10;
constexpr size_t kOutputBlock = 64u << 10;
// Compressed input read at most, whatever the caller accepts.
constexpr uint64_t kMaxCompressedInput = 2ull << 30;
constexpr size_t kGzipHeadBytes = 4096;

class Inflater {
 public:
  explicit Inflater(DeflateFraming framing) {
    ok_ = inflateInit2(&z_, framing == DeflateFraming::Raw ? -MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream z_{};

 private:
  bool ok_ = false;
};

class Bunzip {
 public:
  Bunzip() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~Bunzip() {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  Bunzip(const Bunzip&) = delete;
  Bunzip& operator=(const Bunzip&) = delete;
  bool ok() const { return ok_; }
  bz_stream s_{};

 private:
  bool ok_ = false;
};

}  // namespace

std::optional<uint64_t> bzip2_stream_length(const ByteSource& src, uint64_t start, uint64_t input_limit,
                                            uint64_t output_limit, uint64_t* stopped_at) {
  Bunzip bz;
  if (!bz.ok()) return std::nullopt;
  Bytes in(carve::buffer_for(src, start, kInputBlock));
  if (in.empty()) return std::nullopt;
  auto out = std::make_unique_for_overwrite<std::array<char, kOutputBlock>>();  // output is dropped
  uint64_t read = 0, consumed = 0, inflated = 0;
  const auto fail = [&]() -> std::optional<uint64_t> {
    if (stopped_at) *stopped_at = consumed;
    return std::nullopt;
  };
  for (;;) {
    const size_t n = src.read_at(carve::pos_at(start, read), in);
    if (n == 0) return fail();
    read += n;
    bz.s_.next_in = reinterpret_cast<char*>(in.data());
    bz.s_.avail_in = static_cast<unsigned>(n);
    // Until the block is consumed and the decompressor holds nothing more
    // (a full output buffer may leave output pending).
    for (;;) {
      const unsigned before_in = bz.s_.avail_in;
      bz.s_.next_out = out->data();
      bz.s_.avail_out = static_cast<unsigned>(out->size());
      const int rc = BZ2_bzDecompress(&bz.s_);
      const unsigned used = before_in - bz.s_.avail_in;
      consumed += used;
      inflated += out->size() - bz.s_.avail_out;
      if (rc == BZ_STREAM_END) return consumed;
      if (rc != BZ_OK || inflated > output_limit) return fail();
      if (used == 0 && bz.s_.avail_out == out->size()) {
        if (before_in > 0) return fail();  // stuck on data it cannot use
        break;
      }
      if (bz.s_.avail_in == 0 && bz.s_.avail_out > 0) break;
    }
    if (read > input_limit) return fail();
  }
}

std::optional<InflatedStream> inflate_stream_length(const ByteSource& src, uint64_t start, uint64_t input_limit,
                                                    DeflateFraming framing, uint64_t output_limit) {
  try {
    Inflater inf(framing);
    if (!inf.ok()) return std::nullopt;
    Bytes in(carve::buffer_for(src, start, kInputBlock));
    if (in.empty()) return std::nullopt;
    auto out = std::make_unique_for_overwrite<std::array<uint8_t, kOutputBlock>>();  // output is dropped
    InflatedStream got;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t read = 0;
    for (;;) {
      const size_t n = src.read_at(carve::pos_at(start, read), in);
      if (n == 0) return std::nullopt;
      read += n;
      inf.z_.next_in = in.data();
      inf.z_.avail_in = static_cast<uInt>(n);
      // Until the block is consumed and the inflater holds nothing more (a
      // full output buffer may leave output pending).
      for (;;) {
        const uInt before_in = inf.z_.avail_in;
        inf.z_.next_out = out->data();
        inf.z_.avail_out = static_cast<uInt>(out->size());
        const int rc = inflate(&inf.z_, Z_NO_FLUSH);
        const size_t produced = out->size() - inf.z_.avail_out;
        const uInt used = before_in - inf.z_.avail_in;
        got.compressed += used;
        got.inflated += produced;
        crc = crc32(crc, out->data(), static_cast<uInt>(produced));
        if (rc == Z_STREAM_END) {
          got.crc32 = static_cast<uint32_t>(crc);
          return got;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
        if (got.inflated > output_limit) return std::nullopt;
        if (used == 0 && produced == 0) {
          if (before_in > 0) return std::nullopt;  // stuck on data it cannot use
          break;
        }
        if (inf.z_.avail_in == 0 && inf.z_.avail_out > 0) break;
      }
      if (read > input_limit) return std::nullopt;
    }
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

CarveAnswer size_gzip(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, kGzipHeadBytes> buf{};
    const size_t n = read_full(src, offset, std::span<uint8_t>(buf).first(carve::buffer_for(src, offset, buf.size())));
    if (n < 4) return std::nullopt;
    const ByteSpan head(buf.data(), n);
    const uint8_t flags = head[3];
    uint64_t len = 10;
    if (flags & 0x04) {
      const auto extra = try_le16(head, 10);
      if (!extra) return std::nullopt;
      len += 2 + *extra;
    }
    // The stored name, then the comment: each ends with a zero byte that
    // must lie within the bytes read.
    for (uint8_t flag : {uint8_t{0x08}, uint8_t{0x10}}) {
      if (!(flags & flag)) continue;
      if (len >= n) return std::nullopt;
      const auto zero = std::find(head.begin() + static_cast<std::ptrdiff_t>(len), head.end(), 0);
      if (zero == head.end()) return std::nullopt;
      len = static_cast<uint64_t>(zero - head.begin()) + 1;
    }
    if (flags & 0x02) len += 2;
    const auto stream = inflate_stream_length(src, carve::pos_at(offset, len), std::min(max_size, kMaxCompressedInput),
                                              DeflateFraming::Raw);
    if (!stream) return std::nullopt;
    std::array<uint8_t, 8> trailer{};
    if (read_full(src, carve::pos_at(offset, len + stream->compressed), trailer) < trailer.size()) return std::nullopt;
    const bool checked = le32(trailer, 0) == stream->crc32 && le32(trailer, 4) == (stream->inflated & 0xFFFFFFFFu);
    // The trailer's CRC-32 and length cover every inflated byte: a stream
    // that does not match them was damaged or overwritten.
    if (!checked) return CarveHit{"gz", len + stream->compressed + 8, Confidence::Low, carve_note::kChecksumMismatch};
    return CarveHit{"gz", len + stream->compressed + 8, Confidence::High, {}, Embeds::Anything};
  });
}

namespace {

// A stream that failed after `stopped` bytes: cut, or written over. Its
// blocks begin with a 48-bit magic number at any bit position; every block
// before the one the decompressor failed in passed its own CRC before the
// next began, so the file is given up to the start of that block, at low.
CarveAnswer bzip2_whole_blocks(const ByteSource& src, uint64_t offset, uint64_t stopped) {
  constexpr uint64_t kBlockMagic = 0x314159265359ull;
  constexpr uint64_t kMask = (1ull << 48) - 1;
  // The last block start found, and the one before it, in bits.
  if (stopped > limits::kMaxCarveBzip2BlockSearch) return std::nullopt;
  std::optional<uint64_t> last, before;
  uint64_t bits = 0, word = 0;
  carve::BlockScanner scan(src, offset, stopped, 0);
  scan.run([&](ByteSpan data, uint64_t, size_t) {
    for (const uint8_t c : data) {
      for (int k = 7; k >= 0; --k) {
        word = ((word << 1) | ((c >> k) & 1)) & kMask;
        ++bits;
        // Only a magic whose bits the decompressor had read.
        if (bits >= 48 && word == kBlockMagic && bits <= stopped * 8) {
          before = last;
          last = bits - 48;
        }
      }
    }
    return false;
  });
  // The stream header's 4 bytes come before the first block.
  if (!last || !before || *last < 32) return std::nullopt;
  return CarveHit{"bz2", (*last + 7) / 8, Confidence::Low, carve_note::kPartsBroken};
}

}  // namespace

CarveAnswer size_bzip2(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    uint64_t stopped = 0;
    const auto length = bzip2_stream_length(src, offset, std::min(max_size, kMaxCompressedInput),
                                            limits::kMaxCarveInflatedBytes, &stopped);
    if (!length) return bzip2_whole_blocks(src, offset, stopped);
    return CarveHit{"bz2", *length, Confidence::High, {}, Embeds::Anything};
  });
}

namespace {

// Whether an uncompressed Flash file's tags, walked from behind its header
// (a bit-packed frame rectangle, the frame rate and count), end with the
// end tag exactly at the declared length.
bool swf_tags_fill(const ByteSource& src, uint64_t offset, uint64_t declared) {
  carve::WindowReader reader(src, offset);
  std::array<uint8_t, 1> rect{};
  if (reader.read(8, rect) < 1) return false;
  const uint64_t bits = 5 + 4 * uint64_t{static_cast<uint8_t>(rect[0] >> 3)};
  uint64_t at = 8 + (bits + 7) / 8 + 4;
  for (uint64_t n = 0; at + 2 <= declared && n < limits::kMaxCarveChunks; ++n) {
    std::array<uint8_t, 6> tag{};
    const size_t got = reader.read(at, tag);
    if (got < 2) return false;
    const uint16_t code_length = le16(tag, 0);
    uint64_t length = code_length & 0x3F, head = 2;
    if (length == 0x3F) {
      if (got < 6) return false;
      length = le32(tag, 2), head = 6;
    }
    at = carve::pos_at(at, head + length);
    if ((code_length >> 6) == 0) return at == declared;  // the end tag
  }
  return false;
}

}  // namespace

CarveAnswer size_swf(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 16> head{};
    if (read_full(src, offset, head) < 8) return std::nullopt;
    if (head[3] > 40) return std::nullopt;
    const uint64_t declared = le32(head, 4);
    if (head[0] == 'F') {
      if (declared < 22 || declared > max_size) return std::nullopt;
      if (!swf_tags_fill(src, offset, declared)) return CarveHit{"swf", declared, Confidence::Low, carve_note::kPartsBroken};
      return CarveHit{"swf", declared, Confidence::High};
    }
    const auto stream = inflate_stream_length(src, carve::pos_at(offset, 8), max_size, DeflateFraming::Zlib);
    if (!stream) return std::nullopt;
    // The zlib stream's own checksum covered every byte.
    if (stream->inflated + 8 == declared) return CarveHit{"swf", stream->compressed + 8, Confidence::High, {}, Embeds::Anything};
    return CarveHit{"swf", stream->compressed + 8, Confidence::Medium};
  });
}

}  // namespace zelto
