#pragma once
// The HFS+ (and HFSX) reader of the scan. It lists the files whose catalog
// records survive in the free space of catalog leaf nodes and in the copies
// of leaf nodes the journal still holds, each with its extents (overflow
// records included), its folder from the thread records and whether its
// blocks are still free; and it reports the free areas of the allocation
// file, which the scan carves. Files the live catalog lists are not listed.

#include <cstdint>
#include <optional>

#include "fs/fs_ctx.hpp"

namespace zelto {

// `part_start`: the partition's first byte on ctx.source (an HFS wrapper
// there is followed to the volume inside it). Never fails: a volume that
// cannot be recognised gives an empty report; an unreadable catalog the one
// warning kHfsCatalogWarning. The stop check is polled before each live leaf
// node and each 4 MiB of journal.
FsReport scan_hfsplus(FsCtx& ctx, uint64_t part_start);

// Where the HFS+ volume of a partition starts: the partition itself when its
// header (at +1024) says "H+" or "HX", the volume embedded in an HFS wrapper
// when the wrapper says it holds one; no value otherwise.
std::optional<uint64_t> hfs_wrapper_offset(const ByteSource& source, uint64_t start);

inline constexpr const char* kHfsCatalogWarning = "HFS+: catálogo ilegível.";
inline constexpr const char* kHfsFreeNote = "registro apagado do catálogo HFS+; blocos ainda livres";
inline constexpr const char* kHfsReusedNote = "alguns blocos do arquivo já foram reaproveitados";

}  // namespace zelto
