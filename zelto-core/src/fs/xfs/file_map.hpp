#pragma once
// Where a deleted XFS file's bytes lie, from the extent records its freed
// inode or a logged copy of it still holds: the records that make one
// plausible file, turned into runs on the source. A sparse file's holes (no
// record covers them) read as zeros, and so do its unwritten extents
// (preallocated, never written: their blocks still hold whatever an earlier
// file left there).

#include <cstdint>
#include <span>
#include <vector>

#include "fs/xfs/volume.hpp"
#include "types/data_loc.hpp"

namespace zelto {

struct XfsFileMap {
  // In file order, covering [0, end): stored runs, holes (sparse, offset 0)
  // and unwritten extents (sparse, at their blocks).
  std::vector<Extent> runs;
  uint64_t end = 0;  // bytes up to the last record's end
  // Bytes from the start up to the first hole (`end` when there is none).
  uint64_t before_hole = 0;
  // Bytes of stored data from the file's start that lie side by side on the
  // disk: as far as the header probe may read on from the first block.
  uint64_t head_span = 0;

  size_t first_stored = SIZE_MAX;  // index of the first stored run

  // The first run that holds stored bytes; null when none does.
  const Extent* first_data() const { return first_stored < runs.size() ? &runs[first_stored] : nullptr; }
};

// The leading records that make one plausible file: each at a file offset
// past the previous one's end (a gap is a hole), inside one AG of the
// volume, the file no longer than limits::kMaxXfsFileBytes and its blocks no
// more than the volume's. The first must start at offset 0 unless
// `leading_hole` (a logged copy lists its file's records exactly; a freed
// inode's literal area also holds what is no record at all). The first
// record that fails ends the list.
std::vector<XfsExtent> xfs_plausible_records(const XfsVolume& v, std::span<const XfsExtent> records,
                                             bool leading_hole);
// How many leading records xfs_plausible_records keeps.
size_t xfs_plausible_count(const XfsVolume& v, std::span<const XfsExtent> records, bool leading_hole);

// The runs of plausible records (as xfs_plausible_records gives them).
XfsFileMap xfs_file_map(const XfsVolume& v, std::span<const XfsExtent> records);

// The runs cut to `size` bytes, followed by a hole up to it when the file
// ends past its last record (it was extended without writing).
std::vector<Extent> xfs_runs_for_size(const XfsFileMap& m, uint64_t size);

}  // namespace zelto
