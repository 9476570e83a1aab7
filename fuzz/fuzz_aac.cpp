// Arbitrary bytes into the AAC readers of the video rebuild: the
// AudioSpecificConfig parser, the frame walk under the configuration the
// input's first bytes may be and under fixed ones of every object type,
// sampling rate table and channel layout it follows, the stretch walk, and
// the audio track finder of an index. Nothing may crash or read past the
// bytes; a frame lies within its bytes, a stretch's frames within the
// stretch, and a track found has a configuration that parses.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mp4rebuild/aac_frame.hpp"
#include "mp4rebuild/audio_config.hpp"

namespace fuzz_aac_local {

ZELTO_FUZZ_TARGET(fuzz_aac) {
  using namespace zelto;
  const ByteSpan in(data, size);
  if (size < 1) return 0;
  const auto own = parse_audio_specific_config(in.first(size < 8 ? size : 8));
  const ByteSpan frames = in.subspan(1);
  const auto walk = [&](const AacConfig& c) {
    if (auto n = aac_frame_length(frames, c)) fuzz::check(*n >= 1 && *n <= frames.size());
    if (auto sizes = aac_frame_sizes(frames, c, 64)) {
      uint64_t sum = 0;
      for (uint32_t s : *sizes) sum += s;
      fuzz::check(sizes->size() <= 64 && sum <= frames.size());
    }
  };
  if (own) walk(*own);
  // The first byte picks a fixed configuration.
  const uint8_t pick = data[0];
  const uint8_t objects[] = {1, 2, 4};
  AacConfig fixed;
  fixed.object_type = objects[pick % 3];
  fixed.sampling_index = static_cast<uint8_t>((pick / 3) % 13);
  fixed.sample_rate = 48000;
  fixed.channel_config = static_cast<uint8_t>(pick / 39 % 7 + 1);
  walk(fixed);
  if (auto a = find_audio_config_in(in)) fuzz::check(parse_audio_specific_config(a->asc).has_value());
  return 0;
}

}  // namespace fuzz_aac_local
