#include "mp4rebuild/codec_config.hpp"

#include <algorithm>
#include <cstring>

namespace zelto {

namespace {

// Reads `count` units of a 16-bit length and their bytes from `pos`; false
// when a length or a unit does not fit in the buffer.
bool take_units(ByteSpan b, size_t& pos, size_t count, std::vector<Bytes>* into) {
  for (size_t i = 0; i < count; ++i) {
    auto len = try_be16(b, pos);
    if (!len) return false;
    auto unit = try_sub(b, pos + 2, *len);
    if (!unit) return false;
    if (into) into->emplace_back(unit->begin(), unit->end());
    pos += 2 + *len;
  }
  return true;
}

}  // namespace

std::optional<CodecConfig> find_codec_config_in(ByteSpan b, bool& stop) {
  stop = false;
  if (b.size() < 17) return std::nullopt;
  for (size_t j = 4; j + 13 <= b.size(); ++j) {
    // A fast first test: both box types end in "cC". Media data holds a 'C'
    // in every few hundred bytes: memchr passes over the rest many bytes at
    // a time (the last type that fits ends at b.size() - 10).
    const auto* next = static_cast<const uint8_t*>(std::memchr(&b[j + 3], 'C', b.size() - 12 - j));
    if (!next) break;
    j = static_cast<size_t>(next - b.data()) - 3;
    if (b[j + 2] != 'c') continue;
    bool avc = std::memcmp(&b[j], "avcC", 4) == 0;
    bool hevc = !avc && std::memcmp(&b[j], "hvcC", 4) == 0;
    if (!avc && !hevc) continue;
    size_t v = j + 4;
    size_t r = b.size() - v;
    if (avc) {
      if (r < 9 || b[v] != 1) continue;
      CodecConfig c;
      c.kind = VideoKind::H264;
      size_t pos = v + 6;
      if (!take_units(b, pos, b[v + 5] & 0x1F, &c.sps)) {
        stop = true;
        return std::nullopt;
      }
      auto npps = try_u8(b, pos);
      if (!npps) {
        stop = true;
        return std::nullopt;
      }
      ++pos;
      if (!take_units(b, pos, *npps, &c.pps)) {
        stop = true;
        return std::nullopt;
      }
      if (c.sps.empty() || c.pps.empty()) continue;
      c.audio = find_audio_config_in(b);
      return c;
    }
    if (r < 24 || b[v] != 1) continue;
    unsigned arrays = b[v + 22];
    if (arrays == 0) continue;
    CodecConfig c;
    c.kind = VideoKind::H265;
    size_t pos = v + 23;
    for (unsigned a = 0; a < arrays; ++a) {
      if (!bin::fits(b.size(), pos, 3)) {
        stop = true;
        return std::nullopt;
      }
      unsigned type = b[pos] & 0x3F;
      size_t count = be16(b, pos + 1);
      pos += 3;
      std::vector<Bytes>* into = type == 32 ? &c.vps : type == 33 ? &c.sps : type == 34 ? &c.pps : nullptr;
      if (!take_units(b, pos, count, into)) {
        stop = true;
        return std::nullopt;
      }
    }
    if (c.sps.empty() || c.pps.empty()) continue;
    c.audio = find_audio_config_in(b);
    return c;
  }
  return std::nullopt;
}

std::optional<CodecConfig> find_codec_config(const ByteSource& src, uint64_t offset, uint64_t length) {
  try {
    uint64_t n = std::min(length, kCodecConfigSearchBytes);
    uint64_t size = src.size();
    bool has_tail = length > kCodecConfigSearchBytes && offset <= size && length <= size - offset;
    // One buffer for the head and the tail: each is several MiB, and a
    // buffer's first writes are page faults.
    Bytes buf(static_cast<size_t>(n));
    buf.resize(read_full(src, offset, buf));
    bool stop = false;
    if (auto c = find_codec_config_in(buf, stop)) return c;
    // A box running past the head's end may only be cut by the 4 MiB read,
    // not damaged: the tail, which overlaps it in a file up to 8 MiB and is
    // where the index of a longer one lies, is still searched.
    if (stop && !has_tail) return std::nullopt;
    if (has_tail) {
      buf.resize(static_cast<size_t>(n));
      buf.resize(read_full(src, offset + length - n, buf));
      if (auto c = find_codec_config_in(buf, stop)) return c;
    }
  } catch (const CoreError&) {
  }
  return std::nullopt;
}

}  // namespace zelto
