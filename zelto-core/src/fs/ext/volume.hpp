#pragma once
// The ext2/ext3/ext4 toolkit's ground floor: the superblock and the group
// descriptor table of a volume, and single inodes read by number. Everything
// here only reads; a failure is an absent answer and the caller decides what
// that means. Offsets are absolute on the source the volume was opened on.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

inline constexpr uint16_t kExtMagic = 0xEF53;
inline constexpr uint64_t kExtRootInode = 2;
// Inodes below this number belong to the file system itself.
inline constexpr uint64_t kExtFirstUserInode = 11;

inline constexpr uint16_t kExtModeTypeMask = 0xF000;
inline constexpr uint16_t kExtModeDir = 0x4000;
inline constexpr uint16_t kExtModeFile = 0x8000;
inline constexpr uint32_t kExtFlagExtents = 0x80000;
inline constexpr uint32_t kExtFlagInline = 0x10000000;
inline constexpr uint16_t kExtGroupInodeTableUninit = 0x1;
inline constexpr uint16_t kExtGroupBlockBitmapUninit = 0x2;

struct ExtGroup {
  uint64_t block_bitmap = 0;
  uint64_t inode_bitmap = 0;
  uint64_t inode_table = 0;
  uint16_t flags = 0;
  uint32_t never_used_inodes = 0;  // at the end of the inode table
};

struct ExtVolume {
  SourcePtr source;
  uint64_t part_start = 0;
  uint64_t block_size = 1024;  // 1024 to 65536
  uint64_t blocks_count = 0;
  uint64_t first_data_block = 0;
  uint64_t blocks_per_group = 1;  // at least 1
  uint64_t inodes_per_group = 1;  // at least 1
  uint64_t inode_size = 128;      // 128..4096
  uint64_t inodes_count = 0;
  uint32_t journal_inode = 0;  // 0: no journal
  std::vector<ExtGroup> groups;

  // First block and block count of group g (which must exist).
  uint64_t group_first_block(uint64_t g) const { return first_data_block + g * blocks_per_group; }
  uint64_t group_blocks(uint64_t g) const;
  // Absolute offset of a block number; nothing when it leaves 64 bits.
  std::optional<uint64_t> block_offset(uint64_t block) const;
  // One whole block, or nothing (out of range, failed or short read).
  std::optional<Bytes> read_block(uint64_t block) const;
};

// The inode fields the readers use; an inode record is inode_size bytes, and
// only its first 152 are looked at.
struct ExtInode {
  uint16_t mode = 0;
  uint64_t size = 0;  // high half only for regular files
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint32_t dtime = 0;
  uint16_t links = 0;
  uint32_t flags = 0;
  std::array<uint8_t, 60> block{};  // extent tree root or 15 block pointers
  uint32_t crtime = 0;              // 0 when the record is too small to hold it

  bool is_dir() const { return (mode & kExtModeTypeMask) == kExtModeDir; }
  bool is_file() const { return (mode & kExtModeTypeMask) == kExtModeFile; }
};

// The superblock at part_start + 1024 and the whole descriptor table, or
// nothing: a failed or short read, a wrong magic, a block size above 64 KiB,
// an inode size outside 128..4096, or a descriptor table larger than
// limits::kMaxTableBytes (a damaged group count) or that cannot be read whole.
// Exactly out.size() bytes at `at`, or false (short read or I/O error).
bool ext_read_whole(const ByteSource& src, uint64_t at, std::span<uint8_t> out);

std::optional<ExtVolume> ext_read_groups(SourcePtr source, uint64_t part_start);

// Decodes one inode record (at least 128 bytes; the creation time is read
// only when the record is at least 152 bytes long).
std::optional<ExtInode> ext_decode_inode(ByteSpan record);

// Inode n, or nothing: 0, above inodes_count, in a group that does not exist,
// or a failed or short read.
std::optional<ExtInode> ext_read_inode(const ExtVolume& volume, uint64_t n);
// The raw record of inode n under the same rules.
std::optional<Bytes> ext_read_inode_record(const ExtVolume& volume, uint64_t n);

}  // namespace zelto
