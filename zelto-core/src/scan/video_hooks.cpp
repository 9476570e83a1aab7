// The one place that hands the scan the video rebuild functions. Until the
// rebuild module exists the table stays empty, and video candidates stay as
// carved; to register it, return adapters around rebuild_mp4 and
// find_codec_config here.
#include "scan/video_repair.hpp"

namespace zelto {

VideoRebuilder video_rebuilder() { return {}; }

}  // namespace zelto
