#pragma once
// The codec configuration of a complete video (the avcC or hvcC box of its
// index): the parameter sets an index rebuild borrows when a headless video of
// the same camera carries none of its own, and the configuration of its AAC
// track, with which the rebuild keeps the headless video's sound.

#include <cstdint>
#include <optional>
#include <vector>

#include "mp4rebuild/audio_config.hpp"
#include "mp4rebuild/nal.hpp"
#include "source/byte_source.hpp"

namespace zelto {

struct CodecConfig {
  VideoKind kind = VideoKind::H264;
  std::vector<Bytes> sps;  // NAL units with their header bytes, in stored order
  std::vector<Bytes> pps;
  std::vector<Bytes> vps;  // H.265 only
  std::optional<AudioConfig> audio = std::nullopt;  // from the same index, when it has an AAC track
  bool operator==(const CodecConfig&) const = default;
};

// Bytes looked at from each end of a video: an intact file keeps its index at
// one end or the other (ffmpeg writes it last unless asked otherwise).
inline constexpr uint64_t kCodecConfigSearchBytes = 4ull << 20;

// The first avcC or hvcC configuration (at least one SPS and one PPS) found in
// the first 4 MiB of the file at [offset, offset + length) of the source, then
// in its last 4 MiB (when the file is longer and the source holds it whole).
// Nothing on a read error, when no box qualifies, or when a configuration box
// runs past the bytes read (in the head, only when there is no tail to read).
// Never throws.
std::optional<CodecConfig> find_codec_config(const ByteSource& src, uint64_t offset, uint64_t length);

// The search over bytes in memory (one buffer), for the finder and its tests.
// The audio configuration is looked for in the buffer the video's was found
// in (find_audio_config_in).
// `stop` is set when a damaged box ends the search for the whole file.
std::optional<CodecConfig> find_codec_config_in(ByteSpan buffer, bool& stop);

}  // namespace zelto
