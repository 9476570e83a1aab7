#pragma once
// The XFS reader of the scan (format 4 and 5 volumes). XFS clears a freed
// inode's extent count but may leave its old extent records in the inode;
// the reader takes each freed inode of the inode B+trees whose records still
// make a plausible file and lists it, named after a deleted directory entry
// that still points to it (else after its inode number), typed and sized by
// the header probe. It reports the volume's free areas from the free-space
// B+trees by block number, which a deep scan carves. Live files are never
// listed. Never fails: an unrecognised volume gives an empty report.

#include <cstdint>

#include "fs/fs_ctx.hpp"

namespace zelto {

// The stop check is polled per AG, per directory and per inode chunk;
// progress counts AGs.
// The freed inodes are decoded and their heads probed on up to
// kXfsMaxWorkers threads (as many as the machine has cores); the files are
// still emitted on the calling thread, in the same order as by one thread.
FsReport scan_xfs(FsCtx& ctx, uint64_t part_start);
// The same with a given number of decoding threads (1: the calling thread
// alone).
FsReport scan_xfs(FsCtx& ctx, uint64_t part_start, unsigned workers);
inline constexpr unsigned kXfsMaxWorkers = 4;

inline constexpr const char* kXfsFreeNote = "inode XFS liberado; lista de extents recuperada do próprio inode";
inline constexpr const char* kXfsReusedNote = "blocos do arquivo já reaproveitados";
inline constexpr const char* kXfsLostSizeSuffix = "; tamanho exato perdido: usando todos os blocos";

}  // namespace zelto
