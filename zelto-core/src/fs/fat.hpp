#pragma once
// The FAT12/16/32 reader of the scan. It lists the deleted files of one
// volume as found files (each with the clusters that most likely held it, a
// confidence and, where the guess is weak, a note) and reports the system
// area and the clusters of every live directory and file as used areas, so
// that carving passes over them. Live files are not listed.

#include <cstdint>

#include "fs/fs_ctx.hpp"
#include "types/enums.hpp"

namespace zelto {

// `part_start`: the volume's first byte on ctx.source; every offset of the
// report and of the found files is absolute on that source. `kind` (fat12,
// fat16 or fat32) sets the width of the allocation table; it is not guessed.
// Never fails: a boot sector that cannot be read or holds a zero geometry
// gives the one warning "FAT: setor de boot ilegível; usando apenas
// assinatura." and nothing else; any other damage only shortens what is
// found. The stop check is polled once per directory.
FsReport scan_fat(FsCtx& ctx, uint64_t part_start, FsKind kind);

}  // namespace zelto
