#pragma once
// Content checks that tell a right RAID geometry from a wrong one: each reads
// structures of one file-system kind that lie apart from one another on the
// volume (directory entries and the clusters or inodes they name, both
// copies of a FAT, per-group headers, B-tree nodes and their checksums) and
// counts how many read back coherently. Under a wrong chunk size, layout or
// disk order the structures past the first stripe come from the wrong place
// and stop agreeing; under the right one they all agree.
//
// Only reads, never throws for damaged data: what cannot be read counts as
// not examined.

#include <cstdint>
#include <optional>

#include "source/byte_source.hpp"
#include "types/enums.hpp"

namespace zelto {

struct ContentTally {
  uint64_t examined = 0;  // structures looked at (empty ones are not counted)
  uint64_t matched = 0;   // of these, those that read coherently
  uint64_t reach = 0;     // where the farthest matched structure ends, on the volume
  void see(bool ok, uint64_t end) {
    ++examined;
    if (!ok) return;
    ++matched;
    if (end > reach) reach = end;
  }
};

// The check of the volume of `kind` that starts at `start`, or no value for a
// kind without one here (ext and NTFS are ranked by their own checks).
std::optional<ContentTally> content_check(const ByteSource& volume, uint64_t start, FsKind kind);

}  // namespace zelto
