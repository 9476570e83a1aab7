// The one place that hands the scan the video rebuild functions: the index
// rebuild and the codec configuration finder of mp4rebuild/.
#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/rebuild.hpp"
#include "scan/video_repair.hpp"

namespace zelto {

VideoRebuilder video_rebuilder() {
  VideoRebuilder r;
  r.rebuild_mp4 = [](const ByteSource& s, uint64_t start, uint64_t len,
                     const CodecConfig* donor) -> std::optional<RebuiltIndex> {
    auto v = rebuild_mp4(s, start, len, donor);
    if (!v) return std::nullopt;
    return RebuiltIndex{std::move(v->moov), v->prefix_len, v->payload_start, v->payload_end,
                        v->frame_count, v->fps, v->width, v->height, v->audio_frames};
  };
  r.find_codec_config = [](const ByteSource& s, uint64_t off, uint64_t len) -> CodecConfigPtr {
    auto c = find_codec_config(s, off, len);
    return c ? std::make_shared<const CodecConfig>(std::move(*c)) : nullptr;
  };
  return r;
}

}  // namespace zelto
