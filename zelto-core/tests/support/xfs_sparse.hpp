#pragma once
// XFS volumes made by mkfs.xfs and the running kernel through a loop mount
// (root only; test::loop_mount_unavailable() says why not), holding a sparse
// file and a preallocated one that were then deleted, and what the kernel
// and xfs_db say of their extents.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/xfs/volume.hpp"
#include "types/data_loc.hpp"

namespace zelto::test {

// How the files were deleted.
enum class XfsDeletion {
  // Synced and frozen first: every inode written home with its extents.
  kWrittenBack,
  // Synced first: the data is on disk, the inodes only in the log.
  kSynced,
  // Deleted at once, before anything was written back, then unmounted.
  kUnsynced,
};

struct XfsSparseFile {
  std::string name;  // in /dados
  Bytes bytes;       // what was written (holes and unwritten ranges as zeros)
  uint64_t inode = 0;
  // Its extents as the kernel mapped them just before the deletion (xfs_io
  // bmap): stored runs, unwritten ones sparse at their blocks, holes sparse
  // at 0. Empty when taking them would have written the file back.
  std::vector<Extent> mapped;
};

struct XfsSparseVolume {
  std::filesystem::path image;
  // velho.bin: 2 MiB, deleted first; prealoc.bin: 2 MiB preallocated over
  // velho's freed blocks, its first 4 KiB written; esparso.bin: 64 KiB, an
  // 8 MiB hole, 64 KiB, a 90 MiB hole, 64 KiB. Beside them 24 live files
  // keep /dados in a directory block. muitos.bin: 12 pieces of 64 KiB
  // written 512 KiB apart, each but the last followed 192 KiB on by 64 KiB
  // preallocated: 23 extents, more than its inode holds, so that its list
  // lies in an extent B+tree block.
  XfsSparseFile old_file, prealloc, sparse, many;
};

XfsSparseVolume xfs_sparse_volume(XfsDeletion how);

// The extent records a freed inode's literal area still holds, as xfs_db
// prints them once the inode's extent count is set back (on a copy of the
// image): up to the first record of no blocks.
std::vector<XfsExtent> xfs_db_freed_records(const std::filesystem::path& img, uint64_t ino);

}  // namespace zelto::test
