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

#include "limits.hpp"
#include "scan/carve.hpp"
#include "scan/video_repair.hpp"

namespace zelto {

// The codec configurations of the reference videos, in the order of the
// paths; a path that does not open, or holds no configuration, is skipped.
std::vector<CodecConfigPtr> reference_configs(const std::vector<std::string>& paths, const VideoRebuilder& rebuilder);

// Of the broken JPEGs, how many were searched beside others, and how many of
// those again, alone, because a picture before them claimed runs their
// first search depended on.
struct RepairTally {
  size_t searched_at_once = 0;
  size_t searched_again = 0;
};

// Up to `jpegs_at_once` broken JPEGs that follow each other in the queue
// are searched at once. The files repaired follow from the queue and that
// number alone, never from the threads' timing: a search counts what the
// pass's caches spared it against its budget, so each search of a batch
// sees the caches as they stood before the batch.
RepairTally run_repair_pass(CarveSink& carver, const std::vector<CodecConfigPtr>& references,
                            const VideoRebuilder& rebuilder,
                            unsigned jpegs_at_once = limits::kMaxJpegRepairsAtOnce);

// The note of a video whose index was rebuilt ("{:.1}" frame rate).
std::string rebuilt_video_note(const RebuiltIndex& v);

}  // namespace zelto
