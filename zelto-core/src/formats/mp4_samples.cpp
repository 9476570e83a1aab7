// The sample tables of an MP4 or QuickTime index checked against the media
// data, track by track: for each chunk the table places, its samples one
// after the other, each read where it lies. What a sample must begin with
// (or, for H.264 and H.265, how its units must fill it) comes from the
// track's sample description. Only the few bytes each check needs are read,
// at a few thousand samples per track at most.

#include "formats/mp4_samples.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "formats/carve_read.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

// A track whose samples of a coding the check does not know add up to no
// more than this is a timecode or chapter track: it does not make the file
// unchecked.
constexpr uint64_t kSmallTrackBytes = 4096;

// The box of `type` among the children of `b` (their payloads), or nothing.
std::optional<ByteSpan> child(ByteSpan b, std::string_view type) {
  for (size_t p = 0; bin::fits(b.size(), p, 8);) {
    uint64_t size = be32(b, p);
    size_t head = 8;
    if (size == 1) {
      if (!bin::fits(b.size(), p, 16)) return std::nullopt;
      size = be64(b, p + 8);
      head = 16;
    } else if (size == 0) {
      size = b.size() - p;
    }
    if (size < head || size > b.size() - p) return std::nullopt;
    if (carve::has(b, p + 4, type)) return b.subspan(p + head, static_cast<size_t>(size) - head);
    p += static_cast<size_t>(size);
  }
  return std::nullopt;
}

std::optional<ByteSpan> path(ByteSpan b, std::initializer_list<std::string_view> types) {
  std::optional<ByteSpan> at = b;
  for (std::string_view t : types) {
    if (!at) return std::nullopt;
    at = child(*at, t);
  }
  return at;
}

enum class Coding : uint8_t { Unknown, H264, H265, Mpeg4Video, Aac, MpegAudio, Jpeg, Ac3 };

struct Track {
  Coding coding = Coding::Unknown;
  unsigned prefix = 4;  // bytes before each H.264/H.265 unit
};

// An MPEG-4 descriptor's length: up to four bytes of seven bits each.
std::optional<uint64_t> descriptor_length(ByteSpan b, size_t& p) {
  uint64_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= b.size()) return std::nullopt;
    const uint8_t c = b[p++];
    n = (n << 7) | (c & 0x7F);
    if (!(c & 0x80)) return n;
  }
  return std::nullopt;
}

// The object type an elementary-stream descriptor ("esds" payload) names:
// 0x40 AAC, 0x69 and 0x6B MPEG audio.
std::optional<uint8_t> esds_object_type(ByteSpan esds) {
  size_t p = 4;  // version and flags
  if (p >= esds.size() || esds[p++] != 0x03 || !descriptor_length(esds, p)) return std::nullopt;
  if (!bin::fits(esds.size(), p, 3)) return std::nullopt;
  const uint8_t flags = esds[p + 2];
  p += 3;
  if (flags & 0x80) p += 2;
  if (flags & 0x40) {
    if (p >= esds.size()) return std::nullopt;
    p += 1 + esds[p];
  }
  if (flags & 0x20) p += 2;
  if (p >= esds.size() || esds[p++] != 0x04 || !descriptor_length(esds, p) || p >= esds.size()) return std::nullopt;
  return esds[p];
}

// The coding of a track's one sample description ("stsd" payload).
Track track_coding(ByteSpan stsd) {
  Track t;
  if (stsd.size() < 16 || be32(stsd, 4) != 1) return t;
  const uint64_t entry = be32(stsd, 8);
  if (entry < 16 || entry > stsd.size() - 8) return t;
  const ByteSpan e = stsd.subspan(8, static_cast<size_t>(entry));
  const auto is = [&](std::string_view code) { return carve::has(e, 4, code); };
  const auto config_byte = [&](std::string_view box, size_t at) -> std::optional<uint8_t> {
    const std::optional<size_t> p = carve::find_bytes(e, box, 8);
    if (!p || !bin::fits(e.size(), *p + 4, at + 1)) return std::nullopt;
    return e[*p + 4 + at];
  };
  if (is("avc1") || is("avc3") || is("hvc1") || is("hev1")) {
    const bool hevc = is("hvc1") || is("hev1");
    // The configuration's byte that holds the unit length's size less one.
    const auto b = hevc ? config_byte("hvcC", 21) : config_byte("avcC", 4);
    if (!b || (*b & 3) == 2) return t;
    t.prefix = (*b & 3) + 1u;
    t.coding = hevc ? Coding::H265 : Coding::H264;
  } else if (is("mp4v")) {
    t.coding = Coding::Mpeg4Video;
  } else if (is("mp4a")) {
    const std::optional<size_t> p = carve::find_bytes(e, "esds", 8);
    if (!p || *p < 4) return t;
    const uint64_t size = be32(e, *p - 4);
    if (size < 8 || size > e.size() - (*p - 4)) return t;
    const auto type = esds_object_type(e.subspan(*p + 4, static_cast<size_t>(size) - 8));
    if (type == 0x40) t.coding = Coding::Aac;
    else if (type == 0x69 || type == 0x6B) t.coding = Coding::MpegAudio;
  } else if (is(".mp3")) {
    t.coding = Coding::MpegAudio;
  } else if (is("jpeg") || is("mjpa")) {
    t.coding = Coding::Jpeg;
  } else if (is("ac-3") || is("ec-3")) {
    t.coding = Coding::Ac3;
  }
  return t;
}

// Reads at positions counted from the file's start, straight from the
// source: a sample's check needs a few bytes at its start, its end or its
// units' heads.
struct SampleReader {
  const ByteSource& src;
  uint64_t offset;
  size_t read(uint64_t rel, std::span<uint8_t> out) const { return read_full(src, carve::pos_at(offset, rel), out); }
};

// Whether the `size` bytes at `at` (from the file's start) are a sample of
// the track's coding.
bool sample_holds(const SampleReader& reader, const Track& t, uint64_t at, uint64_t size) {
  std::array<uint8_t, 6> h{};
  switch (t.coding) {
    case Coding::H264:
    case Coding::H265: {
      // Units, each its length then its header, filling the sample exactly.
      const unsigned header = t.coding == Coding::H265 ? 2 : 1;
      const uint64_t end = at + size;
      for (uint64_t p = at; p < end;) {
        const size_t want = t.prefix + header;
        if (end - p < want || reader.read(p, std::span<uint8_t>(h).first(want)) < want) return false;
        uint64_t n = 0;
        for (unsigned i = 0; i < t.prefix; ++i) n = (n << 8) | h[i];
        if (n < header || n > end - p - t.prefix) return false;
        const uint8_t b0 = h[t.prefix];
        if (b0 & 0x80) return false;  // the forbidden bit
        if (t.coding == Coding::H264) {
          const unsigned type = b0 & 0x1F;
          if (type == 0 || type > 23) return false;
        } else if (((b0 >> 1) & 0x3F) >= 48 || (h[t.prefix + 1] & 7) == 0) {
          return false;
        }
        p += t.prefix + n;
      }
      return true;
    }
    case Coding::Mpeg4Video: {
      // A start code: a visual object sequence, a group, a plane or its
      // header, or a video object layer.
      if (size < 4 || reader.read(at, std::span<uint8_t>(h).first(4)) < 4) return false;
      if (h[0] != 0 || h[1] != 0 || h[2] != 1) return false;
      return h[3] <= 0x2F || h[3] == 0xB0 || h[3] == 0xB3 || h[3] == 0xB5 || h[3] == 0xB6;
    }
    case Coding::Aac: {
      // A raw frame opens with an element that is not its end and closes
      // with the end element (three 1 bits) and zero bits up to the byte.
      if (size < 1 || reader.read(at, std::span<uint8_t>(h).first(1)) < 1) return false;
      const uint8_t first = h[0];
      const size_t tail = size >= 2 ? 2 : 1;
      if (reader.read(at + size - tail, std::span<uint8_t>(h).first(tail)) < tail) return false;
      const unsigned last = h[tail - 1];
      const unsigned word = tail == 2 ? (unsigned{h[0]} << 8) | last : last;
      if (last == 0) return false;
      const unsigned zeros = static_cast<unsigned>(__builtin_ctz(last));
      if (((word >> zeros) & 7) != 7) return false;
      return (first >> 5) != 7 || (size == 1 && first == 0xE0);
    }
    case Coding::MpegAudio:
      if (size < 4 || reader.read(at, std::span<uint8_t>(h).first(2)) < 2) return false;
      return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0;
    case Coding::Jpeg:
      if (size < 4 || reader.read(at, std::span<uint8_t>(h).first(3)) < 3) return false;
      return h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF;
    case Coding::Ac3:
      if (size < 2 || reader.read(at, std::span<uint8_t>(h).first(2)) < 2) return false;
      return h[0] == 0x0B && h[1] == 0x77;
    case Coding::Unknown: break;
  }
  return true;
}

// The check of one track ("stbl" payload), or nothing when its tables do not
// add up (such a track says nothing either way).
std::optional<SampleCheck> check_track(const ByteSource& src, uint64_t offset, ByteSpan stbl, uint64_t file_end,
                                       uint64_t& budget) {
  const auto stsd = child(stbl, "stsd");
  const auto stsz = child(stbl, "stsz");
  const auto stsc = child(stbl, "stsc");
  auto stco = child(stbl, "stco");
  const bool wide = !stco;
  if (wide) stco = child(stbl, "co64");
  if (!stsd || !stsz || !stsc || !stco) return std::nullopt;
  if (stsz->size() < 12 || stsc->size() < 8 || stco->size() < 8) return std::nullopt;
  const uint64_t uniform = be32(*stsz, 4), samples = be32(*stsz, 8);
  if (uniform == 0 && (stsz->size() - 12) / 4 < samples) return std::nullopt;
  const uint64_t entries = be32(*stsc, 4), chunks = be32(*stco, 4);
  if ((stsc->size() - 8) / 12 < entries || (stco->size() - 8) / (wide ? 8 : 4) < chunks) return std::nullopt;
  const Track track = track_coding(*stsd);
  if (samples > budget) return SampleCheck{SampleCheck::Kind::Unchecked, 0};
  budget -= samples;

  if (entries == 0) return std::nullopt;
  const SampleReader reader{src, offset};
  // A long track is checked at evenly spread samples and at its last one: a
  // file cut and written over loses every sample behind the cut, and the
  // reads stay a few thousand whatever the file's length.
  const uint64_t step = (samples + limits::kMaxCarveCheckedSamples - 1) / limits::kMaxCarveCheckedSamples;
  uint64_t sample = 0, bytes = 0;
  std::optional<uint64_t> broken;
  size_t e = 0;
  for (uint64_t c = 1; c <= chunks && sample < samples; ++c) {
    // The sample-to-chunk entry in force: the last whose first chunk is at
    // or before this one.
    while (e + 1 < entries && be32(*stsc, 8 + 12 * (e + 1)) <= c) ++e;
    const uint64_t per_chunk = be32(*stsc, 8 + 12 * e + 4);
    uint64_t at = wide ? be64(*stco, 8 + 8 * (c - 1)) : be32(*stco, 8 + 4 * (c - 1));
    for (uint64_t k = 0; k < per_chunk && sample < samples; ++k, ++sample) {
      const uint64_t size = uniform != 0 ? uniform : be32(*stsz, 12 + 4 * sample);
      bytes += size;
      if (at > file_end || size > file_end - at) return SampleCheck{SampleCheck::Kind::Broken, std::min(at, file_end)};
      const bool looked_at = sample % step == 0 || sample + 1 == samples;
      if (track.coding != Coding::Unknown && looked_at && !sample_holds(reader, track, at, size)) {
        broken = at;
        break;
      }
      at += size;
    }
    if (broken) return SampleCheck{SampleCheck::Kind::Broken, *broken};
  }
  if (sample != samples) return std::nullopt;
  if (track.coding == Coding::Unknown && bytes > kSmallTrackBytes) return SampleCheck{SampleCheck::Kind::Unchecked, 0};
  return SampleCheck{SampleCheck::Kind::Whole, 0};
}

}  // namespace

SampleCheck check_samples(const ByteSource& src, uint64_t offset, ByteSpan moov, uint64_t file_end) {
  SampleCheck all{SampleCheck::Kind::Whole, 0};
  bool any = false;
  uint64_t budget = limits::kMaxCarveSamples;
  for (size_t p = 0; bin::fits(moov.size(), p, 8);) {
    const uint64_t size = be32(moov, p);
    if (size < 8 || size > moov.size() - p) break;
    if (carve::has(moov, p + 4, "trak")) {
      const ByteSpan trak = moov.subspan(p + 8, static_cast<size_t>(size) - 8);
      const auto stbl = path(trak, {"mdia", "minf", "stbl"});
      const auto track = stbl ? check_track(src, offset, *stbl, file_end, budget) : std::nullopt;
      if (!track) return SampleCheck{SampleCheck::Kind::Unchecked, 0};
      any = true;
      if (track->kind == SampleCheck::Kind::Broken) {
        if (all.kind != SampleCheck::Kind::Broken || track->broken_at < all.broken_at) all = *track;
      } else if (track->kind == SampleCheck::Kind::Unchecked && all.kind == SampleCheck::Kind::Whole) {
        all = *track;
      }
    }
    p += static_cast<size_t>(size);
  }
  if (!any) return SampleCheck{SampleCheck::Kind::Unchecked, 0};
  return all;
}

}  // namespace zelto
