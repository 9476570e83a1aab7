#pragma once
// Which found file holds a byte of the source. The source runs of every
// file's data (its extents, the runs of a reassembled file, the stored bytes
// of its compressed runs) are turned once into sorted stretches that do not
// overlap, each naming one file; a lookup is then one binary search, so a
// search with many hits over a scan with many files costs one build and a
// logarithmic step per hit. Where the runs of several files overlap (a
// deleted file whose clusters another file took), the stretch names the
// file that comes first in the found list. Resident data and sparse runs
// lie on no source byte and name nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/found.hpp"

namespace zelto {

class FoundOffsetIndex {
 public:
  // One run of a file's data: [start, end), the file's position in the
  // found list and its id.
  struct Run {
    uint64_t start = 0;
    uint64_t end = 0;
    size_t order = 0;
    uint64_t id = 0;
  };
  // The runs of `files` (in the found list's order), cut at `source_end`:
  // only the bytes below it count (a scan's combined space places assembled
  // volumes past the end of the source, where the source has no byte). A
  // walk of the list alone, for a caller that holds the list's lock only
  // that long.
  static std::vector<Run> runs(std::span<const Found> files, uint64_t source_end);

  FoundOffsetIndex() = default;
  // Sorts the runs and joins them into stretches.
  explicit FoundOffsetIndex(std::vector<Run> runs);
  FoundOffsetIndex(std::span<const Found> files, uint64_t source_end)
      : FoundOffsetIndex(runs(files, source_end)) {}

  // The id of the file whose data covers `offset`, or none.
  std::optional<uint64_t> file_at(uint64_t offset) const;

  // The stretches, for tests: start, end (exclusive) and file id, ascending
  // and not overlapping; neighbours of one file are joined.
  struct Stretch {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t id = 0;
    bool operator==(const Stretch&) const = default;
  };
  const std::vector<Stretch>& stretches() const { return stretches_; }

 private:
  std::vector<Stretch> stretches_;
};

}  // namespace zelto
