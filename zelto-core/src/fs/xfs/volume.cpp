/*
 * Turns XFS on-disk structures into byte offsets, inode fields and extent lists. A volume starts
 * from its superblock, whose checked geometry feeds the offset arithmetic; the inode, AG tree and
 * extent tree readers all go through that arithmetic before touching the source. Block numbers
 * found on disk are treated as unproven: a number outside the volume, a failed read or a wrong
 * magic ends that branch and keeps what was already gathered. The tree walks are also bounded by
 * limits, so damaged pointers cannot make them run on without end.
 */
#include "fs/xfs/volume.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "limits.hpp"

namespace zelto {
namespace {

// Turns a CoreError from the source into false with an empty buffer, so one bad block does not end
// a scan. Callers still compare the buffer's size with what they decode.
bool read_into(const ByteSource& src, uint64_t at, Bytes& buf, size_t want) {
  try {
    buf = read_range(src, at, want);
    return true;
  } catch (const CoreError&) {
    buf.clear();
    return false;
  }
}

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// A big timestamp counts nanoseconds from the lowest 32-bit time, 2^31
// seconds before the epoch.
constexpr int64_t kBigTimeEpochShift = int64_t{1} << 31;
constexpr uint64_t kFlag2BigTime = 0x8;

constexpr uint32_t kSbMagic = 0x58465342;  // "XFSB"
constexpr uint16_t kInodeMagic = 0x494E;   // "IN"
constexpr uint32_t kBmapMagic = 0x424D4150;   // "BMAP"
constexpr uint32_t kBmap3Magic = 0x424D4133;  // "BMA3"

}  // namespace

// Bounds are tested before the arithmetic, and a result that would overflow gives nullopt. With
// 1000 blocks per AG and 4096-byte blocks, AG 2 block 5 is block 2005, so 8,212,480 bytes past
// part_start.
std::optional<uint64_t> XfsVolume::agblock_offset(uint64_t agno, uint64_t agbno) const {
  if (agno >= ag_count || agbno >= ag_blocks) return std::nullopt;
  const auto blocks = checked_add(agbno, agno * ag_blocks);  // both below 2^32
  if (!blocks) return std::nullopt;
  const auto bytes = checked_mul(*blocks, block_size);
  if (!bytes) return std::nullopt;
  return checked_add(part_start, *bytes);
}

std::optional<uint64_t> XfsVolume::ag_start(uint64_t agno) const { return agblock_offset(agno, 0); }

// An XFS block number packs the AG number above the block within the AG, so it must be split and
// not multiplied by the block size directly.
std::optional<uint64_t> XfsVolume::fsblock_offset(uint64_t fsb) const {
  return agblock_offset(fsb_agno(fsb), fsb_agbno(fsb));
}

// The number holds, from the top, the AG, the block in the AG and the slot in the block. With
// inopblog 3 and 512-byte inodes, an in-AG number of 43 is block 5, slot 3, so 1536 bytes into
// that block.
std::optional<uint64_t> XfsVolume::inode_offset(uint64_t ino) const {
  const unsigned bits = agino_bits();
  const uint64_t agno = ino >> bits;
  const uint64_t agino = ino & ((uint64_t{1} << bits) - 1);
  const uint64_t agbno = agino >> inopblog;
  const uint64_t slot = agino & ((uint64_t{1} << inopblog) - 1);
  const auto block = agblock_offset(agno, agbno);
  if (!block) return std::nullopt;
  return checked_add(*block, slot * inode_size);
}

std::optional<XfsVolume> xfs_parse_superblock(ByteSpan sb, SourcePtr source, uint64_t part_start) {
  if (sb.size() < 512 || be32(sb, 0) != kSbMagic) return std::nullopt;
  XfsVolume v;
  v.block_size = be32(sb, 4);
  v.data_blocks = be64(sb, 8);
  v.root_inode = be64(sb, 56);
  v.ag_blocks = be32(sb, 84);
  v.ag_count = be32(sb, 88);
  v.v5 = (be16(sb, 100) & 0xF) == 5;
  v.sector_size = be16(sb, 102);
  v.inode_size = be16(sb, 104);
  v.inopblog = u8(sb, 123);
  v.agblklog = u8(sb, 124);
  if (v.block_size < 512 || v.block_size > 65536 || !std::has_single_bit(v.block_size)) return std::nullopt;
  if (v.ag_blocks == 0 || v.ag_count == 0) return std::nullopt;
  // The lower bound also guarantees that a whole inode contains the 176-byte header of a version 3
  // inode.
  if (v.inode_size < 256 || v.inode_size > 2048) return std::nullopt;
  // The logarithms are shift counts of the inode and block number arithmetic:
  // they must agree with the sizes they stand for and leave room in 64 bits.
  if (v.block_size % v.inode_size != 0 || !std::has_single_bit(v.block_size / v.inode_size) ||
      v.inopblog != static_cast<unsigned>(std::countr_zero(v.block_size / v.inode_size)))
    return std::nullopt;
  if (v.agblklog + v.inopblog >= 64) return std::nullopt;
  // Tells whether directory entries carry a file type byte; format 5 and format 4 keep that
  // feature bit in different superblock fields.
  v.ftype = v.v5 ? (be32(sb, 216) & 0x1) != 0 : (be32(sb, 200) & 0x200) != 0;
  v.log_start = be64(sb, 48);
  v.log_blocks = be32(sb, 96);
  v.ino_align = be32(sb, 180);
  v.source = std::move(source);
  v.part_start = part_start;
  return v;
}

std::optional<XfsVolume> xfs_read_volume(SourcePtr source, uint64_t part_start) {
  Bytes sb;
  if (!read_into(*source, part_start, sb, 512) || sb.size() < 512) return std::nullopt;
  return xfs_parse_superblock(sb, std::move(source), part_start);
}

// Link count and mode are not looked at, so a freed inode that kept its magic is returned just
// like a live one.
std::optional<Bytes> xfs_read_inode(const XfsVolume& v, uint64_t ino) {
  const auto at = v.inode_offset(ino);
  if (!at) return std::nullopt;
  Bytes b;
  if (!read_into(*v.source, *at, b, v.inode_size) || b.size() < v.inode_size || !xfs_inode::has_magic(b))
    return std::nullopt;
  return b;
}

namespace xfs_inode {

// The size test covers the fixed fields below offset 100 that the plain accessors read, so call
// this before them.
bool has_magic(ByteSpan in) { return in.size() >= 100 && be16(in, 0) == kInodeMagic; }
uint16_t mode(ByteSpan in) { return be16(in, 2); }
uint8_t format(ByteSpan in) { return u8(in, 5); }
uint32_t links(ByteSpan in) { return be32(in, 16); }
uint32_t extent_count(ByteSpan in) { return be32(in, 76); }
uint32_t literal_start(ByteSpan in) { return u8(in, 4) >= 3 ? 176 : 100; }

// The fork offset counts 8-byte units from the literal area, and 0 means no attribute fork
// follows. In a 512-byte version 3 inode an offset of 35 ends the data fork at 176 + 280 = 456.
// Clamping to the inode keeps a damaged offset inside the buffer.
ByteSpan data_fork(ByteSpan in) {
  const uint32_t lit = literal_start(in);
  if (in.size() <= lit) return {};
  const uint32_t forkoff = u8(in, 82);
  const uint64_t end = forkoff != 0 ? std::min<uint64_t>(lit + uint64_t{forkoff} * 8, in.size()) : in.size();
  return in.subspan(lit, end - lit);
}

namespace {

bool big_time(ByteSpan in) {
  if (u8(in, 4) < 3) return false;
  const auto flags2 = try_be64(in, 120);
  return flags2 && (*flags2 & kFlag2BigTime) != 0;
}

// A stored zero is taken as no time at all. In the big form, 2^31 seconds' worth of nanoseconds
// comes out as 0, the epoch.
std::optional<int64_t> time_at(ByteSpan in, uint64_t at) {
  if (big_time(in)) {
    const auto ns = try_be64(in, at);
    if (!ns || *ns == 0) return std::nullopt;
    return static_cast<int64_t>(*ns / kNanosPerSecond) - kBigTimeEpochShift;
  }
  const auto s = try_be32(in, at);
  if (!s || *s == 0) return std::nullopt;
  return static_cast<int64_t>(*s);
}

}  // namespace

std::optional<int64_t> accessed(ByteSpan in) { return time_at(in, 32); }
// A sort key, not a date: big timestamps are used raw and the older form is shifted onto the same
// scale, so copies of either form compare directly. 0 means unknown.
uint64_t modified_order(ByteSpan in) {
  if (big_time(in)) return try_be64(in, 40).value_or(0);
  const auto s = try_be32(in, 40);
  const auto ns = try_be32(in, 44);
  if (!s || !ns || (*s == 0 && *ns == 0)) return 0;
  return xfs_time_order(*s, *ns);
}
std::optional<int64_t> modified(ByteSpan in) { return time_at(in, 40); }
std::optional<int64_t> created(ByteSpan in) {
  if (u8(in, 4) < 3) return std::nullopt;
  return time_at(in, 144);
}

}  // namespace xfs_inode

uint64_t xfs_time_order(uint64_t seconds, uint64_t nanoseconds) {
  // Seconds below 2^32 and nanoseconds capped below one second: the count
  // stays below 2^33 × 10^9, inside 64 bits.
  return (std::min<uint64_t>(seconds, UINT32_MAX) + (uint64_t{1} << 31)) * kNanosPerSecond +
         std::min<uint64_t>(nanoseconds, kNanosPerSecond - 1);
}

// The 128 bits are 1 unwritten flag, 54 of file offset, 52 of start block and 21 of length; the
// start block straddles both words. Words 0x1400 and 0x2000003 give file offset 10, start 16,
// count 3.
XfsExtent xfs_decode_extent(ByteSpan rec) {
  const uint64_t w0 = be64(rec, 0);
  const uint64_t w1 = be64(rec, 8);
  XfsExtent e;
  e.file_offset = (w0 >> 9) & ((uint64_t{1} << 54) - 1);
  e.start = ((w0 & 0x1FF) << 43) | (w1 >> 21);
  e.count = w1 & ((uint64_t{1} << 21) - 1);
  e.unwritten = (w0 >> 63) != 0;
  return e;
}

// Inverse of the decoder; out must have room for 16 bytes. The masks keep an oversized field from
// spilling into its neighbour.
void xfs_encode_extent(const XfsExtent& e, uint8_t* out) {
  const uint64_t w0 = (uint64_t{e.unwritten} << 63) | ((e.file_offset & ((uint64_t{1} << 54) - 1)) << 9) |
                      ((e.start >> 43) & 0x1FF);
  const uint64_t w1 = (e.start << 21) | (e.count & ((uint64_t{1} << 21) - 1));
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(w0 >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(w1 >> (56 - 8 * i));
  }
}

// Goes down the first pointer of each level to the leftmost leaf, then follows right siblings.
// Pointers start after room for the maximum number of keys, not after the keys in use: with format
// 5, 4096-byte blocks and 4-byte keys that is 505 keys, so offset 2076. The span given to
// on_record points into a reused buffer and is valid only during the call.
void xfs_ag_tree_walk(const XfsVolume& v, uint64_t agno, uint32_t root, uint32_t levels, size_t rec_size,
                      size_t key_size, const std::function<void(ByteSpan rec)>& on_record) {
  const uint64_t header = v.v5 ? 56 : 16;
  if (v.block_size <= header) return;
  const uint64_t maxrecs = (v.block_size - header) / (key_size + 4);
  const uint64_t ptrs = header + maxrecs * key_size;
  Bytes block;
  const auto read_block = [&](uint32_t agbno) {
    const auto at = v.agblock_offset(agno, agbno);
    return at && read_into(*v.source, *at, block, v.block_size) && block.size() >= 24;
  };
  uint32_t at = root;
  // A real tree is a handful of levels high; a damaged level count must not
  // make the descent read the same block billions of times.
  const uint32_t descents = std::min<uint32_t>(levels, limits::kMaxXfsAgTreeLevels);
  for (uint32_t l = 1; l < descents; ++l) {
    if (!read_block(at)) return;
    at = try_be32(block, ptrs).value_or(0);
  }
  std::unordered_set<uint32_t> seen;
  // 0xFFFFFFFF marks the last leaf, and the set of visited blocks stops a sibling loop.
  while (at != 0 && at != 0xFFFFFFFF && seen.insert(at).second) {
    if (!read_block(at)) return;
    const uint16_t n = be16(block, 6);
    for (uint64_t i = 0; i < n; ++i) {
      const auto rec = try_sub(block, header + i * rec_size, rec_size);
      if (!rec) break;
      on_record(*rec);
    }
    at = be32(block, 12);
  }
}

// Children are visited in stored order, so extents are appended in the tree's own order. The
// budget is shared by reference across the whole recursion: it limits the total number of blocks,
// while depth limits only one path.
void xfs_extent_tree_walk(const XfsVolume& v, uint64_t fsb, unsigned level, std::vector<XfsExtent>& out, unsigned depth,
                          uint64_t& budget, uint64_t owner) {
  if (depth >= limits::kMaxXfsBmbtDepth || out.size() > limits::kMaxXfsExtents || budget == 0) return;
  const auto at = v.fsblock_offset(fsb);
  if (!at) return;
  --budget;
  Bytes block;
  if (!read_into(*v.source, *at, block, v.block_size) || block.size() < 24) return;
  const uint32_t magic = be32(block, 0);
  if (magic != kBmapMagic && magic != kBmap3Magic) return;
  const uint64_t header = v.v5 ? 72 : 24;
  // A nonzero owner asks for proof that the block still belongs to that inode at the expected
  // level. Only format 5 blocks record an owner, so format 4 blocks are then refused.
  if (owner != 0 && (!v.v5 || magic != kBmap3Magic || block.size() < header || be64(block, 56) != owner ||
                     be16(block, 4) != level))
    return;
  const uint16_t n = be16(block, 6);
  if (level > 0) {
    if (v.block_size <= header) return;
    // Each entry needs an 8-byte key and an 8-byte pointer. A 4096-byte format 5 block has room
    // for 251, which puts the pointers at 72 + 2008 = 2080.
    const uint64_t ptrs = header + 8 * ((v.block_size - header) / 16);
    std::vector<uint64_t> children(n);
    for (uint64_t i = 0; i < n; ++i) children[i] = try_be64(block, ptrs + 8 * i).value_or(0);
    for (uint64_t child : children) xfs_extent_tree_walk(v, child, level - 1, out, depth + 1, budget, owner);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const auto rec = try_sub(block, header + 16 * i, 16);
    if (!rec) break;
    out.push_back(xfs_decode_extent(*rec));
  }
}

std::vector<XfsExtent> xfs_fork_extents(const XfsVolume& v, ByteSpan inode) {
  std::vector<XfsExtent> out;
  const ByteSpan fork = xfs_inode::data_fork(inode);
  const uint8_t fmt = xfs_inode::format(inode);
  if (fmt == xfs_inode::kFormatExtents) {
    // The count is capped by what fits in the fork. An inode whose count was cleared therefore
    // yields nothing here, even if its old records remain.
    const uint64_t n = std::min<uint64_t>(fork.size() / 16, xfs_inode::extent_count(inode));
    for (uint64_t i = 0; i < n; ++i) out.push_back(xfs_decode_extent(fork.subspan(i * 16, 16)));
  } else if (fmt == xfs_inode::kFormatBtree && fork.size() >= 4) {
    const uint16_t level = be16(fork, 0);
    const uint16_t n = be16(fork, 2);
    if (level == 0) return out;
    // The root in the inode has only a 4-byte header. A 336-byte fork has room for 20 entries, so
    // its pointers start at offset 164.
    const uint64_t maxrecs = (fork.size() - 4) / 16;
    // One budget serves all the root's children, so a wide damaged root cannot multiply the limit.
    uint64_t budget = limits::kMaxXfsBmbtBlocks;
    for (uint64_t i = 0; i < std::min<uint64_t>(n, maxrecs); ++i) {
      const auto child = try_be64(fork, 4 + 8 * maxrecs + 8 * i);
      if (!child) break;
      xfs_extent_tree_walk(v, *child, level - 1u, out, 0, budget);
    }
  }
  return out;
}

}  // namespace zelto
