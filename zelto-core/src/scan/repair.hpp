#pragma once
// The repair pass: the last step of a scan whose carving ran to its end. It
// takes the carved files queued while carving, in the order they were found:
// a video without a usable index gets a new one (through the video rebuild
// functions, with donor configurations from the reference videos and from
// the complete videos carved nearest to it); a JPEG whose data breaks off is
// reassembled from the marked blocks elsewhere on the disk. A repaired file
// replaces its carved record in the job (same id); any other stays as carved,
// without a message. The pass neither reports progress nor asks to stop.

#include <string>
#include <vector>

#include "scan/carve.hpp"
#include "scan/video_repair.hpp"

namespace zelto {

// The codec configurations of the reference videos, in the order of the
// paths; a path that does not open, or holds no configuration, is skipped.
std::vector<CodecConfigPtr> reference_configs(const std::vector<std::string>& paths, const VideoRebuilder& rebuilder);

void run_repair_pass(CarveSink& carver, const std::vector<CodecConfigPtr>& references,
                     const VideoRebuilder& rebuilder);

// The note of a video whose index was rebuilt ("{:.1}" frame rate).
std::string rebuilt_video_note(const RebuiltIndex& v);

}  // namespace zelto
