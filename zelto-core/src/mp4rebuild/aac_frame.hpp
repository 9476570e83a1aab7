#pragma once
// AAC audio frames found between a video's pictures. In an MP4 or MOV the
// audio track's frames are stored back to back with no length or sync word
// of their own: only the lost index said where each ends. A frame is read
// here element by element, through its Huffman-coded spectral data, to its
// END element: its length, or nothing when the bytes are not a frame of the
// given configuration. The decoded values are not kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

// What the frames' syntax depends on, from an AudioSpecificConfig.
struct AacConfig {
  uint8_t object_type = 0;     // 1 Main, 2 LC, 4 LTP: the core of SBR and PS streams too
  uint8_t sampling_index = 0;  // 0 (96 kHz) to 12 (7350 Hz), of the core
  uint32_t sample_rate = 0;    // of the core: each frame is 1024 of its samples
  uint8_t channel_config = 0;  // 1 to 7
  bool operator==(const AacConfig&) const = default;
};

// Samples one frame codes.
inline constexpr uint32_t kAacFrameSamples = 1024;

// The configuration an AudioSpecificConfig (the esds box's decoder-specific
// information) describes, or nothing when it is not one this reader follows:
// another object type, 960-sample frames, an explicit frequency, or channels
// given by a program configuration element.
std::optional<AacConfig> parse_audio_specific_config(ByteSpan asc);

// Channels of a channel configuration (7 is 7.1: eight).
unsigned aac_channel_count(uint8_t channel_config);

// The length in bytes of the frame at the start of `data`: its elements are
// those the channel configuration calls for, in order (fill and data stream
// elements anywhere), each well formed, the END element last and zero bits to
// the byte boundary. Nothing otherwise, and when the frame does not end within
// `data` or within 8 KiB per channel.
std::optional<size_t> aac_frame_length(ByteSpan data, const AacConfig& config);

// The sizes of the frames that follow one another from the start of `data`
// to its end; zero bytes may follow the last frame (they belong to none).
// Nothing when a frame does not read or more than `max_frames` would be
// needed. Bytes that are all zero give no frames.
std::optional<std::vector<uint32_t>> aac_frame_sizes(ByteSpan data, const AacConfig& config, size_t max_frames);

}  // namespace zelto
