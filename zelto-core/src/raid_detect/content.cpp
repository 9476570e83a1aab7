#include "raid_detect/content.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/apfs/object.hpp"
#include "fs/btrfs/crc32c.hpp"
#include "limits.hpp"
#include "source/binary.hpp"

namespace zelto {
namespace {

using limits::kRaidCheckEntries;
using limits::kRaidCheckFolderBytes;
using limits::kRaidCheckFolders;
using limits::kRaidCheckNodes;

// `len` bytes at `off`, or nothing when they cannot all be read.
std::optional<Bytes> grab(const ByteSource& v, uint64_t off, uint64_t len) {
  if (len > (64u << 20) || off >= v.size() || v.size() - off < len) return std::nullopt;
  Bytes b(static_cast<size_t>(len));
  try {
    if (read_full(v, off, b) < b.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  return b;
}

bool all_zero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// ---------------------------------------------------------------- FAT

struct FatGeometry {
  uint64_t start = 0, bps = 0, fat_start = 0, fat_bytes = 0, fats = 0, root_start = 0, root_len = 0;
  uint64_t data_start = 0, cluster = 0, clusters = 0;
  uint32_t root_cluster = 0;
  FsKind kind = FsKind::Fat32;

  uint64_t cluster_at(uint64_t c) const { return data_start + (c - 2) * cluster; }
  bool valid(uint64_t c) const { return c >= 2 && c < clusters + 2; }
  // The table entry of cluster c and where it lies, or nothing.
  std::optional<std::pair<uint32_t, uint64_t>> entry(const ByteSource& v, uint64_t c) const {
    if (kind == FsKind::Fat32) {
      const uint64_t at = fat_start + c * 4;
      auto b = grab(v, at, 4);
      if (!b) return std::nullopt;
      return std::pair{le32(*b, 0) & 0x0FFFFFFFu, at + 4};
    }
    if (kind == FsKind::Fat16) {
      const uint64_t at = fat_start + c * 2;
      auto b = grab(v, at, 2);
      if (!b) return std::nullopt;
      return std::pair{uint32_t{le16(*b, 0)}, at + 2};
    }
    const uint64_t at = fat_start + c * 3 / 2;
    auto b = grab(v, at, 2);
    if (!b) return std::nullopt;
    const uint32_t w = le16(*b, 0);
    return std::pair{c % 2 ? w >> 4 : w & 0xFFF, at + 2};
  }
  bool chain_end(uint32_t e) const {
    return kind == FsKind::Fat32 ? e >= 0x0FFFFFF8 : kind == FsKind::Fat16 ? e >= 0xFFF8 : e >= 0xFF8;
  }
};

std::optional<FatGeometry> fat_geometry(const ByteSource& v, uint64_t start, FsKind kind) {
  auto boot = grab(v, start, 512);
  if (!boot) return std::nullopt;
  FatGeometry g;
  g.start = start;
  g.kind = kind;
  g.bps = le16(*boot, 11);
  const uint64_t spc = (*boot)[13];
  const uint64_t reserved = le16(*boot, 14);
  g.fats = (*boot)[16];
  const uint64_t root_entries = le16(*boot, 17);
  uint64_t total = le16(*boot, 19);
  if (total == 0) total = le32(*boot, 32);
  uint64_t spf = le16(*boot, 22);
  if (spf == 0) spf = le32(*boot, 36);
  if (!power_of_two(g.bps) || g.bps < 512 || g.bps > 4096 || spc == 0 || reserved == 0 || g.fats == 0 ||
      g.fats > 2 || spf == 0 || total == 0)
    return std::nullopt;
  g.fat_start = start + reserved * g.bps;
  g.fat_bytes = spf * g.bps;
  g.root_start = g.fat_start + g.fats * g.fat_bytes;
  g.root_len = root_entries * 32;
  g.data_start = g.root_start + (g.root_len + g.bps - 1) / g.bps * g.bps;
  g.cluster = spc * g.bps;
  const uint64_t end = start + total * g.bps;
  if (end <= g.data_start) return std::nullopt;
  g.clusters = (end - g.data_start) / g.cluster;
  g.root_cluster = kind == FsKind::Fat32 ? le32(*boot, 44) : 0;
  return g;
}

// Both copies of the table hold the same bytes: sectors sampled over the
// whole table, each pair compared where either holds anything.
void fat_copies(const ByteSource& v, const FatGeometry& g, ContentTally& t) {
  if (g.fats < 2) return;
  const uint64_t sectors = g.fat_bytes / g.bps;
  uint64_t k = 0, examined = 0;
  while (k < sectors && examined < kRaidCheckNodes) {
    auto a = grab(v, g.fat_start + k * g.bps, g.bps);
    auto b = grab(v, g.fat_start + g.fat_bytes + k * g.bps, g.bps);
    if (a && b && !(all_zero(*a) && all_zero(*b))) {
      t.see(*a == *b, g.fat_start + g.fat_bytes + (k + 1) * g.bps);
      ++examined;
    }
    k = k < 4 ? k + 1 : k + k / 2;
  }
}

bool fat_name_ok(ByteSpan e) {
  static const char* bad = "\"*+,./:;<=>?[\\]|";
  for (size_t i = 0; i < 11; ++i) {
    const uint8_t c = e[i];
    if (i == 0 && c == 0x05) continue;
    if (c < 0x20 || (c >= 'a' && c <= 'z') || (c < 0x80 && std::strchr(bad, c) != nullptr)) return false;
  }
  return e[0] != ' ';
}

// The bytes of a folder: its cluster chain (or the fixed root of FAT12/16),
// at most kRaidCheckFolderBytes.
Bytes fat_folder(const ByteSource& v, const FatGeometry& g, uint32_t first, std::vector<uint64_t>& at) {
  Bytes out;
  if (first == 0) {
    const uint64_t len = std::min(g.root_len, kRaidCheckFolderBytes);
    if (auto b = grab(v, g.root_start, len)) {
      out = std::move(*b);
      for (uint64_t i = 0; i < out.size(); i += 32) at.push_back(g.root_start + i);
    }
    return out;
  }
  uint64_t c = first;
  for (uint64_t n = 0; g.valid(c) && out.size() < kRaidCheckFolderBytes && n < 64; ++n) {
    auto b = grab(v, g.cluster_at(c), std::min(g.cluster, kRaidCheckFolderBytes));
    if (!b) break;
    for (uint64_t i = 0; i < b->size(); i += 32) at.push_back(g.cluster_at(c) + i);
    out.insert(out.end(), b->begin(), b->end());
    auto e = g.entry(v, c);
    if (!e || g.chain_end(e->first)) break;
    c = e->first;
  }
  return out;
}

// Every live entry of the folders from the root down: a plausible short
// name and attributes; a folder whose first cluster opens with "." naming
// itself and ".."; a file whose first cluster the table marks in use.
void fat_folders(const ByteSource& v, const FatGeometry& g, ContentTally& t) {
  std::vector<uint32_t> todo{g.kind == FsKind::Fat32 ? g.root_cluster : 0};
  uint64_t folders = 0, entries = 0;
  while (!todo.empty() && folders < kRaidCheckFolders && entries < kRaidCheckEntries) {
    const uint32_t dir = todo.back();
    todo.pop_back();
    ++folders;
    std::vector<uint64_t> at;
    const Bytes bytes = fat_folder(v, g, dir, at);
    for (size_t i = 0; i + 32 <= bytes.size() && entries < kRaidCheckEntries; i += 32) {
      const ByteSpan e(bytes.data() + i, 32);
      if (e[0] == 0) break;
      const uint8_t attr = e[11];
      if (e[0] == 0xE5 || attr == 0x0F || (attr & 0x08) || e[0] == '.') continue;
      ++entries;
      const uint32_t cluster = (g.kind == FsKind::Fat32 ? uint32_t{le16(e, 20)} << 16 : 0) | le16(e, 26);
      const uint32_t size = le32(e, 28);
      uint64_t end = at[i / 32] + 32;
      bool ok = fat_name_ok(e) && (attr & 0xC0) == 0;
      if (ok && (attr & 0x10)) {
        auto sub = g.valid(cluster) ? grab(v, g.cluster_at(cluster), 64) : std::nullopt;
        ok = sub && std::memcmp(sub->data(), ".          ", 11) == 0 &&
             std::memcmp(sub->data() + 32, "..         ", 11) == 0 && ((*sub)[11] & 0x10) &&
             ((g.kind == FsKind::Fat32 ? uint32_t{le16(*sub, 20)} << 16 : 0) | le16(*sub, 26)) == cluster;
        if (ok) {
          end = std::max(end, g.cluster_at(cluster) + 64);
          todo.push_back(cluster);
        }
      } else if (ok && cluster != 0) {
        auto fat = g.valid(cluster) ? g.entry(v, cluster) : std::nullopt;
        ok = fat && fat->first != 0 && size != 0;
        if (ok) end = std::max(end, fat->second);
      } else if (ok) {
        ok = size == 0;
      }
      t.see(ok, end);
    }
  }
}

void fat_check(const ByteSource& v, uint64_t start, FsKind kind, ContentTally& t) {
  auto g = fat_geometry(v, start, kind);
  if (!g) return;
  fat_copies(v, *g, t);
  fat_folders(v, *g, t);
  return;
}

// ---------------------------------------------------------------- exFAT

uint16_t exfat_set_checksum(ByteSpan set) {
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

uint32_t exfat_table_checksum(ByteSpan table) {
  uint32_t sum = 0;
  for (uint8_t b : table) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
  return sum;
}

// Each file's entry set carries its own checksum; the up-case table carries
// one over its bytes; the allocation bitmap marks the root folder in use.
void exfat_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  auto boot = grab(v, start, 512);
  if (!boot) return;
  const unsigned bps_shift = (*boot)[108], spc_shift = (*boot)[109];
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return;
  const uint64_t cluster = uint64_t{1} << (bps_shift + spc_shift);
  const uint64_t heap = start + (uint64_t{le32(*boot, 88)} << bps_shift);
  const uint64_t count = le32(*boot, 92);
  const uint32_t root = le32(*boot, 96);
  const auto at = [&](uint64_t c) { return heap + (c - 2) * cluster; };
  const auto valid = [&](uint64_t c) { return c >= 2 && c < count + 2; };
  std::vector<uint32_t> todo{root};
  uint64_t folders = 0, entries = 0;
  while (!todo.empty() && folders < kRaidCheckFolders && entries < kRaidCheckEntries) {
    const uint32_t dir = todo.back();
    todo.pop_back();
    ++folders;
    if (!valid(dir)) continue;
    const uint64_t base = at(dir);
    auto bytes = grab(v, base, std::min(cluster, kRaidCheckFolderBytes));
    if (!bytes) continue;
    const Bytes& b = *bytes;
    for (size_t i = 0; i + 32 <= b.size() && entries < kRaidCheckEntries; i += 32) {
      const uint8_t type = b[i];
      if (type == 0) break;
      if (type == 0x81 && dir == root) {
        ++entries;
        const uint64_t first = le32(b, i + 20);
        const uint64_t byte = (uint64_t{root} - 2) / 8;
        auto map = valid(first) ? grab(v, at(first) + byte, 1) : std::nullopt;
        t.see(map && (((*map)[0] >> ((root - 2) % 8)) & 1), at(first) + byte + 1);
      } else if (type == 0x82 && dir == root) {
        ++entries;
        const uint64_t first = le32(b, i + 20), len = le64(b, i + 24);
        auto table = valid(first) && len <= 128 * 1024 ? grab(v, at(first), len) : std::nullopt;
        t.see(table && exfat_table_checksum(*table) == le32(b, i + 4), at(first) + len);
      } else if (type == 0x85) {
        ++entries;
        const size_t n = b[i + 1];
        const size_t len = 32 * (n + 1);
        const bool fits = n >= 2 && n <= 18 && i + len <= b.size();
        const bool ok = fits && exfat_set_checksum(ByteSpan(b.data() + i, len)) == le16(b, i + 2);
        t.see(ok, base + i + (fits ? len : 32));
        if (ok && (le16(b, i + 4) & 0x10) && b[i + 32] == 0xC0) todo.push_back(le32(b, i + 32 + 20));
      }
    }
  }
  return;
}

// ---------------------------------------------------------------- XFS

// Every allocation group opens with a copy of the superblock (same UUID)
// and its AGF and AGI headers (numbered with the group); the root inode
// carries the inode magic.
void xfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  auto sb = grab(v, start, 512);
  if (!sb || std::memcmp(sb->data(), "XFSB", 4) != 0) return;
  const uint64_t bs = be32(*sb, 4), agblocks = be32(*sb, 84), agcount = be32(*sb, 88);
  const uint64_t sect = be16(*sb, 102), isize = be16(*sb, 104);
  const unsigned inopblog = (*sb)[123], agblklog = (*sb)[124];
  if (!power_of_two(bs) || bs < 512 || bs > 65536 || !power_of_two(sect) || sect < 512 || agblocks == 0 ||
      inopblog > 8 || agblklog > 31 || isize < 256 || isize > 2048)
    return;
  for (uint64_t ag = 0; ag < std::min<uint64_t>(agcount, kRaidCheckNodes / 3); ++ag) {
    const uint64_t off = start + ag * agblocks * bs;
    if (ag > 0) {
      auto copy = grab(v, off, 512);
      if (copy && !all_zero(*copy))
        t.see(std::memcmp(copy->data(), "XFSB", 4) == 0 && std::memcmp(copy->data() + 32, sb->data() + 32, 16) == 0,
              off + 512);
    }
    for (const auto& [k, magic] : {std::pair{1u, "XAGF"}, std::pair{2u, "XAGI"}}) {
      auto h = grab(v, off + k * sect, 16);
      if (h && !all_zero(*h)) t.see(std::memcmp(h->data(), magic, 4) == 0 && be32(*h, 8) == ag, off + k * sect + 16);
    }
  }
  const uint64_t ino = be64(*sb, 56);
  const uint64_t agno = ino >> (agblklog + inopblog);
  const uint64_t agbno = (ino >> inopblog) & ((uint64_t{1} << agblklog) - 1);
  const uint64_t idx = ino & ((uint64_t{1} << inopblog) - 1);
  const uint64_t off = start + (agno * agblocks + agbno) * bs + idx * isize;
  if (auto in = grab(v, off, 2)) t.see(be16(*in, 0) == 0x494E, off + 2);
  return;
}

// ---------------------------------------------------------------- Btrfs

struct BtrfsChunk {
  uint64_t logical = 0, length = 0, physical = 0;
};

// The chunk items of a sys_chunk_array or of a chunk-tree leaf's item data.
void btrfs_chunk_item(ByteSpan item, uint64_t logical, std::vector<BtrfsChunk>& map) {
  if (item.size() < 80) return;
  const uint64_t length = le64(item, 0);
  if (le16(item, 44) == 0) return;
  map.push_back({logical, length, le64(item, 48 + 8)});
}

std::optional<uint64_t> btrfs_map(const std::vector<BtrfsChunk>& map, uint64_t logical) {
  for (const BtrfsChunk& c : map)
    if (logical >= c.logical && logical - c.logical < c.length) return c.physical + (logical - c.logical);
  return std::nullopt;
}

// A tree node at a logical address: its checksum (CRC-32C over the node),
// its own address and the file system's id all agree.
std::optional<Bytes> btrfs_node(const ByteSource& v, uint64_t start, const std::vector<BtrfsChunk>& map,
                                uint64_t logical, uint64_t nodesize, ByteSpan fsid, ContentTally& t) {
  const auto phys = btrfs_map(map, logical);
  if (!phys) return std::nullopt;
  auto node = grab(v, start + *phys, nodesize);
  if (!node || all_zero(*node)) return std::nullopt;
  const bool ok = crc32c(ByteSpan(node->data() + 32, node->size() - 32)) == le32(*node, 0) &&
                  le64(*node, 48) == logical && std::memcmp(node->data() + 32, fsid.data(), 16) == 0;
  t.see(ok, start + *phys + nodesize);
  if (!ok) return std::nullopt;
  return node;
}

void btrfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  auto sb = grab(v, start + 65536, 4096);
  if (!sb || std::memcmp(sb->data() + 64, "_BHRfS_M", 8) != 0) return;
  const ByteSpan fsid(sb->data() + 32, 16);
  const uint64_t nodesize = le32(*sb, 148);
  if (!power_of_two(nodesize) || nodesize < 4096 || nodesize > 65536) return;
  // The superblock's copy at 64 MiB, when the volume holds it.
  if (auto mirror = grab(v, start + (64u << 20), 4096))
    if (!all_zero(*mirror))
      t.see(std::memcmp(mirror->data() + 64, "_BHRfS_M", 8) == 0 && std::memcmp(mirror->data() + 32, fsid.data(), 16) == 0,
            start + (64u << 20) + 4096);
  std::vector<BtrfsChunk> map;
  const uint64_t sys_len = std::min<uint64_t>(le32(*sb, 160), 2048);
  for (uint64_t p = 811; p + 17 + 80 <= 811 + sys_len && map.size() < kRaidCheckNodes;) {
    const uint64_t logical = le64(*sb, p + 9);
    const ByteSpan item(sb->data() + p + 17, sb->size() - p - 17);
    const uint64_t stripes = le16(item, 44);
    btrfs_chunk_item(item, logical, map);
    p += 17 + 48 + 32 * std::max<uint64_t>(stripes, 1);
  }
  // The chunk tree (a leaf: its chunk items complete the map), then the
  // root tree and, below a leaf root tree, each tree's root.
  if (auto chunk_root = btrfs_node(v, start, map, le64(*sb, 88), nodesize, fsid, t); chunk_root && (*chunk_root)[100] == 0) {
    const uint64_t items = std::min<uint64_t>(le32(*chunk_root, 96), kRaidCheckEntries);
    for (uint64_t i = 0; i < items; ++i) {
      const uint64_t h = 101 + i * 25;
      if (h + 25 > nodesize) break;
      if ((*chunk_root)[h + 8] != 228) continue;
      const uint64_t off = 101 + uint64_t{le32(*chunk_root, h + 17)}, size = le32(*chunk_root, h + 21);
      if (off + size > nodesize) continue;
      btrfs_chunk_item(ByteSpan(chunk_root->data() + off, size), le64(*chunk_root, h + 9), map);
    }
  }
  auto root = btrfs_node(v, start, map, le64(*sb, 80), nodesize, fsid, t);
  if (root && (*root)[100] == 0) {
    const uint64_t items = std::min<uint64_t>(le32(*root, 96), kRaidCheckNodes);
    for (uint64_t i = 0; i < items; ++i) {
      const uint64_t h = 101 + i * 25;
      if (h + 25 > nodesize) break;
      if ((*root)[h + 8] != 132) continue;
      const uint64_t off = 101 + uint64_t{le32(*root, h + 17)}, size = le32(*root, h + 21);
      if (off + size > nodesize || size < 184) continue;
      btrfs_node(v, start, map, le64(*root, off + 176), nodesize, fsid, t);
    }
  }
  return;
}

// ---------------------------------------------------------------- HFS+

// The catalog B-tree: its header node, its root and a run of its leaves
// along their forward links, each with a coherent node descriptor and
// record-offset table (which sits at the node's end); and the alternate
// volume header at the volume's end.
void hfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  auto vh = grab(v, start + 1024, 512);
  if (!vh) return;
  const uint64_t bs = be32(*vh, 40), blocks = be32(*vh, 44);
  if (!power_of_two(bs) || bs < 512) return;
  if (const uint64_t alt = start + blocks * bs; blocks * bs >= 2048) {
    if (auto a = grab(v, alt - 1024, 2)) t.see(be16(*a, 0) == be16(*vh, 0), alt - 1022);
  }
  struct Ext {
    uint64_t block, count;
  };
  std::vector<Ext> ext;
  for (int i = 0; i < 8; ++i) ext.push_back({be32(*vh, 272 + 16 + 8 * i), be32(*vh, 272 + 20 + 8 * i)});
  const auto where = [&](uint64_t logical) -> std::optional<uint64_t> {
    uint64_t base = 0;
    for (const Ext& e : ext) {
      if (logical < base + e.count * bs) return start + e.block * bs + (logical - base);
      base += e.count * bs;
    }
    return std::nullopt;
  };
  const auto head = where(0);
  if (!head) return;
  auto header = grab(v, *head, 512);
  if (!header) return;
  const uint64_t nodesize = be16(*header, 32);
  if (!power_of_two(nodesize) || nodesize < 512 || nodesize > 32768) return;
  const auto node_ok = [&](uint64_t n, int kind) -> std::optional<Bytes> {
    const auto at = where(n * nodesize);
    if (!at) return std::nullopt;
    auto node = grab(v, *at, nodesize);
    if (!node || all_zero(*node)) return std::nullopt;
    const Bytes& b = *node;
    const uint64_t records = be16(b, 10);
    bool ok = static_cast<int8_t>(b[8]) == kind && records >= 1 && 14 + 2 * (records + 1) <= nodesize &&
              be16(b, nodesize - 2) == 14;
    for (uint64_t r = 1; ok && r <= records; ++r)
      ok = be16(b, nodesize - 2 * (r + 1)) > be16(b, nodesize - 2 * r) &&
           be16(b, nodesize - 2 * (r + 1)) <= nodesize - 2 * (records + 1);
    t.see(ok, *at + nodesize);
    if (!ok) return std::nullopt;
    return node;
  };
  if (!node_ok(0, 1)) return;
  const uint64_t depth = be16(*header, 14), root = be32(*header, 16);
  if (root != 0) node_ok(root, depth > 1 ? 0 : -1);
  uint64_t leaf = be32(*header, 24);
  for (uint64_t i = 0; leaf != 0 && i < kRaidCheckNodes; ++i) {
    auto node = node_ok(leaf, -1);
    if (!node) break;
    leaf = be32(*node, 0);
  }
  return;
}

// ---------------------------------------------------------------- APFS

// Objects of the container carry a Fletcher-64 checksum over their block,
// and a physical object its own block number: the checkpoint descriptor
// area, the container's object map and that map's tree root.
void apfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  auto nx = grab(v, start, 4096);
  if (!nx || std::memcmp(nx->data() + 32, "NXSB", 4) != 0) return;
  const uint64_t bs = le32(*nx, 36);
  if (!power_of_two(bs) || bs < 4096 || bs > 65536) return;
  const auto object = [&](uint64_t block, bool physical) -> std::optional<Bytes> {
    auto b = grab(v, start + block * bs, bs);
    if (!b || all_zero(*b)) return std::nullopt;
    const bool ok = apfs_checksum_ok(*b) && (!physical || le64(*b, 8) == block);
    t.see(ok, start + (block + 1) * bs);
    if (!ok) return std::nullopt;
    return b;
  };
  const uint32_t desc_blocks = le32(*nx, 104);
  if ((desc_blocks >> 31) == 0) {
    const uint64_t base = le64(*nx, 112);
    for (uint64_t i = 0; i < std::min<uint64_t>(desc_blocks, kRaidCheckNodes); ++i) object(base + i, false);
  }
  if (auto omap = object(le64(*nx, 160), true)) object(le64(*omap, 48), true);
  return;
}

}  // namespace

std::optional<ContentTally> content_check(const ByteSource& volume, uint64_t start, FsKind kind) {
  // The checks read with bounds-checked accessors: a field beyond what was
  // read ends the check with what it counted so far.
  ContentTally t;
  try {
    switch (kind) {
      case FsKind::Fat12:
      case FsKind::Fat16:
      case FsKind::Fat32:
        fat_check(volume, start, kind, t);
        break;
      case FsKind::Exfat:
        exfat_check(volume, start, t);
        break;
      case FsKind::Xfs:
        xfs_check(volume, start, t);
        break;
      case FsKind::Btrfs:
        btrfs_check(volume, start, t);
        break;
      case FsKind::HfsPlus:
        hfs_check(volume, start, t);
        break;
      case FsKind::Apfs:
        apfs_check(volume, start, t);
        break;
      default:
        return std::nullopt;
    }
  } catch (const CoreError&) {
  }
  return t;
}

}  // namespace zelto
