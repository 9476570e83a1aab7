// ext content check of RAID discovery (content_kinds.hpp).
//
// A volume with metadata checksums seeds the checksum of every inode with
// the inode's own number, and that of every directory block with the
// number of the folder it belongs to: read through a wrong geometry an
// inode or block comes from the wrong place and its checksum fails. A
// volume without them gives this check nothing (its folders are ranked by
// the ext reader's own coherence check).

#include <cstring>

#include "fs/btrfs/crc32c.hpp"
#include "fs/ext/dir.hpp"
#include "fs/ext/runs.hpp"
#include "fs/ext/volume.hpp"
#include "raid_detect/content_kinds.hpp"

namespace zelto::content {
namespace {

constexpr uint64_t kExtSuperblock = 1024;
constexpr size_t kExtIncompat = 0x60;
constexpr size_t kExtRoCompat = 0x64;
constexpr size_t kExtUuid = 0x68;
constexpr size_t kExtChecksumSeed = 0x270;
constexpr uint32_t kExtRoCompatMetadataCsum = 0x400;
constexpr uint32_t kExtIncompatCsumSeed = 0x2000;
// Inode fields: its generation, the checksum's low half, the size of its
// extra part, the checksum's high half.
constexpr size_t kExtGeneration = 0x64;
constexpr size_t kExtChecksumLo = 0x7C;
constexpr size_t kExtOldInode = 128;
constexpr size_t kExtExtraSize = 0x80;
constexpr size_t kExtChecksumHi = 0x82;
// A directory block's tail: a record of 12 bytes naming no inode, holding
// the block's checksum.
constexpr size_t kExtDirTail = 12;
constexpr uint8_t kExtDirTailType = 0xDE;
// Inodes and directory blocks one check reads.
constexpr uint64_t kExtInodesChecked = 64;
constexpr uint64_t kExtDirBlocksChecked = 32;

uint32_t extend_le32(uint32_t c, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  return crc32c_extend(c, ByteSpan(b, 4));
}

struct ExtCheck {
  ExtVolume vol;
  uint32_t seed = 0;

  std::optional<uint64_t> inode_at(uint64_t n) const {
    if (n == 0 || n > vol.inodes_count) return std::nullopt;
    const uint64_t g = (n - 1) / vol.inodes_per_group;
    if (g >= vol.groups.size()) return std::nullopt;
    const std::optional<uint64_t> table = vol.block_offset(vol.groups[g].inode_table);
    return table ? checked_add(*table, ((n - 1) % vol.inodes_per_group) * vol.inode_size) : std::nullopt;
  }

  // The inode's checksum, seeded with its number and generation, over the
  // record with the checksum's own bytes taken as zero.
  bool inode_sums(uint64_t n, ByteSpan rec) const {
    if (rec.size() < kExtOldInode) return false;
    static constexpr uint8_t zero[2] = {0, 0};
    uint32_t c = extend_le32(extend_le32(seed, static_cast<uint32_t>(n)), le32(rec, kExtGeneration));
    c = crc32c_extend(c, rec.first(kExtChecksumLo));
    c = crc32c_extend(c, ByteSpan(zero, 2));
    c = crc32c_extend(c, rec.subspan(kExtChecksumLo + 2, kExtOldInode - kExtChecksumLo - 2));
    bool wide = false;
    if (rec.size() > kExtOldInode) {
      wide = kExtOldInode + uint64_t{le16(rec, kExtExtraSize)} >= kExtChecksumHi + 2 && rec.size() >= kExtChecksumHi + 2;
      c = crc32c_extend(c, rec.subspan(kExtOldInode, std::min(rec.size(), kExtChecksumHi) - kExtOldInode));
      size_t rest = kExtChecksumHi;
      if (wide) {
        c = crc32c_extend(c, ByteSpan(zero, 2));
        rest += 2;
      }
      if (rest < rec.size()) c = crc32c_extend(c, rec.subspan(rest));
    }
    const uint32_t stored = le16(rec, kExtChecksumLo) | (wide ? uint32_t{le16(rec, kExtChecksumHi)} << 16 : 0);
    return wide ? c == stored : (c & 0xFFFF) == stored;
  }
};

}  // namespace

void ext_check(const SourcePtr& v, uint64_t start, ContentTally& t) {
  auto sb = grab(*v, saturating_add(start, kExtSuperblock), 1024);
  if (!sb || le16(*sb, 0x38) != kExtMagic || !(le32(*sb, kExtRoCompat) & kExtRoCompatMetadataCsum)) return;
  std::optional<ExtVolume> vol = ext_read_groups(v, start);
  if (!vol) return;
  ExtCheck x{std::move(*vol), 0};
  x.seed = (le32(*sb, kExtIncompat) & kExtIncompatCsumSeed) ? le32(*sb, kExtChecksumSeed)
                                                      : crc32c_extend(0xFFFFFFFFu, ByteSpan(*sb).subspan(kExtUuid, 16));
  // One inode at its place: its record, when anything is written there.
  uint64_t inodes = 0, blocks = 0;
  const auto inode = [&](uint64_t n) -> std::optional<Bytes> {
    const std::optional<uint64_t> at = x.inode_at(n);
    if (!at || inodes >= kExtInodesChecked) return std::nullopt;
    auto rec = grab(*v, *at, x.vol.inode_size);
    if (!rec || all_zero(*rec)) return std::nullopt;
    ++inodes;
    const bool ok = x.inode_sums(n, *rec);
    t.see(ok, *at + x.vol.inode_size);
    if (!ok) return std::nullopt;
    return rec;
  };
  // Folders breadth first from the root, each with its record.
  std::vector<std::pair<uint64_t, Bytes>> todo;
  if (std::optional<Bytes> root = inode(kExtRootInode)) todo.emplace_back(kExtRootInode, std::move(*root));
  for (size_t next = 0; next < todo.size() && inodes < kExtInodesChecked && blocks < kExtDirBlocksChecked; ++next) {
    const uint64_t dir = todo[next].first;
    const Bytes rec = todo[next].second;
    const std::optional<ExtInode> in = ext_decode_inode(rec);
    if (!in || !in->is_dir() || in->size > limits::kRaidCheckFolderBytes) continue;
    std::vector<ExtDirEntry> listed;
    for (const Extent& e : ext_inode_runs(x.vol, *in, in->size)) {
      if (e.sparse) continue;
      for (uint64_t at = 0; at + x.vol.block_size <= e.len && blocks < kExtDirBlocksChecked; at += x.vol.block_size) {
        auto block = grab(*v, e.offset + at, x.vol.block_size);
        if (!block || all_zero(*block)) continue;
        ++blocks;
        const ByteSpan b(*block);
        const ByteSpan tail = b.last(kExtDirTail);
        // Blocks of a hashed index carry a tail of another kind: only the
        // entries' blocks are checked.
        if (le32(tail, 0) == 0 && le16(tail, 4) == kExtDirTail && tail[6] == 0 && tail[7] == kExtDirTailType) {
          const uint32_t c = crc32c_extend(
              extend_le32(extend_le32(x.seed, static_cast<uint32_t>(dir)), le32(rec, kExtGeneration)),
              b.first(b.size() - kExtDirTail));
          const bool ok = c == le32(tail, 8);
          t.see(ok, e.offset + at + x.vol.block_size);
          if (!ok) continue;
        }
        ext_dir_entries(b, x.vol.inodes_count, listed);
      }
    }
    for (const ExtDirEntry& entry : listed) {
      if (!entry.live || entry.name == "." || entry.name == ".." || inodes >= kExtInodesChecked) continue;
      std::optional<Bytes> child = inode(entry.inode);
      const std::optional<ExtInode> c = child ? ext_decode_inode(*child) : std::nullopt;
      if (c && c->is_dir() && todo.size() < limits::kRaidCheckFolders) todo.emplace_back(entry.inode, std::move(*child));
    }
  }
}

}  // namespace zelto::content
