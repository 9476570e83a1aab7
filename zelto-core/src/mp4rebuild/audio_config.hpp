#pragma once
// The AAC track of an intact video's index: what a rebuild borrows, beside
// the video's parameter sets, to give a headless video of the same camera its
// sound back. Its frames carry neither their sampling rate nor their channel
// layout; the decoder configuration (the esds box's AudioSpecificConfig) does.
// The encoder's delay, which its edit list skips, is taken too.

#include <cstdint>
#include <optional>

#include "source/binary.hpp"

namespace zelto {

struct AudioConfig {
  Bytes asc;               // the AudioSpecificConfig as stored
  uint32_t timescale = 0;  // of the track's media (mdhd)
  // Where its first edit starts in the media, in the timescale's units: the
  // samples of the encoder's delay. None without an edit list.
  std::optional<uint64_t> edit_start;
  bool operator==(const AudioConfig&) const = default;
};

// The first audio track of the first whole moov box in `buffer` whose sample
// entry is "mp4a" (a QuickTime one too, its esds inside a "wave" box) with an
// AAC configuration parse_audio_specific_config follows; nothing otherwise.
std::optional<AudioConfig> find_audio_config_in(ByteSpan buffer);

}  // namespace zelto
