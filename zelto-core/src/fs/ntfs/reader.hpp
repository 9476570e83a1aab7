#pragma once
// The NTFS volume reader: finds the master file table through its own record
// 0 (or the copy in $MFTMirr), reads every record in batches of at most 1 MiB,
// and emits one Found per deleted file it can place on the disk, with its
// folder path rebuilt from the parent references of the folder records. Files
// still in use are not listed: their clusters, and the $MFT's own, become the
// report's used areas. Never fails; damage becomes warnings.

#include <cstdint>
#include <optional>
#include <span>

#include "fs/fs_ctx.hpp"

namespace zelto {

// What the boot sector says about the volume's layout, already checked.
struct NtfsGeometry {
  uint64_t bytes_per_sector = 0;  // also the stride of every record's fixup
  uint64_t cluster_size = 0;
  uint64_t record_size = 0;  // 256 to 65536
  uint64_t mft_cluster = 0;
  uint64_t mirror_cluster = 0;
};

// The layout from a 512-byte boot sector, or nothing when the cluster size is
// 0 or not representable, or the record size lies outside 256 to 65536. A
// sectors-per-cluster byte above 0x80 stands for 2^(256 - value) sectors, the
// form formatters write for clusters of 128 KiB and more.
std::optional<NtfsGeometry> ntfs_geometry(std::span<const uint8_t, 512> boot);

// Reads the volume whose first byte is at `part_start` on ctx.source. Every
// offset in the report and in the emitted files is absolute on that source.
// Polls the stop check before each batch of records and before each emitted
// file; reports progress in records after each batch.
FsReport scan_ntfs(FsCtx& ctx, uint64_t part_start);

}  // namespace zelto
