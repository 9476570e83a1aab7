#pragma once
// The file-system readers of the scan, one per volume kind, in one table: a
// reader that arrives is added there and nowhere else.

#include <cstdint>

#include "fs/fs_ctx.hpp"
#include "types/enums.hpp"

namespace zelto {

// Every reader has this shape; `kind` matters only to readers that cover
// several kinds (FAT12/16/32).
using FsReader = FsReport (*)(FsCtx& ctx, uint64_t part_start, FsKind kind);

// The reader of that kind of volume, or nullptr when the scan has none.
FsReader reader_for(FsKind kind);

}  // namespace zelto
