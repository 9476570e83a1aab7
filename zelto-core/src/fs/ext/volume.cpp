/*
 * Opens an ext volume by turning its superblock and group descriptor table into an ExtVolume, then
 * finds single inodes through it. ext_read_groups has to succeed first, because the limits it
 * enforces on block size, inode size and per-group counts are what the later divisions and buffer
 * sizes rely on. An inode number becomes a group and an index, then a byte offset in that group's
 * inode table, then a raw record, then decoded fields. Disk reads go through ext_read_whole, so a
 * short read ends as an empty result.
 */
#include "fs/ext/volume.hpp"

#include <algorithm>

#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kSuperblockAt = 1024;
constexpr uint64_t kSuperblockBytes = 1024;
// The block size is 1024 shifted left by this log, so 6 gives the 65536 maximum.
constexpr uint32_t kMaxLogBlockSize = 6;
constexpr uint64_t kMinInodeSize = 128;
constexpr uint64_t kMaxInodeSize = 4096;
constexpr uint64_t kInodeBytesLooked = 152;
constexpr uint32_t kIncompat64Bit = 0x80;

}  // namespace

uint64_t ExtVolume::group_blocks(uint64_t g) const {
  const uint64_t first = group_first_block(g);
  // The last group may be short: with 20000 blocks, first block 1 and 8192 per group, group 2
  // starts at 16385 and holds 3615. Comparing first keeps the subtraction from wrapping.
  return first < blocks_count ? std::min(blocks_per_group, blocks_count - first) : 0;
}

std::optional<uint64_t> ExtVolume::block_offset(uint64_t block) const {
  const auto rel = checked_mul(block, block_size);
  return rel ? checked_add(part_start, *rel) : std::nullopt;
}

std::optional<Bytes> ExtVolume::read_block(uint64_t block) const {
  if (block >= blocks_count) return std::nullopt;
  const auto at = block_offset(block);
  if (!at) return std::nullopt;
  Bytes b(block_size);
  if (!ext_read_whole(*source, *at, b)) return std::nullopt;
  return b;
}

std::optional<ExtVolume> ext_read_groups(SourcePtr source, uint64_t part_start) {
  if (!source) return std::nullopt;
  const auto sb_at = checked_add(part_start, kSuperblockAt);
  if (!sb_at) return std::nullopt;
  Bytes sb(kSuperblockBytes);
  if (!ext_read_whole(*source, *sb_at, sb)) return std::nullopt;
  if (le16(sb, 56) != kExtMagic) return std::nullopt;
  const uint32_t log_block = le32(sb, 24);
  if (log_block > kMaxLogBlockSize) return std::nullopt;
  const uint32_t revision = le32(sb, 76);
  // Revision 0 has no inode size field to trust, so its records are fixed at 128 bytes.
  uint64_t inode_size = kMinInodeSize;
  if (revision != 0) {
    inode_size = le16(sb, 88);
    if (inode_size < kMinInodeSize || inode_size > kMaxInodeSize) return std::nullopt;
  }
  const bool wide = (le32(sb, 96) & kIncompat64Bit) != 0;

  ExtVolume v;
  v.source = std::move(source);
  v.part_start = part_start;
  v.block_size = uint64_t{1024} << log_block;
  v.blocks_count = le32(sb, 4);
  if (wide) v.blocks_count |= uint64_t{le32(sb, 336)} << 32;
  v.first_data_block = le32(sb, 20);
  // A zero here or in the inode count below would make later divisions by it undefined.
  v.blocks_per_group = std::max<uint64_t>(1, le32(sb, 32));
  v.inodes_per_group = std::max<uint64_t>(1, le32(sb, 40));
  v.inode_size = inode_size;
  v.inodes_count = le32(sb, 0);
  v.journal_inode = le32(sb, 224);

  uint64_t desc_size = 32;
  // The wide fields are read up to byte 52 of a descriptor, so 64 bytes is the least that keeps
  // them inside the subspan.
  if (wide) desc_size = std::max<uint64_t>(64, le16(sb, 254));
  // Rounds up so a partial last group counts: (20000 - 1 + 8191) / 8192 is 3.
  const uint64_t group_count = v.blocks_count < v.first_data_block
                                   ? 0
                                   : (v.blocks_count - v.first_data_block + v.blocks_per_group - 1) / v.blocks_per_group;
  // The group count comes from the disk (blocks per group may be 1): a table
  // that would not fit the cap is damage, and the volume is not read.
  const auto table_bytes = checked_mul(desc_size, group_count);
  if (!table_bytes || *table_bytes > limits::kMaxTableBytes) return std::nullopt;
  // The table starts in the block after the superblock's: byte 2048 with 1 KiB blocks and first
  // block 1, byte 4096 with 4 KiB blocks and first block 0.
  const auto table_at = v.block_offset(v.first_data_block + 1);
  // Checked before the buffer is allocated, and by subtraction so that offset plus length cannot
  // overflow.
  if (!table_at || *table_at > v.source->size() || *table_bytes > v.source->size() - *table_at) return std::nullopt;
  Bytes table(*table_bytes);
  if (!ext_read_whole(*v.source, *table_at, table)) return std::nullopt;

  v.groups.reserve(group_count);
  for (uint64_t g = 0; g < group_count; ++g) {
    const ByteSpan d = ByteSpan(table).subspan(g * desc_size, desc_size);
    ExtGroup grp;
    grp.block_bitmap = le32(d, 0);
    grp.inode_bitmap = le32(d, 4);
    grp.inode_table = le32(d, 8);
    grp.flags = le16(d, 18);
    grp.never_used_inodes = le16(d, 28);
    if (wide) {
      grp.block_bitmap |= uint64_t{le32(d, 32)} << 32;
      grp.inode_bitmap |= uint64_t{le32(d, 36)} << 32;
      grp.inode_table |= uint64_t{le32(d, 40)} << 32;
      grp.never_used_inodes |= uint32_t{le16(d, 50)} << 16;
    }
    v.groups.push_back(grp);
  }
  return v;
}

std::optional<ExtInode> ext_decode_inode(ByteSpan r) {
  if (r.size() < kMinInodeSize) return std::nullopt;
  ExtInode in;
  in.mode = le16(r, 0);
  in.size = le32(r, 4);
  in.atime = le32(r, 8);
  in.mtime = le32(r, 16);
  in.dtime = le32(r, 20);
  in.links = le16(r, 26);
  in.flags = le32(r, 32);
  std::copy_n(r.begin() + 40, in.block.size(), in.block.begin());
  // is_file() reads the mode, so the mode must be decoded before this line.
  if (in.is_file()) in.size |= uint64_t{le32(r, 108)} << 32;
  if (r.size() >= kInodeBytesLooked) in.crtime = le32(r, 144);
  return in;
}

std::optional<Bytes> ext_read_inode_record(const ExtVolume& v, uint64_t n) {
  if (n == 0 || n > v.inodes_count) return std::nullopt;
  // Inode numbers start at 1: with 2048 per group, inode 2048 is group 0 index 2047 and inode 2049
  // is group 1 index 0.
  const uint64_t group = (n - 1) / v.inodes_per_group;
  const uint64_t index = (n - 1) % v.inodes_per_group;
  // inodes_count is read from the disk independently of the group count, so passing the first
  // check does not prove the group exists.
  if (group >= v.groups.size()) return std::nullopt;
  const auto table = v.block_offset(v.groups[group].inode_table);
  const auto rel = checked_mul(index, v.inode_size);
  const auto at = table && rel ? checked_add(*table, *rel) : std::nullopt;
  if (!at) return std::nullopt;
  Bytes rec(v.inode_size);
  if (!ext_read_whole(*v.source, *at, rec)) return std::nullopt;
  return rec;
}

std::optional<ExtInode> ext_read_inode(const ExtVolume& v, uint64_t n) {
  const auto rec = ext_read_inode_record(v, n);
  return rec ? ext_decode_inode(*rec) : std::nullopt;
}

bool ext_read_whole(const ByteSource& src, uint64_t at, std::span<uint8_t> out) {
  try {
    return read_full(src, at, out) == out.size();
  } catch (const CoreError&) {
    return false;
  }
}

}  // namespace zelto
