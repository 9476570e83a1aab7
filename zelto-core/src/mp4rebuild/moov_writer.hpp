#pragma once
// The index box (moov) of a rebuilt video: one video track whose samples are
// the pictures found in the media data, each its own chunk, with sizes,
// positions, key flags, timing and the codec configuration; and, when the
// media data's audio frames were found, an AAC track beside it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mp4rebuild/nal.hpp"

namespace zelto {

// One picture: where its first length prefix lies on the source, its bytes
// (prefixes included), whether it is a key picture, its picture order count.
struct VideoSample {
  uint64_t start = 0;
  uint32_t size = 0;
  bool key = false;
  std::optional<int64_t> poc;
};

// A run of AAC frames stored back to back in the media data.
struct AudioChunk {
  uint64_t start = 0;   // source offset of its first frame
  uint32_t frames = 0;  // frames it holds, at least 1
};

struct AudioTrackInput {
  const Bytes* asc = nullptr;  // the AudioSpecificConfig for the esds box
  uint32_t sample_rate = 0;    // the track's timescale; each frame lasts 1024
  unsigned channels = 0;
  const std::vector<uint32_t>* sizes = nullptr;  // each frame's bytes, in order
  const std::vector<AudioChunk>* chunks = nullptr;
  // Samples of the encoder's delay at the start that an edit list skips (0:
  // no edit list).
  uint64_t skip = 0;
};

struct MoovInput {
  VideoKind kind = VideoKind::H264;
  uint32_t width = 0, height = 0;
  const std::vector<Bytes>* sps = nullptr;
  const std::vector<Bytes>* pps = nullptr;
  const std::vector<Bytes>* vps = nullptr;
  const AvcSpsInfo* avc_sps = nullptr;   // H.264
  const HevcSpsInfo* hevc_sps = nullptr; // H.265
  const std::vector<VideoSample>* samples = nullptr;
  uint32_t timescale = 30;
  uint32_t sample_duration = 1;
  // One value per sample in timescale units, or none.
  const std::vector<uint32_t>* composition_offsets = nullptr;
  uint64_t chunk_base = 16;     // where the first payload byte lies in the rebuilt file
  uint64_t payload_start = 0;   // its offset on the source
  // The sound, or none. With it the video track gets an edit list too, that
  // starts it at its first picture shown, so that both start together.
  const AudioTrackInput* audio = nullptr;
};

// A full box: 32-bit size, type, the version byte, flags 0, 0, `flags`, payload.
Bytes write_full_box(std::string_view type, uint8_t flags, ByteSpan payload, uint8_t version = 0);

// The whole moov box. The caller gives at least two samples, a non-zero size,
// one SPS and one PPS, the parsed SPS of the kind and a non-zero timescale;
// an audio track has at least one chunk, a non-zero rate, and as many frames
// as its chunks hold. Durations that do not fit in 32 bits make mvhd, tkhd,
// mdhd and elst version 1 (64-bit times); otherwise every box is version 0.
Bytes write_moov(const MoovInput& in);

}  // namespace zelto
