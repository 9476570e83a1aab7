#pragma once
// The carving plan of a deep scan: which parts of the source carving reads,
// given the partition map and what the file-system readers said each volume
// occupies or leaves free.

#include <cstdint>
#include <vector>

#include "types/checkpoint.hpp"
#include "types/data_loc.hpp"
#include "types/layout.hpp"
#include "types/scan_options.hpp"

namespace zelto {

// Planned pieces shorter than this are not carved: nothing worth carving fits
// in less than a few sectors.
inline constexpr uint64_t kMinCarveRange = 4096;

// What the file-system step gathered over all volumes.
struct VolumeAreas {
  std::vector<Extent> used;  // every reader's used areas
  std::vector<Extent> free;  // every free list a reader gave
  // (start, len) of each partition whose reader gave a free list.
  std::vector<std::pair<uint64_t, uint64_t>> free_mapped;
};

// Whether the volume kind is a file system the scan has a reader for (in
// which case the space its reader did not claim is what carving reads).
bool has_fs_reader_kind(FsKind kind);

// The ranges to carve, in source order, each with its cursor at its start.
// Quick scans carve nothing. In a deep scan each partition that is neither
// encrypted nor covered by an assembled volume contributes, clipped to the
// source: all of it when allocated files are carved too; else what its own
// free list says is free; else, for a file-system kind, the holes between
// the used areas; else all of it. Gaps of the map are added; a map with
// neither partitions nor gaps means the whole source. Touching pieces merge;
// pieces below kMinCarveRange are dropped.
std::vector<RangeState> plan_carving_ranges(uint64_t size, const DiskLayout& layout, const ScanOptions& options,
                                            const VolumeAreas& areas);

}  // namespace zelto
