// JPEG. Every marker segment up to the start of scan must lie in the first
// 64 KiB; after it, the entropy-coded data runs until FF D9 (the encoder
// stuffs a 00 after every FF of the data, so FF D9 there is the end).
//
// A picture of one sequential scan is decoded by the carving check, which
// finds where it really stops; its first FF D9 is only the bytes to read.
// Any other picture (progressive, arithmetic-coded, lossless, or sequential
// in several scans) is checked here, as far as the probe reads: the
// entropy-coded data may hold stuffed bytes and restart markers in order,
// and each scan must be followed by tables, another scan or the end of
// image. A piece of such a picture followed by another file stops at that
// file's first bytes, instead of running on to some later end marker and
// taking the other file in.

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
  // A baseline or extended sequential frame whose first scan holds all its
  // components: the one kind the carving check decodes.
  bool one_sequential_scan = false;
  uint16_t restart_interval = 0;  // from DRI before the first scan
};

Walk walk_markers(ByteSpan b) {
  bool frame = false;
  uint8_t frame_marker = 0;
  size_t frame_components = 0;  // 0: not told
  uint16_t restart_interval = 0;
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
      // The segment lies before q, and q + 4 <= b.size() once the walk goes on.
      const bool whole = q + 4 <= b.size();
      if (start_of_frame(m)) {
        frame = true;
        frame_marker = m;
        frame_components = whole && length >= 8 ? b[p + 9] : 0;
      }
      if (m == 0xDD && whole && length >= 4) restart_interval = be16(b, p + 4);
      if (m == 0xDA) {
        if (!frame) return {};
        const size_t scan_components = whole && length >= 3 ? b[p + 4] : 0;
        Walk w{q, std::nullopt};
        w.one_sequential_scan = (frame_marker == 0xC0 || frame_marker == 0xC1) && frame_components != 0 &&
                                scan_components == frame_components;
        w.restart_interval = restart_interval;
        return w;
      }
    }
    if (q + 4 > b.size()) return {};
    p = q;
  }
}

// The source's bytes from a probe offset on, through 1 MiB reads (one read
// each, a short answer used as it is), for a walk that only moves forward.
class ForwardReader {
 public:
  ForwardReader(const ByteSource& src, uint64_t offset)
      : src_(src), offset_(offset), buf_(carve::buffer_for(src, offset, kScanRead)) {}
  // The byte at `rel`, or -1 past the source's end.
  int at(uint64_t rel) {
    if (!holds(rel) && !fill(rel)) return -1;
    return buf_[static_cast<size_t>(rel - start_)];
  }
  // The first FF at or after `rel` and before `end`; `end`, or where the
  // source ends before it, when none.
  uint64_t next_ff(uint64_t rel, uint64_t end) {
    while (rel < end) {
      if (!holds(rel) && !fill(rel)) return rel;
      const size_t from = static_cast<size_t>(rel - start_);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(held_ - from, end - rel));
      if (const void* ff = std::memchr(buf_.data() + from, 0xFF, n))
        return start_ + static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - buf_.data());
      rel += n;
    }
    return end;
  }

 private:
  bool holds(uint64_t rel) const { return rel >= start_ && rel - start_ < held_; }
  bool fill(uint64_t rel) {
    start_ = rel;
    held_ = buf_.empty() ? 0 : src_.read_at(carve::pos_at(offset_, rel), buf_);
    return held_ > 0;
  }
  const ByteSource& src_;
  uint64_t offset_;
  Bytes buf_;
  uint64_t start_ = 0;
  size_t held_ = 0;
};

// Markers that may stand between two scans of a picture, with a length:
// tables (DHT, DAC, DQT, DRI), a line count (DNL), comments and application
// data, and the next scan.
bool between_scans(uint8_t m) {
  return m == 0xC4 || m == 0xCC || m == 0xDB || m == 0xDD || m == 0xDC || m == 0xFE || (m >= 0xE0 && m <= 0xEF) ||
         m == 0xDA;
}

// The scans of a picture the carving check does not decode, from the first
// scan's data on: high at the end of image; low where the data stops being
// this picture's (a marker no scan may hold, a restart out of order, a
// segment that does not fit), with the size up to there; low with at most
// 4 MiB when neither comes within the limit.
CarveAnswer walk_scans(const ByteSource& src, uint64_t offset, uint64_t scan_start, uint64_t limit,
                       uint16_t restart_interval) {
  ForwardReader r(src, offset);
  const auto unended = [](uint64_t rel) { return CarveHit{"jpg", std::min(rel, kMaxUnendedSize), Confidence::Low}; };
  const auto stops_at = [](uint64_t rel) { return CarveHit{"jpg", rel, Confidence::Low}; };
  uint64_t p = scan_start;
  for (;;) {
    // Entropy-coded data: p is where it goes on.
    uint8_t next_restart = 0;
    uint8_t m = 0;
    for (;;) {
      p = r.next_ff(p, limit);
      if (p >= limit || r.at(p) < 0) return unended(p);
      const int b = r.at(p + 1);
      if (b < 0) return unended(p + 1);
      if (b == 0x00) {
        p += 2;
      } else if (b == 0xFF) {
        p += 1;  // fill bytes before a marker
      } else if (b >= 0xD0 && b <= 0xD7) {
        if (restart_interval == 0 || b != 0xD0 + next_restart) return stops_at(p);
        next_restart = static_cast<uint8_t>((next_restart + 1) & 7);
        p += 2;
      } else {
        m = static_cast<uint8_t>(b);
        break;
      }
    }
    // Segments between scans: p is at the FF of marker m.
    for (;;) {
      if (m == 0xD9) return CarveHit{"jpg", p + 2, Confidence::High};
      if (!between_scans(m)) return stops_at(p);
      const int hi = r.at(p + 2), lo = r.at(p + 3);
      if (hi < 0 || lo < 0) return unended(p + 2);
      const uint64_t length = static_cast<uint64_t>(hi) << 8 | static_cast<uint64_t>(lo);
      if (length < 2) return stops_at(p);
      if (m == 0xDD && length >= 4) {
        const int a = r.at(p + 4), c = r.at(p + 5);
        if (a < 0 || c < 0) return unended(p + 4);
        restart_interval = static_cast<uint16_t>(a << 8 | c);
      }
      const uint64_t end = p + 2 + length;
      if (end >= limit) return unended(std::min(end, limit));
      if (m == 0xDA) {
        p = end;
        break;
      }
      // The next marker, after any fill bytes.
      p = end;
      int b = r.at(p);
      if (b < 0) return unended(p);
      if (b != 0xFF) return stops_at(p);
      while ((b = r.at(p + 1)) == 0xFF) ++p;
      if (b < 0) return unended(p + 1);
      m = static_cast<uint8_t>(b);
    }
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
    if (!walk.one_sequential_scan && *walk.scan_start < limit)
      return walk_scans(src, offset, *walk.scan_start, limit, walk.restart_interval);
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
