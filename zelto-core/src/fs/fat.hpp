#pragma once
// The FAT12/16/32 reader of the scan. It lists the deleted files of one
// volume as found files (each with the clusters that most likely held it, a
// confidence and, where the guess is weak, a note) and reports the system
// area and the clusters of every live directory and file as used areas, so
// that carving passes over them. Live files are not listed. The deleted
// files are listed once the walk is done, each lowered where another entry
// wrote its clusters later (fat/claims.hpp).

#include <cstdint>
#include <string>

#include "fs/fs_ctx.hpp"
#include "types/enums.hpp"

namespace zelto {

// `part_start`: the volume's first byte on ctx.source; every offset of the
// report and of the found files is absolute on that source. `kind` (fat12,
// fat16 or fat32) sets the width of the allocation table; it is not guessed.
// Never fails: a boot sector that cannot be read or holds a zero geometry
// gives the one warning "FAT: setor de boot ilegível; usando apenas
// assinatura." and nothing else; any other damage only shortens what is
// found. A volume that runs past the end of the source (an image cut short)
// gets the warning fat_truncated_warning(missing bytes), and each file whose
// data reach into the missing part is listed with low confidence and the note
// kPastTheEndNote. The stop check is polled once per directory.
FsReport scan_fat(FsCtx& ctx, uint64_t part_start, FsKind kind);

inline constexpr const char* kPastTheEndNote =
    "os dados do arquivo ficam além do fim da origem (imagem incompleta): não pode ser recuperado inteiro";
std::string fat_truncated_warning(uint64_t missing);

}  // namespace zelto
