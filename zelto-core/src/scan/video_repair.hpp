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

#include "mp4rebuild/rebuild.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// The codec configuration (CodecConfig) and the rebuilt index (RebuiltVideo:
// moov, the prefix length kept from the video's start, the media data's
// [payload_start, payload_end) on the source, frame count, frame rate and
// size) are the video rebuild module's own records.
using CodecConfigPtr = std::shared_ptr<const CodecConfig>;

struct VideoRebuilder {
  // (source, start of the headless video, its carved length, donor or null).
  std::function<std::optional<RebuiltVideo>(const ByteSource&, uint64_t, uint64_t, const CodecConfig*)> rebuild_mp4;
  // (source, offset, length): the configuration of the file in that range
  // (its first and last 4 MiB), or null.
  std::function<CodecConfigPtr(const ByteSource&, uint64_t, uint64_t)> find_codec_config;
  bool empty() const { return !rebuild_mp4 || !find_codec_config; }
};

// The rebuilder of this build (video_hooks.cpp registers it).
VideoRebuilder video_rebuilder();

}  // namespace zelto
