#include "mp4rebuild/audio_config.hpp"

#include <cstring>
#include <string_view>

#include "mp4rebuild/aac_frame.hpp"

namespace zelto {
namespace {

// Boxes looked at in one container: a real moov holds a few tracks, a track
// a few boxes.
constexpr unsigned kMaxChildBoxes = 1024;
// An AudioSpecificConfig is 2 to about 10 bytes.
constexpr size_t kMaxAscBytes = 64;

// The box at `pos` in `b` (its type and payload), `pos` moved past it;
// false when none fits there.
bool next_child(ByteSpan b, size_t& pos, ByteSpan& type, ByteSpan& payload) {
  if (!bin::fits(b.size(), pos, 8)) return false;
  uint64_t size = be32(b, pos);
  size_t head = 8;
  if (size == 1) {
    const auto wide = try_be64(b, pos + 8);
    if (!wide) return false;
    size = *wide;
    head = 16;
  } else if (size == 0) {
    size = b.size() - pos;  // to the end of its container
  }
  if (size < head || size > b.size() - pos) return false;
  type = b.subspan(pos + 4, 4);
  payload = b.subspan(pos + head, static_cast<size_t>(size) - head);
  pos += static_cast<size_t>(size);
  return true;
}

std::optional<ByteSpan> child_box(ByteSpan b, std::string_view type) {
  size_t pos = 0;
  ByteSpan t, p;
  for (unsigned n = 0; n < kMaxChildBoxes && next_child(b, pos, t, p); ++n)
    if (std::memcmp(t.data(), type.data(), 4) == 0) return p;
  return std::nullopt;
}

// The body of the descriptor of `tag` at b[pos] (an expandable length of up
// to four bytes after its tag).
std::optional<ByteSpan> descriptor(ByteSpan b, size_t pos, uint8_t tag) {
  if (pos >= b.size() || b[pos] != tag) return std::nullopt;
  ++pos;
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    if (i == 4 || pos >= b.size()) return std::nullopt;
    const uint8_t c = b[pos++];
    len = (len << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return try_sub(b, pos, len);
}

// The decoder-specific information of an esds box's payload: ES descriptor,
// its decoder configuration (MPEG-4 audio, or MPEG-2 AAC Main or LC), then
// the configuration itself.
std::optional<ByteSpan> esds_config(ByteSpan esds) {
  const auto es = descriptor(esds, 4, 3);
  if (!es || es->size() < 3) return std::nullopt;
  const uint8_t flags = (*es)[2];
  size_t p = 3;
  if (flags & 0x80) p += 2;  // depends on another stream
  if (flags & 0x40) {        // a URL
    if (p >= es->size()) return std::nullopt;
    p += 1 + (*es)[p];
  }
  if (flags & 0x20) p += 2;  // OCR stream
  const auto dc = descriptor(*es, p, 4);
  if (!dc || dc->size() < 13) return std::nullopt;
  const uint8_t object = (*dc)[0];
  if (object != 0x40 && object != 0x66 && object != 0x67) return std::nullopt;
  const auto info = descriptor(*dc, 13, 5);
  if (!info || info->empty() || info->size() > kMaxAscBytes) return std::nullopt;
  return info;
}

// The configuration of an "mp4a" sample entry's payload. QuickTime's sound
// descriptions of versions 1 and 2 are longer and keep their esds in a
// "wave" box.
std::optional<ByteSpan> mp4a_config(ByteSpan entry) {
  const auto version = try_be16(entry, 8);
  if (!version || *version > 2) return std::nullopt;
  const size_t fields = *version == 0 ? 28 : *version == 1 ? 44 : 64;
  if (entry.size() < fields) return std::nullopt;
  const ByteSpan children = entry.subspan(fields);
  if (auto esds = child_box(children, "esds")) return esds_config(*esds);
  if (auto wave = child_box(children, "wave"))
    if (auto esds = child_box(*wave, "esds")) return esds_config(*esds);
  return std::nullopt;
}

// The media time the first edit that is not empty starts at.
std::optional<uint64_t> first_edit_start(ByteSpan elst) {
  if (elst.size() < 8) return std::nullopt;
  const bool wide = elst[0] == 1;
  const size_t entry = wide ? 20 : 12;
  const uint64_t count = be32(elst, 4);
  for (uint64_t i = 0; i < count && bin::fits(elst.size(), 8 + i * entry, entry); ++i) {
    const size_t at = static_cast<size_t>(8 + i * entry);
    const int64_t media_time = wide ? static_cast<int64_t>(be64(elst, at + 8))
                                    : static_cast<int64_t>(static_cast<int32_t>(be32(elst, at + 4)));
    if (media_time >= 0) return static_cast<uint64_t>(media_time);
  }
  return std::nullopt;
}

std::optional<AudioConfig> audio_of_trak(ByteSpan trak) {
  const auto mdia = child_box(trak, "mdia");
  if (!mdia) return std::nullopt;
  const auto hdlr = child_box(*mdia, "hdlr");
  if (!hdlr || hdlr->size() < 12 || std::memcmp(hdlr->data() + 8, "soun", 4) != 0) return std::nullopt;
  const auto mdhd = child_box(*mdia, "mdhd");
  if (!mdhd || mdhd->empty()) return std::nullopt;
  const auto timescale = try_be32(*mdhd, (*mdhd)[0] == 1 ? 20 : 12);
  if (!timescale || *timescale == 0) return std::nullopt;
  const auto minf = child_box(*mdia, "minf");
  const auto stbl = minf ? child_box(*minf, "stbl") : std::nullopt;
  const auto stsd = stbl ? child_box(*stbl, "stsd") : std::nullopt;
  if (!stsd || stsd->size() < 8) return std::nullopt;
  const auto entry = child_box(stsd->subspan(8), "mp4a");
  const auto asc = entry ? mp4a_config(*entry) : std::nullopt;
  if (!asc || !parse_audio_specific_config(*asc)) return std::nullopt;
  AudioConfig a;
  a.asc.assign(asc->begin(), asc->end());
  a.timescale = *timescale;
  if (const auto edts = child_box(trak, "edts"))
    if (const auto elst = child_box(*edts, "elst")) a.edit_start = first_edit_start(*elst);
  return a;
}

}  // namespace

std::optional<AudioConfig> find_audio_config_in(ByteSpan b) {
  for (size_t j = 4; j + 4 <= b.size(); ++j) {
    // The next "moov" at or after j: memmem passes over media data many
    // bytes at a time.
    const void* next = memmem(&b[j], b.size() - j, "moov", 4);
    if (!next) break;
    j = static_cast<size_t>(static_cast<const uint8_t*>(next) - b.data());
    size_t pos = j - 4;
    ByteSpan type, moov;
    if (!next_child(b, pos, type, moov)) continue;
    size_t at = 0;
    ByteSpan t, p;
    for (unsigned n = 0; n < kMaxChildBoxes && next_child(moov, at, t, p); ++n)
      if (std::memcmp(t.data(), "trak", 4) == 0)
        if (auto a = audio_of_trak(p)) return a;
  }
  return std::nullopt;
}

}  // namespace zelto
