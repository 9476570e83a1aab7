// The one place that hands the scan the video rebuild functions. Until the
// rebuild module exists the table stays empty, and video candidates stay as
// carved. Registering it is this function's body, for example:
//   VideoRebuilder r;
//   r.rebuild_mp4 = [](const ByteSource& s, uint64_t start, uint64_t len,
//                      const CodecConfig* donor) -> std::optional<RebuiltIndex> {
//     auto v = rebuild_mp4(s, start, len, donor);
//     if (!v) return std::nullopt;
//     return RebuiltIndex{std::move(v->moov), v->prefix_len, v->payload_start, v->payload_end,
//                         v->frame_count, v->fps, v->width, v->height};
//   };
//   r.find_codec_config = [](const ByteSource& s, uint64_t off, uint64_t len) -> CodecConfigPtr {
//     auto c = find_codec_config(s, off, len);
//     return c ? std::make_shared<const CodecConfig>(std::move(*c)) : nullptr;
//   };
//   return r;
#include "scan/video_repair.hpp"

namespace zelto {

VideoRebuilder video_rebuilder() { return {}; }

}  // namespace zelto
