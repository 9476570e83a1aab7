#pragma once
// The content checks of the file-system kinds kept in files of their own
// (content_ext.cpp, content_ntfs.cpp, content_xfs.cpp), and the small helpers every check
// shares. Internal to the content checks (content.hpp is their interface).

#include <algorithm>
#include <cstdint>
#include <optional>

#include "limits.hpp"
#include "raid_detect/content.hpp"
#include "raid_detect/judge.hpp"
#include "source/binary.hpp"
#include "source/byte_source.hpp"

namespace zelto::content {

// `len` bytes at `off`, or nothing when they cannot all be read (or are
// more than one check reads at once).
inline std::optional<Bytes> grab(const ByteSource& v, uint64_t off, uint64_t len) {
  if (len > limits::kRaidCheckReadBytes || off >= v.size() || v.size() - off < len) return std::nullopt;
  Bytes b(static_cast<size_t>(len));
  try {
    if (read_full(v, off, b) < b.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  return b;
}

// `out.size()` bytes at `off` straight into `out`, in pieces of at most
// what one check reads at once; false when they cannot all be read.
inline bool read_into(const ByteSource& v, uint64_t off, std::span<uint8_t> out) {
  if (off >= v.size() || v.size() - off < out.size()) return false;
  try {
    for (size_t done = 0; done < out.size();) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, limits::kRaidCheckReadBytes));
      if (read_full(v, off + done, out.subspan(done, n)) < n) return false;
      done += n;
    }
  } catch (const CoreError&) {
    return false;
  }
  return true;
}

inline bool all_zero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// NTFS: MFT records at their places (each carries its own number) spread
// over the whole table, the index blocks of the root folder (each carries
// its own position), the copy of the boot sector at the volume's end and
// the $MFTMirr copy of record 0.
void ntfs_check(const ByteSource& v, uint64_t start, ContentTally& t);
// The live files the MFT's records describe, read whole through their runs.
void ntfs_files(const ByteSource& v, uint64_t start, FileJudge& j);

// ext with metadata checksums: the inodes of the folders from the root
// down and those their entries name, and the folders' blocks (each
// checksum seeded with the inode's or the folder's own number).
void ext_check(const SourcePtr& v, uint64_t start, ContentTally& t);

// XFS: per allocation group the superblock copy, the AGF, AGI and AGFL
// headers (numbered with their group) and, on version 5 volumes, the roots
// of the group's B+trees (each carries its own address and group); the
// root folder's inode and those of its entries (version 5: each carries
// its own number) and its directory blocks (version 5: each carries its
// own address).
void xfs_check(const SourcePtr& v, uint64_t start, ContentTally& t);
// The live files of the folders from the root down, read whole through
// their extents.
void xfs_files(const SourcePtr& v, uint64_t start, FileJudge& j);

}  // namespace zelto::content
