// MP3 files that begin with an ID3v2 tag: the tag's own length leads to the
// first audio frame, and a run of valid Layer III frames gives the length.
// Twenty frames (about half a second) are required so that a chance "ID3"
// followed by noise is not taken for audio. An encoder's "Xing"/"Info" frame
// states the stream's length: frames that end exactly there are the whole
// file; fewer mean it was cut. Without it nothing confirms the end.

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMinFrames = 20;
constexpr uint64_t kId3v1Bytes = 128;

// kbit/s for bitrate indexes 1 to 14.
constexpr std::array<uint32_t, 14> kMpeg1Rates = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<uint32_t, 14> kMpeg2Rates = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr std::array<uint32_t, 3> kMpeg1SampleRates = {44100, 48000, 32000};

// The length of the Layer III frame whose 4-byte header this is, or nothing
// when the header is not one.
std::optional<uint64_t> frame_length(ByteSpan h) {
  if (h[0] != 0xFF || h[1] < 0xE0) return std::nullopt;
  const unsigned layer = (h[1] >> 1) & 3;
  const unsigned version = (h[1] >> 3) & 3;
  const unsigned rate_index = h[2] >> 4;
  const unsigned sample_index = (h[2] >> 2) & 3;
  if (layer != 1 || version == 1 || rate_index < 1 || rate_index > 14 || sample_index == 3) return std::nullopt;
  const uint64_t padding = (h[2] >> 1) & 1;
  if (version == 3) return 144000ull * kMpeg1Rates[rate_index - 1] / kMpeg1SampleRates[sample_index] + padding;
  // MPEG-2 halves the sample rates, MPEG-2.5 (version bits 00) quarters them.
  const uint64_t sample_rate = kMpeg1SampleRates[sample_index] / (version == 2 ? 2 : 4);
  return 72000ull * kMpeg2Rates[rate_index - 1] / sample_rate + padding;
}

// The stream length the first frame's "Xing" or "Info" header states
// (counted from that frame), when it has one.
std::optional<uint64_t> declared_stream_bytes(carve::WindowReader& reader, uint64_t first) {
  std::array<uint8_t, 4> h{};
  if (reader.read(first, h) < h.size() || !frame_length(h)) return std::nullopt;
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3, mono = (h[3] >> 6) == 3;
  const uint64_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  std::array<uint8_t, 16> x{};
  if (reader.read(first + 4 + side, x) < x.size()) return std::nullopt;
  if (!carve::has(x, 0, "Xing") && !carve::has(x, 0, "Info")) return std::nullopt;
  const uint32_t flags = be32(x, 4);
  if (!(flags & 2)) return std::nullopt;
  return be32(x, (flags & 1) ? 12 : 8);
}

}  // namespace

CarveAnswer size_mp3(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 10> tag{};
    if (read_full(src, offset, tag) < tag.size()) return std::nullopt;
    if (tag[3] == 0xFF || tag[4] == 0xFF) return std::nullopt;
    // The tag size is stored seven bits per byte, most significant first; the
    // first frame follows the 10-byte tag header and the tag.
    const uint64_t tag_size = (uint64_t{tag[6] & 0x7Fu} << 21) | (uint64_t{tag[7] & 0x7Fu} << 14) |
                              (uint64_t{tag[8] & 0x7Fu} << 7) | uint64_t{tag[9] & 0x7Fu};
    uint64_t q = tag_size + 10;

    carve::WindowReader reader(src, offset);
    uint64_t frames = 0;
    for (;;) {
      std::array<uint8_t, 4> h{};
      if (reader.read(q, h) < h.size()) break;
      const auto length = frame_length(h);
      if (!length) break;
      q += *length;
      ++frames;
      if (q > max_size) break;
    }
    if (frames < kMinFrames) return std::nullopt;
    const uint64_t frames_end = q;
    const auto declared = declared_stream_bytes(reader, tag_size + 10);
    try {
      std::array<uint8_t, 3> trailer{};
      if (reader.read(q, trailer) == trailer.size() && carve::has(trailer, 0, "TAG")) q += kId3v1Bytes;
    } catch (const CoreError&) {
      // A trailing ID3v1 tag that cannot be read is simply not counted.
    }
    if (declared && frames_end == tag_size + 10 + *declared && q <= carve::bytes_left(src, offset))
      return CarveHit{"mp3", q, Confidence::High, {}, Embeds::Pictures};
    if (declared && frames_end < tag_size + 10 + *declared)
      return CarveHit{"mp3", q, Confidence::Low, carve_note::kFramesMissing};
    // Cover pictures sit whole in its tag.
    return CarveHit{"mp3", q, Confidence::Medium, {}, Embeds::Pictures};
  });
}

}  // namespace zelto
