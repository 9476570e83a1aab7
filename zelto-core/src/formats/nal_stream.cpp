#include "formats/nal_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/carve_read.hpp"
#include "limits.hpp"
#include "mp4rebuild/nal.hpp"
#include "mp4rebuild/rebuild.hpp"

namespace zelto {
namespace nal_stream_detail {

constexpr uint64_t kMaxUnit = 16ull << 20;
constexpr uint64_t kMinPlausible = 1ull << 20;
constexpr uint64_t kWindow = 4ull << 20;
constexpr size_t kPeek = 4 + kNalHeadBytes;

bool shape(VideoKind kind, uint8_t b0, uint8_t b1) {
  return kind == VideoKind::H264 ? avc_header_shape(b0) : hevc_header_shape(b0, b1);
}

// A slice that begins a picture: H.264 first_mb_in_slice 0, H.265
// first_slice_segment_in_pic_flag.
bool picture_start(VideoKind kind, ByteSpan unit) {
  if (kind == VideoKind::H264) {
    const unsigned t = unit[0] & 0x1F;
    return unit.size() > 1 && (t == 1 || t == 5) && (unit[1] & 0x80);
  }
  const unsigned t = (unit[0] >> 1) & 0x3F;
  return unit.size() > 2 && (t <= 9 || (t >= 16 && t <= 21)) && (unit[2] & 0x80);
}

class StreamWalk {
 public:
  StreamWalk(const ByteSource& src, VideoKind kind, uint64_t limit) : src_(src), kind_(kind), limit_(limit) {}

  // The unit whose length prefix is at pos, from the bytes `peek` (the
  // prefix and up to 48 bytes of the unit): its length when acceptable.
  std::optional<uint64_t> unit_at(uint64_t pos, ByteSpan peek) const {
    if (peek.size() < 6) return std::nullopt;
    const uint64_t len = be32(peek, 0);
    if (len < 1 || len > kMaxUnit || pos + 4 > limit_ || len > limit_ - pos - 4) return std::nullopt;
    if (!shape(kind_, peek[4], peek[5])) return std::nullopt;
    if (accepted_ >= 3 && len > plausible()) return std::nullopt;
    const ByteSpan head = peek.subspan(4, std::min<size_t>(peek.size() - 4, std::min<uint64_t>(len, kNalHeadBytes)));
    if (!nal_is_plausible(kind_ == VideoKind::H265, head, len, nullptr, 0)) return std::nullopt;
    return len;
  }

  // The same, reading through a window of the source: the units of a
  // stream lie one after the other, so one read serves many of them.
  std::optional<uint64_t> unit_at(uint64_t pos) {
    if (pos < window_pos_ || pos - window_pos_ + kPeek > window_.size()) {
      if (pos >= limit_) return std::nullopt;
      window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, limit_ - pos)));
      window_.resize(read_full(src_, pos, window_));
      window_pos_ = pos;
    }
    const uint64_t at = pos - window_pos_;
    if (at >= window_.size()) return std::nullopt;
    return unit_at(pos, ByteSpan(window_).subspan(at, std::min<size_t>(kPeek, window_.size() - at)));
  }

  // The next place the units go on after a stretch of other data at w, or
  // nothing when they do not within the gap limit.
  std::optional<uint64_t> resume(uint64_t w) {
    const uint64_t from = w + 1;
    if (from >= limit_) return std::nullopt;
    const uint64_t span = std::min(limits::kNalStreamGapBytes, limit_ - from);
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(span + kPeek, limit_ - from)));
    buf_.resize(read_full(src_, from, buf_));
    const ByteSpan buf(buf_);
    // Two units in a row, or a picture's lone unit soon after the stretch
    // and no longer than the stream's pictures.
    auto resumes_at = [&](uint64_t i) {
      if (i + 6 > buf.size()) return false;
      const uint64_t q = from + i;
      const ByteSpan peek = buf.subspan(i, std::min<size_t>(kPeek, buf.size() - i));
      auto len = unit_at(q, peek);
      if (!len) return false;
      const uint64_t next = q + 4 + *len;
      if (next + 6 <= limit_ && unit_at(next)) return true;
      return i < limits::kNalStreamLoneGapBytes && *len <= 2 * max_len_ && picture_start(kind_, peek.subspan(4));
    };
    for (uint64_t i = 0; i < span && i + 6 <= buf.size(); ++i) {
      // Another file's header in the stretch: the stream stopped before it.
      if ((from + i) % 512 == 0 && starts_known_file(buf.subspan(i, std::min<size_t>(32, buf.size() - i))))
        return std::nullopt;
      if (!resumes_at(i)) continue;
      // Zero bytes at the end of the stretch, in front of a real unit's
      // length, read as a longer length a few bytes earlier: a candidate
      // that overlaps a later one's length gives way to it.
      for (uint64_t k = 1; k <= 4 && i + k < span;)
        if (resumes_at(i + k)) {
          i += k;
          k = 1;
        } else {
          ++k;
        }
      return from + i;
    }
    return std::nullopt;
  }

  uint64_t run(uint64_t payload_start) {
    uint64_t w = payload_start, end = payload_start;
    while (w + 6 <= limit_) {
      auto len = unit_at(w);
      if (len) {
        max_len_ = std::max(max_len_, *len);
        ++accepted_;
        w += 4 + *len;
        end = w;
        continue;
      }
      if (accepted_ == 0) break;
      auto next = resume(w);
      if (!next) break;
      w = *next;
    }
    return end;
  }

 private:
  uint64_t plausible() const { return std::max(6 * max_len_, kMinPlausible); }

  const ByteSource& src_;
  VideoKind kind_;
  uint64_t limit_;
  uint64_t max_len_ = 0;
  uint64_t accepted_ = 0;
  Bytes buf_;
  Bytes window_;
  uint64_t window_pos_ = 0;
};

// The first sector start in [from, to) where another file begins.
std::optional<uint64_t> first_file_header(const ByteSource& src, uint64_t from, uint64_t to) {
  uint64_t s = (from + 511) / 512 * 512;
  Bytes block;
  while (s < to) {
    const uint64_t n = std::min<uint64_t>(kWindow, to - s);
    block.resize(static_cast<size_t>(n + 32));
    block.resize(read_full(src, s, block));
    if (block.empty()) return std::nullopt;
    for (uint64_t i = 0; i < n && i < block.size(); i += 512)
      if (starts_known_file(ByteSpan(block).subspan(i, std::min<size_t>(32, block.size() - i)))) return s + i;
    s += n;
  }
  return std::nullopt;
}

}  // namespace nal_stream_detail

bool starts_known_file(ByteSpan h) {
  using carve::has;
  if (h.size() < 16) return false;
  if (has(h, 4, "ftyp")) {
    const uint32_t box = be32(h, 0);
    return box >= 16 && box <= 4096;
  }
  if (has(h, 0, "\xFF\xD8\xFF")) {
    // A JFIF or Exif application segment, or tables, first.
    return (h[3] == 0xE0 && has(h, 6, std::string_view("JFIF\0", 5))) || (h[3] == 0xE1 && has(h, 6, "Exif")) ||
           (h[3] == 0xDB && h[4] == 0x00 && (h[5] == 0x43 || h[5] == 0x84));
  }
  static constexpr std::array<std::string_view, 11> kMagics = {
      std::string_view("\x89PNG\r\n\x1A\n", 8), "GIF87a", "GIF89a", "%PDF-1.", std::string_view("PK\x03\x04\x14\x00", 6),
      std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), std::string_view("7z\xBC\xAF\x27\x1C", 6),
      std::string_view("SQLite format 3\0", 16), std::string_view("\x1A\x45\xDF\xA3", 4),
      std::string_view("OggS\0\x02", 6), std::string_view("PK\x03\x04\x0A\x00", 6)};
  for (auto m : kMagics)
    if (has(h, 0, m)) return true;
  if (has(h, 0, "RIFF")) return has(h, 8, "WAVE") || has(h, 8, "AVI ") || has(h, 8, "WEBP");
  return false;
}

std::optional<uint64_t> nal_stream_end(const ByteSource& src, uint64_t payload_start, uint64_t limit) {
  using namespace nal_stream_detail;
  if (payload_start >= limit) return std::nullopt;
  const uint64_t a = count_leading_units(src, payload_start, VideoKind::H264);
  const uint64_t h = count_leading_units(src, payload_start, VideoKind::H265);
  if (a == 0 && h == 0) return std::nullopt;
  StreamWalk walk(src, h > a ? VideoKind::H265 : VideoKind::H264, limit);
  uint64_t end = walk.run(payload_start);
  if (end == payload_start) return std::nullopt;
  if (auto other = first_file_header(src, payload_start, end)) end = *other;
  return end;
}

}  // namespace zelto
