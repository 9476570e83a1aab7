// The one place that hands the scan the video rebuild functions: the
// index rebuild and the codec configuration finder of mp4rebuild/.
#include "scan/video_repair.hpp"

namespace zelto {

VideoRebuilder video_rebuilder() {
  VideoRebuilder r;
  r.rebuild_mp4 = [](const ByteSource& src, uint64_t start, uint64_t length, const CodecConfig* donor) {
    return rebuild_mp4(src, start, length, donor);
  };
  r.find_codec_config = [](const ByteSource& src, uint64_t offset, uint64_t length) -> CodecConfigPtr {
    auto c = find_codec_config(src, offset, length);
    if (!c) return nullptr;
    return std::make_shared<const CodecConfig>(std::move(*c));
  };
  return r;
}

}  // namespace zelto
