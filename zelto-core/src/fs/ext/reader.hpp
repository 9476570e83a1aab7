#pragma once
// The ext2/ext3/ext4 volume reader of the scan. It reads the block bitmaps
// (the volume's free areas are its whole contribution to the carving plan),
// walks the live directory tree once for the names of live inodes and the
// names deleted entries still hold, and lists every deleted regular file it
// can place on the disk, preferring an older complete copy of the inode from
// the journal to the cleared one in the inode table. Live files are not
// listed. Never fails: an unreadable volume gives an empty report.

#include <cstdint>
#include <optional>

#include "formats/carve_hit.hpp"
#include "fs/fs_ctx.hpp"

namespace zelto {

FsReport scan_ext(FsCtx& ctx, uint64_t part_start);

// What the header probe says of the bytes of a deleted file whose size was
// lost: its kind and length, if any.
CarveAnswer ext_sniff_kind(const ByteSource& source, uint64_t offset, ByteSpan header, uint64_t max_size);

// How plausible the volume's directory tree looks, from 1 to 11 (the share of
// examined entries pointing to inodes in use, and of folders holding a
// correct "." entry), or nothing when the volume is not readable ext or its
// tree offers no entry to examine. Used to rank candidate RAID layouts.
std::optional<double> ext_dir_coherence(SourcePtr source, uint64_t part_start);

}  // namespace zelto
