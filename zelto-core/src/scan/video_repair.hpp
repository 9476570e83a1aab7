#pragma once
// The video half of the repair pass calls two functions of the video rebuild
// module: one that finds a codec configuration (the avcC or hvcC of an intact
// video) in a range of the source, and one that rebuilds the index (moov) of
// a headless video, with or without such a donor configuration. The scan sees
// them only through this table, which video_rebuilder() fills; an empty table
// leaves every video candidate as carving found it. Tests hand the pass a
// table of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "source/byte_source.hpp"

namespace zelto {

// An H.264 or H.265 decoder configuration; defined by the video rebuild
// module. The scan only keeps and passes them on.
struct CodecConfig;
using CodecConfigPtr = std::shared_ptr<const CodecConfig>;

// A rebuilt index for the video starting at the candidate's start (the
// rebuild module's own answer, as the scan needs it).
struct RebuiltIndex {
  Bytes moov;                  // the new moov box
  uint64_t prefix_len = 0;     // bytes kept from the video's start
  uint64_t payload_start = 0;  // the media data on the source: [start, end)
  uint64_t payload_end = 0;
  uint64_t frame_count = 0;
  double fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t audio_frames = 0;   // of the sound track it kept; 0: video only
};

struct VideoRebuilder {
  // (source, start of the headless video, its carved length, donor or null).
  std::function<std::optional<RebuiltIndex>(const ByteSource&, uint64_t, uint64_t, const CodecConfig*)> rebuild_mp4;
  // (source, offset, length): the configuration of the file in that range
  // (found in its first or last 4 MiB), or null.
  std::function<CodecConfigPtr(const ByteSource&, uint64_t, uint64_t)> find_codec_config;
  bool empty() const { return !rebuild_mp4 || !find_codec_config; }
};

// The rebuilder of this build (video_hooks.cpp registers it).
VideoRebuilder video_rebuilder();

}  // namespace zelto
