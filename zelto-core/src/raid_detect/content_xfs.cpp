// XFS content checks of RAID discovery (content_kinds.hpp).
//
// Version 5 volumes stamp every metadata block with its own address: the
// AG headers with their group's number, B+tree blocks and directory blocks
// with their disk address (in 512-byte units from the volume's start),
// inodes with their own number. Read through a wrong geometry such a block
// comes from the wrong place and names another one (or none). Version 4
// volumes have only the AG headers' numbers; their other structures count
// as coherent but not as naming their place.

#include <cstring>
#include <unordered_set>

#include "fs/xfs/dir.hpp"
#include "fs/xfs/volume.hpp"
#include "raid_detect/content_kinds.hpp"

namespace zelto::content {
namespace {

using limits::kRaidCheckFileBytes;
using limits::kRaidCheckFiles;
using limits::kRaidCheckFolderBytes;
using limits::kRaidCheckFolders;
using limits::kRaidCheckNodes;

// Version 3 inode core: its own number; short-form B+tree block (version
// 5): its address and owner; directory data block (version 5): its address.
constexpr size_t kXfsInodeNumber = 152;
constexpr size_t kXfsInodeVersion = 4;
constexpr size_t kXfsTreeBlockAddress = 16;
constexpr size_t kXfsTreeBlockOwner = 48;
constexpr size_t kXfsTreeHeader = 56;
constexpr size_t kXfsDirBlockAddress = 8;
constexpr size_t kXfsDirBlockHeader = 48;
constexpr size_t kXfsDirBlockLog = 192;
// Directory blocks from this file offset on are leaf and free-space
// indexes, not entries.
constexpr uint64_t kXfsDirLeafOffset = uint64_t{32} << 30;
constexpr uint16_t kXfsTypeFile = 0x8000;
// Inodes a check reads: the root's and those its folders name.
constexpr uint64_t kXfsInodesChecked = 32;

struct XfsCheck {
  XfsVolume vol;
  Bytes sb;
  uint64_t dir_block = 0;  // bytes of a directory block

  // The 512-byte disk address of a byte of the volume.
  uint64_t daddr(uint64_t at) const { return (at - vol.part_start) / 512; }
};

std::optional<XfsCheck> open_xfs(const SourcePtr& v, uint64_t start) {
  auto sb = grab(*v, start, 512);
  if (!sb) return std::nullopt;
  std::optional<XfsVolume> vol = xfs_parse_superblock(*sb, v, start);
  if (!vol || !std::has_single_bit(vol->sector_size) || vol->sector_size < 512) return std::nullopt;
  const unsigned log = (*sb)[kXfsDirBlockLog];
  if (log > 8) return std::nullopt;
  const uint64_t dir_block = uint64_t{vol->block_size} << log;
  if (dir_block > kRaidCheckFolderBytes) return std::nullopt;
  return XfsCheck{std::move(*vol), std::move(*sb), dir_block};
}

// A version 5 short-form B+tree block of AG `ag` at `agbno`: its magic, its
// own address and its group.
void tree_block(const XfsCheck& x, uint64_t ag, uint64_t agbno, const char* magic, ContentTally& t) {
  const std::optional<uint64_t> at = x.vol.agblock_offset(ag, agbno);
  if (agbno == 0 || !at) return;
  auto h = grab(*x.vol.source, *at, kXfsTreeHeader);
  if (!h || all_zero(*h)) return;
  t.see(std::memcmp(h->data(), magic, 4) == 0 && be64(*h, kXfsTreeBlockAddress) == x.daddr(*at) &&
            be32(*h, kXfsTreeBlockOwner) == ag,
        *at + kXfsTreeHeader);
}

// An inode read at its place: "IN", and on version 5 its own number.
std::optional<Bytes> checked_inode(const XfsCheck& x, uint64_t ino, ContentTally& t) {
  const std::optional<uint64_t> at = x.vol.inode_offset(ino);
  if (!at) return std::nullopt;
  auto in = grab(*x.vol.source, *at, x.vol.inode_size);
  if (!in || all_zero(*in)) return std::nullopt;
  const bool magic = xfs_inode::has_magic(*in);
  if (x.vol.v5) {
    t.see(magic && (*in)[kXfsInodeVersion] == 3 && be64(*in, kXfsInodeNumber) == ino, *at + x.vol.inode_size);
  } else {
    t.see(magic, *at + x.vol.inode_size, false);
  }
  if (!magic) return std::nullopt;
  return in;
}

// The live entries of a folder's inode: short-form, or its directory data
// blocks (each of which, on version 5, must carry its own address).
std::vector<XfsChild> folder_entries(const XfsCheck& x, uint64_t ino, const Bytes& inode, ContentTally& t) {
  std::vector<XfsChild> children;
  XfsDeletedNames deleted;
  XfsDirParse p{x.vol.ftype, ino, deleted, children};
  const uint8_t fmt = xfs_inode::format(inode);
  if (fmt == xfs_inode::kFormatLocal) {
    xfs_shortform_dir(inode, xfs_inode::literal_start(inode), p);
    return children;
  }
  if (fmt != xfs_inode::kFormatExtents) return children;
  uint64_t read = 0;
  for (const XfsExtent& e : xfs_fork_extents(x.vol, inode)) {
    for (uint64_t k = 0; k < e.count; k += x.dir_block / x.vol.block_size) {
      if (read >= kRaidCheckFolderBytes || e.unwritten) return children;
      const auto logical = checked_mul(e.file_offset + k, x.vol.block_size);
      if (!logical || *logical >= kXfsDirLeafOffset) return children;
      const std::optional<uint64_t> at = x.vol.fsblock_offset(e.start + k);
      if (!at) return children;
      auto block = grab(*x.vol.source, *at, x.dir_block);
      read += x.dir_block;
      if (!block || all_zero(*block)) continue;
      if (x.vol.v5) {
        const bool ok = (std::memcmp(block->data(), "XDB3", 4) == 0 || std::memcmp(block->data(), "XDD3", 4) == 0) &&
                        be64(*block, kXfsDirBlockAddress) == x.daddr(*at);
        t.see(ok, *at + kXfsDirBlockHeader);
        if (!ok) continue;
      }
      xfs_dir_block(*block, p);
    }
  }
  return children;
}

}  // namespace

void xfs_check(const SourcePtr& v, uint64_t start, ContentTally& t) {
  const std::optional<XfsCheck> x = open_xfs(v, start);
  if (!x) return;
  const XfsVolume& vol = x->vol;
  for (uint64_t ag = 0; ag < std::min<uint64_t>(vol.ag_count, kRaidCheckNodes / 3); ++ag) {
    const std::optional<uint64_t> off = vol.ag_start(ag);
    if (!off) break;
    if (ag > 0) {
      auto copy = grab(*v, *off, 512);
      if (copy && !all_zero(*copy))
        t.see(std::memcmp(copy->data(), "XFSB", 4) == 0 && std::memcmp(copy->data() + 32, x->sb.data() + 32, 16) == 0,
              *off + 512, false);
    }
    std::optional<Bytes> agf, agi;
    for (const auto& [k, magic] : {std::pair{1u, "XAGF"}, std::pair{2u, "XAGI"}, std::pair{3u, "XAFL"}}) {
      // The AGFL has its group's number right after its magic, and only
      // version 5 gives it a header at all.
      if (k == 3 && !vol.v5) continue;
      const uint64_t at = *off + k * vol.sector_size;
      auto h = grab(*v, at, 64);
      if (!h || all_zero(*h)) continue;
      const bool ok = std::memcmp(h->data(), magic, 4) == 0 && be32(*h, k == 3 ? 4 : 8) == ag;
      t.see(ok, at + 16);
      if (ok && k == 1) agf = std::move(h);
      if (ok && k == 2) agi = std::move(h);
    }
    if (!vol.v5) continue;
    if (agf) {
      tree_block(*x, ag, be32(*agf, 16), "AB3B", t);
      tree_block(*x, ag, be32(*agf, 20), "AB3C", t);
    }
    if (agi) tree_block(*x, ag, be32(*agi, 20), "IAB3", t);
  }
  // The root folder and the inodes its entries name.
  const std::optional<Bytes> root = checked_inode(*x, vol.root_inode, t);
  if (!root || !xfs_inode::is_dir(*root)) return;
  uint64_t inodes = 0;
  for (const XfsChild& c : folder_entries(*x, vol.root_inode, *root, t)) {
    if (++inodes > kXfsInodesChecked) break;
    checked_inode(*x, c.inode, t);
  }
}

void xfs_files(const SourcePtr& v, uint64_t start, FileJudge& j) {
  const std::optional<XfsCheck> x = open_xfs(v, start);
  if (!x) return;
  const XfsVolume& vol = x->vol;
  ContentTally folders;  // the folders' own coherence is the structure check's
  std::vector<uint64_t> todo{vol.root_inode};
  std::unordered_set<uint64_t> seen;
  uint64_t walked = 0, files = 0;
  while (!todo.empty() && walked < kRaidCheckFolders && files < kRaidCheckFiles && !j.done()) {
    const uint64_t dir = todo.back();
    todo.pop_back();
    if (!seen.insert(dir).second) continue;
    ++walked;
    const std::optional<Bytes> inode = checked_inode(*x, dir, folders);
    if (!inode || !xfs_inode::is_dir(*inode)) continue;
    for (const XfsChild& c : folder_entries(*x, dir, *inode, folders)) {
      if (files >= kRaidCheckFiles || j.done()) break;
      const std::optional<Bytes> in = checked_inode(*x, c.inode, folders);
      if (!in) continue;
      if (xfs_inode::is_dir(*in)) {
        if (todo.size() < kRaidCheckFolders) todo.push_back(c.inode);
        continue;
      }
      if ((xfs_inode::mode(*in) & xfs_inode::kTypeMask) != kXfsTypeFile || xfs_inode::format(*in) != xfs_inode::kFormatExtents)
        continue;
      const uint64_t size = be64(*in, 56);
      if (size == 0 || size > kRaidCheckFileBytes) continue;
      ++files;
      const std::vector<XfsExtent> extents = xfs_fork_extents(vol, *in);
      const size_t from = j.trace->mark();
      Bytes bytes(static_cast<size_t>(size), 0);
      bool whole = true;
      for (const XfsExtent& e : extents) {
        const auto first = checked_mul(e.file_offset, vol.block_size);
        if (!first || *first >= size) continue;
        if (e.unwritten) continue;  // reads as zeros
        const uint64_t len = std::min(size - *first, e.count * uint64_t{vol.block_size});
        // One extent lies inside one AG: its blocks follow one another.
        const std::optional<uint64_t> at = vol.fsblock_offset(e.start);
        if (!at || vol.fsb_agbno(e.start) + e.count > vol.ag_blocks) {
          whole = false;
          break;
        }
        whole = read_into(*v, *at, std::span(bytes.data() + *first, static_cast<size_t>(len)));
        if (!whole) break;
      }
      if (!whole) {
        j.unreadable(0, from);
        continue;
      }
      j.judge(std::move(bytes), 0, from);
    }
  }
}

}  // namespace zelto::content
