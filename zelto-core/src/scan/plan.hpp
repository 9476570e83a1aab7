#pragma once
// The carving plan of a deep scan: which parts of the source carving reads,
// given the partition map and what the file-system readers said each volume
// occupies or leaves free.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/byte_source.hpp"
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

// Where carving goes on when the window at `at` (a sector start below `end`)
// is next: past a hole the source knows of (what a virtual disk or a sparse
// file does not hold reads as zeros, where no header matches and no volume
// begins), a look-ahead (4 KiB) before the data that follows, on the sector
// grid, so that every sector start whose header or volume candidate reaches
// that data is still read; `end` when the hole reaches that far or the
// source holds nothing more. `at` itself when data follows within a window's
// length: reading a little of a hole costs less than breaking off the
// windows read ahead.
uint64_t carving_resumes_at(const ByteSource& source, uint64_t at, uint64_t end);

// The holes one carving run passed over: how many stretches (one that
// begins where the last ended continues it), their bytes, and where the
// first begins. Added in source order.
struct SkippedSpace {
  uint64_t stretches = 0;
  uint64_t bytes = 0;
  uint64_t first = 0;
  uint64_t end = 0;  // of the last stretch
  void add(uint64_t at, uint64_t len);
};

// The job's warning about the holes a carving run passed over, or none. A
// hole lies inside the image's span (often at its end): the image holds no
// data there, which is what the warning says.
std::optional<std::string> skipped_space_warning(const SkippedSpace& skipped);

}  // namespace zelto
