#pragma once
// The file-system readers of the scan, one per volume kind, in one table: a
// reader that arrives is added there and nowhere else. The table has an entry
// for every FsKind, either its reader or an explicit "carve only", so a new
// kind cannot slip through without a decision.

#include <cstdint>

#include "fs/fs_ctx.hpp"
#include "types/enums.hpp"

namespace zelto {

// Every reader has this shape; `kind` matters only to readers that cover
// several kinds (FAT12/16/32).
using FsReader = FsReport (*)(FsCtx& ctx, uint64_t part_start, FsKind kind);

// What the scan does with a volume of one kind: read it with its reader, or
// leave it to carving alone. Exactly one of the two is set.
struct VolumeReading {
  FsReader reader = nullptr;
  bool carve_only = false;
};

// The entry of that kind; a code outside the enumeration is carve only.
VolumeReading volume_reading(FsKind kind);

// The reader of that kind of volume, or nullptr when the scan has none.
FsReader reader_for(FsKind kind);

}  // namespace zelto
