#pragma once
// The exFAT reader of the scan. It lists the files of deleted directory entry
// sets (and every file inside a deleted folder) as found files, each with its
// cluster chain or, where the chain is gone, the contiguous run from its first
// cluster, and reports the system area and the clusters the allocation bitmap
// marks in use as used areas, so that carving passes over them. Live files
// are not listed. The files are listed once the walk is done, each lowered
// where another gone entry wrote its clusters later (fs/fat/claims.hpp).

#include <cstdint>
#include <optional>

#include "fs/fs_ctx.hpp"

namespace zelto {

// `part_start`: the volume's first byte on ctx.source; every offset of the
// report and of the found files is absolute on that source. Never fails: a
// boot sector that cannot be read (or whose geometry no volume has) gives the
// one warning kExfatBootWarning and nothing else; a missing allocation bitmap
// gives kExfatNoBitmapWarning; any other damage only shortens what is found.
// The stop check is polled once per directory.
FsReport scan_exfat(FsCtx& ctx, uint64_t part_start);

inline constexpr const char* kExfatBootWarning = "exFAT: setor de boot ilegível.";
inline constexpr const char* kExfatNoBitmapWarning =
    "exFAT: bitmap de alocação não encontrado; confiança será menor.";
inline constexpr const char* kExfatReusedNote = "clusters já reutilizados por outros arquivos";

namespace exfat {

// Unix seconds of a packed timestamp (time in the low 16 bits, date in the
// high), taken as UTC; no value when the date is 0 or its month or day is 0
// (or the month above 12).
std::optional<int64_t> timestamp(uint32_t packed);

}  // namespace exfat

}  // namespace zelto
