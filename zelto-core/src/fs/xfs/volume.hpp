#pragma once
// The on-disk pieces of an XFS volume (format 4 and 5) the reader needs: the
// superblock's geometry, inode and block number arithmetic, inode cores,
// extent records, and walks of the AG B+trees (free space, inodes) and of a
// file's extent B+tree. All integers on disk are big-endian. Every walk is
// bounded and every field read is checked against its buffer.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "source/binary.hpp"
#include "source/byte_source.hpp"

namespace zelto {

struct XfsVolume {
  SourcePtr source;
  uint64_t part_start = 0;
  uint32_t block_size = 0;
  uint32_t ag_blocks = 0;  // blocks per AG
  uint32_t ag_count = 0;
  uint32_t inode_size = 0;
  uint32_t sector_size = 0;
  uint64_t root_inode = 0;
  uint64_t data_blocks = 0;
  unsigned inopblog = 0;  // log2 of inodes per block
  unsigned agblklog = 0;  // log2 of blocks per AG (as the superblock rounds it)
  bool v5 = false;
  bool ftype = false;  // directory entries carry a file-type byte
  uint64_t log_start = 0;   // fsblock of the internal log; 0: the log lies elsewhere
  uint32_t log_blocks = 0;  // its length in blocks
  uint32_t ino_align = 0;   // inode chunk alignment in blocks (0: none)

  // Byte offset of an AG's first block on the source; no value on overflow.
  std::optional<uint64_t> ag_start(uint64_t agno) const;
  // Byte offset of a file-system block number (AG number above the low
  // agblklog bits); no value when the AG or the AG block is out of range.
  std::optional<uint64_t> fsblock_offset(uint64_t fsb) const;
  std::optional<uint64_t> agblock_offset(uint64_t agno, uint64_t agbno) const;
  // Byte offset of an inode; no value when the number is out of range.
  std::optional<uint64_t> inode_offset(uint64_t ino) const;
  // The low bits of an inode number that hold the AG-relative inode.
  unsigned agino_bits() const { return agblklog + inopblog; }
  uint64_t fsb_agno(uint64_t fsb) const { return agblklog >= 64 ? 0 : fsb >> agblklog; }
  uint64_t fsb_agbno(uint64_t fsb) const { return fsb & ((uint64_t{1} << agblklog) - 1); }
};

// The superblock test on the partition's first 512 bytes; no value when they
// are not an XFS superblock this reader can work with (including a geometry
// whose logarithms disagree with the sizes or make shifts of 64 or more).
std::optional<XfsVolume> xfs_parse_superblock(ByteSpan sb, SourcePtr source, uint64_t part_start);
std::optional<XfsVolume> xfs_read_volume(SourcePtr source, uint64_t part_start);

// One inode's bytes (inode-size of them), or none when the number is out of
// range, the read is short or fails, or the magic is not "IN".
std::optional<Bytes> xfs_read_inode(const XfsVolume& v, uint64_t ino);

// Fields of an inode core. `in` is an inode whose magic was checked and which
// holds at least 100 bytes.
namespace xfs_inode {
inline constexpr uint16_t kTypeMask = 0xF000;
inline constexpr uint16_t kTypeDir = 0x4000;
inline constexpr uint8_t kFormatLocal = 1;
inline constexpr uint8_t kFormatExtents = 2;
inline constexpr uint8_t kFormatBtree = 3;
bool has_magic(ByteSpan in);
uint16_t mode(ByteSpan in);
inline bool is_dir(ByteSpan in) { return (mode(in) & kTypeMask) == kTypeDir; }
uint8_t format(ByteSpan in);
uint32_t links(ByteSpan in);
uint32_t extent_count(ByteSpan in);
// Where the literal area starts (100, or 176 for version 3 inodes).
uint32_t literal_start(ByteSpan in);
// The data fork: literal start up to the attribute fork (or the inode's end);
// empty when the attribute fork offset points before it or past the inode.
ByteSpan data_fork(ByteSpan in);
// Times as signed Unix seconds; none when the field is 0 or absent. A
// version 3 inode with the big-timestamp flag holds one 64-bit count of
// nanoseconds from 1901-12-13 per time, the others 32-bit seconds.
std::optional<int64_t> accessed(ByteSpan in);
std::optional<int64_t> modified(ByteSpan in);
std::optional<int64_t> created(ByteSpan in);
// The modification time to the nanosecond, as a count that orders times
// (nanoseconds from 1901-12-13, as big timestamps count); 0 when none.
uint64_t modified_order(ByteSpan in);
}  // namespace xfs_inode

// A time's seconds (unsigned, as 32-bit fields are read) and nanoseconds as
// the ordering count of modified_order.
uint64_t xfs_time_order(uint64_t seconds, uint64_t nanoseconds);

// One extent record: file offset and start in blocks, length in blocks.
// An unwritten extent was allocated (preallocated) but never written: the
// file reads zeros there, whatever its blocks still hold.
struct XfsExtent {
  uint64_t file_offset = 0;
  uint64_t start = 0;  // fsblock
  uint64_t count = 0;
  bool unwritten = false;
  bool operator==(const XfsExtent&) const = default;
};
XfsExtent xfs_decode_extent(ByteSpan rec16);
// The same packed back into 16 bytes (tests and fixture writers).
void xfs_encode_extent(const XfsExtent& e, uint8_t* out16);

// Every leaf record of one AG B+tree (short block pointers) to `on_record`,
// in key order: descends the leftmost path, then follows the leaves' right
// siblings (a block met twice ends the chain).
void xfs_ag_tree_walk(const XfsVolume& v, uint64_t agno, uint32_t root, uint32_t levels, size_t rec_size,
                      size_t key_size, const std::function<void(ByteSpan rec)>& on_record);

// Appends the extent records below one extent B+tree block. `level` (as the
// parent says) decides node or leaf; `depth` counts the blocks above, the
// inode's root's children being depth 0. `budget` is the number of tree
// blocks still allowed to be read for this file; each read takes one.
// With `owner` (an inode number) set, a block is taken only when it says
// it belongs to that inode (format 5 blocks carry their owner; format 4
// blocks are then never taken) and stands at the level its parent gives: the
// blocks of a deleted file's tree are free, and may hold another's by now.
void xfs_extent_tree_walk(const XfsVolume& v, uint64_t fsb, unsigned level, std::vector<XfsExtent>& out, unsigned depth,
                          uint64_t& budget, uint64_t owner = 0);

// The extent records of an inode's data fork: an extent list (at most the
// fork's room and the inode's extent count) or a B+tree rooted in the fork.
std::vector<XfsExtent> xfs_fork_extents(const XfsVolume& v, ByteSpan inode);

}  // namespace zelto
