#include "raid_detect/content.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "fs/apfs/object.hpp"
#include "fs/btrfs/tree.hpp"
#include "fs/btrfs/volume.hpp"
#include "fs/exfat/volume.hpp"
#include "fs/ext/dir.hpp"
#include "fs/ext/runs.hpp"
#include "fs/ext/volume.hpp"
#include "fs/fat/volume.hpp"
#include "fs/hfs/reader.hpp"
#include "fs/hfs/records.hpp"
#include "limits.hpp"
#include "raid_detect/content_kinds.hpp"
#include "raid_detect/judge.hpp"
#include "signatures/cascade.hpp"
#include "signatures/probe.hpp"
#include "source/binary.hpp"

namespace zelto {
namespace {

using limits::kRaidCheckEntries;
using limits::kRaidCheckFileBytes;
using limits::kRaidCheckFiles;
using limits::kRaidCheckFolderBytes;
using limits::kRaidCheckFolderClusters;
using limits::kRaidCheckFolders;
using limits::kRaidCheckNodes;

using content::all_zero;
using content::grab;

// ---------------------------------------------------------------- FAT

struct FatCheck {
  fat::Boot boot;
  fat::FatVolume vol;
  FsKind kind;

  uint64_t fat_bytes() const { return uint64_t{boot.sectors_per_fat} * boot.bytes_per_sector; }
  uint32_t first_cluster(ByteSpan e) const {
    return (kind == FsKind::Fat32 ? uint32_t{le16(e, 20)} << 16 : 0) | le16(e, 26);
  }
  // The chain from `first`, at most `most` clusters: each step reads one
  // entry, and the bound is what keeps it from looping.
  fat::ClusterRuns chain(uint32_t first, uint64_t most) {
    fat::ClusterRuns runs;
    const uint32_t limit = fat::chain_limit(vol.width());
    uint64_t c = first;
    for (uint64_t n = 0; n < most && vol.valid(c); ++n) {
      fat::append_cluster(runs, static_cast<uint32_t>(c));
      const std::optional<uint32_t> e = vol.entry(static_cast<uint32_t>(c));
      if (!e || *e - 1u >= limit) break;  // unreadable, free (0) or an end mark
      c = *e;
    }
    return runs;
  }
};

// A live file a folder names: its first cluster, its size and where its
// entry ends.
struct LiveFile {
  uint32_t first = 0;
  uint64_t size = 0;
  uint64_t entry_end = 0;
  bool contiguous = false;  // exFAT: the clusters follow one another, no chain
};

std::optional<FatCheck> open_fat(const ByteSource& v, uint64_t start, FsKind kind) {
  auto sector = grab(v, start, 512);
  if (!sector) return std::nullopt;
  const std::optional<fat::Boot> boot = fat::parse_boot(*sector);
  if (!boot || !std::has_single_bit(boot->bytes_per_sector) || boot->bytes_per_sector < 512 ||
      boot->bytes_per_sector > 4096 || boot->reserved_sectors == 0 || boot->fat_count == 0 || boot->fat_count > 2 ||
      boot->total_sectors == 0)
    return std::nullopt;
  const fat::Width width = kind == FsKind::Fat32   ? fat::Width::Fat32
                           : kind == FsKind::Fat16 ? fat::Width::Fat16
                                                   : fat::Width::Fat12;
  // The table is read a sector at a time: the checks look up a few entries.
  FatCheck f{*boot, fat::FatVolume(v, start, *boot, width, boot->bytes_per_sector), kind};
  if (f.vol.cluster_count() == 0) return std::nullopt;
  return f;
}

// Both copies of the table hold the same bytes: sectors sampled over the
// whole table, each pair compared where either holds anything.
void fat_copies(const ByteSource& v, const FatCheck& f, ContentTally& t) {
  if (f.boot.fat_count < 2) return;
  const uint64_t bps = f.boot.bytes_per_sector;
  const uint64_t sectors = f.boot.sectors_per_fat;
  const uint64_t second = f.vol.fat_start() + f.fat_bytes();
  uint64_t k = 0, examined = 0;
  while (k < sectors && examined < kRaidCheckNodes) {
    auto a = grab(v, f.vol.fat_start() + k * bps, bps);
    auto b = grab(v, second + k * bps, bps);
    if (a && b && !(all_zero(*a) && all_zero(*b))) {
      t.see(*a == *b, second + (k + 1) * bps, false);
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
// at most kRaidCheckFolderBytes; `at` gets where each 32-byte entry lies.
Bytes fat_folder(const ByteSource& v, FatCheck& f, uint32_t first, std::vector<uint64_t>& at) {
  Bytes out;
  if (first == 0) {
    const uint64_t len = std::min(f.vol.root_len(), kRaidCheckFolderBytes);
    if (auto b = grab(v, f.vol.root_start(), len)) {
      out = std::move(*b);
      for (uint64_t i = 0; i + 32 <= out.size(); i += 32) at.push_back(f.vol.root_start() + i);
    }
    return out;
  }
  for (const fat::ClusterRun& r : f.chain(first, kRaidCheckFolderClusters)) {
    for (uint64_t k = 0; k < r.count && out.size() < kRaidCheckFolderBytes; ++k) {
      const uint64_t base = f.vol.cluster_offset(uint64_t{r.first} + k);
      auto b = grab(v, base, std::min(f.vol.cluster_size(), kRaidCheckFolderBytes - out.size()));
      if (!b) return out;
      for (uint64_t i = 0; i + 32 <= b->size(); i += 32) at.push_back(base + i);
      out.insert(out.end(), b->begin(), b->end());
    }
  }
  return out;
}

// Every live entry of the folders from the root down: a plausible short
// name and attributes; a folder whose first cluster opens with "." naming
// itself and ".."; a file whose first cluster the table marks in use. The
// files found so are added to `files` (when given), as many as the check
// takes.
void fat_folders(const ByteSource& v, FatCheck& f, ContentTally& t, std::vector<LiveFile>* files) {
  std::vector<uint32_t> todo{f.kind == FsKind::Fat32 ? f.vol.root_cluster() : 0};
  uint64_t folders = 0, entries = 0;
  while (!todo.empty() && folders < kRaidCheckFolders && entries < kRaidCheckEntries) {
    const uint32_t dir = todo.back();
    todo.pop_back();
    ++folders;
    std::vector<uint64_t> at;
    const Bytes bytes = fat_folder(v, f, dir, at);
    for (size_t i = 0; i + 32 <= bytes.size() && entries < kRaidCheckEntries; i += 32) {
      const ByteSpan e(bytes.data() + i, 32);
      if (e[0] == 0) break;
      const uint8_t attr = e[11];
      if (e[0] == 0xE5 || attr == 0x0F || (attr & 0x08) || e[0] == '.') continue;
      ++entries;
      const uint32_t cluster = f.first_cluster(e);
      const uint32_t size = le32(e, 28);
      uint64_t end = at[i / 32] + 32;
      bool ok = fat_name_ok(e) && (attr & 0xC0) == 0;
      if (ok && (attr & 0x10)) {
        auto sub = f.vol.valid(cluster) ? grab(v, f.vol.cluster_offset(cluster), 64) : std::nullopt;
        ok = sub && std::memcmp(sub->data(), ".          ", 11) == 0 &&
             std::memcmp(sub->data() + 32, "..         ", 11) == 0 && ((*sub)[11] & 0x10) &&
             f.first_cluster(*sub) == cluster;
        if (ok) {
          end = std::max(end, f.vol.cluster_offset(cluster) + 64);
          todo.push_back(cluster);
        }
      } else if (ok && cluster != 0) {
        const std::optional<uint32_t> next = f.vol.valid(cluster) ? f.vol.entry(cluster) : std::nullopt;
        ok = next && *next != 0 && size != 0;
        if (ok && files && files->size() < kRaidCheckFiles && size <= kRaidCheckFileBytes)
          files->push_back({cluster, size, end});
      } else if (ok) {
        ok = size == 0;
      }
      t.see(ok, end, false);
    }
  }
}

void fat_check(const ByteSource& v, uint64_t start, FsKind kind, ContentTally& t) {
  auto f = open_fat(v, start, kind);
  if (!f) return;
  fat_copies(v, *f, t);
  fat_folders(v, *f, t, nullptr);
}

void fat_files(const ByteSource& v, uint64_t start, FsKind kind, FileJudge& j) {
  auto f = open_fat(v, start, kind);
  if (!f) return;
  ContentTally folders;
  std::vector<LiveFile> files;
  fat_folders(v, *f, folders, &files);
  for (const LiveFile& file : files) {
    if (j.done()) return;
    const uint64_t clusters = (file.size + f->vol.cluster_size() - 1) / f->vol.cluster_size();
    const size_t chain_from = j.trace->mark();
    const fat::ClusterRuns runs = f->chain(file.first, clusters);
    // A chain shorter than the file is a table read from the wrong place.
    if (fat::cluster_total(runs) < clusters) {
      j.unreadable(file.entry_end, chain_from);
      continue;
    }
    const size_t from = j.trace->mark();
    Bytes bytes = f->vol.read_clusters(runs, file.size);
    if (bytes.size() < file.size) continue;
    bytes.resize(file.size);
    j.judge(std::move(bytes), file.entry_end, from);
  }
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

// The largest up-case table: one 16-bit entry for every UTF-16 unit.
constexpr uint64_t kExfatUpcaseBytes = 128 * 1024;

// Each file's entry set carries its own checksum; the up-case table carries
// one over its bytes; the allocation bitmap marks the root folder in use.
// The files' entry sets are added to `files` (when given).
void exfat_folders(const ByteSource& v, exfat::Volume& vol, ContentTally& t, std::vector<LiveFile>* files) {
  const uint32_t root = vol.root_cluster();
  if (!vol.valid(root)) return;
  std::vector<uint32_t> todo{root};
  uint64_t folders = 0, entries = 0;
  while (!todo.empty() && folders < kRaidCheckFolders && entries < kRaidCheckEntries) {
    const uint32_t dir = todo.back();
    todo.pop_back();
    ++folders;
    if (!vol.valid(dir)) continue;
    const uint64_t base = vol.cluster_offset(dir);
    auto bytes = grab(v, base, std::min(vol.cluster_size(), kRaidCheckFolderBytes));
    if (!bytes) continue;
    const Bytes& b = *bytes;
    for (size_t i = 0; i + 32 <= b.size() && entries < kRaidCheckEntries; i += 32) {
      const uint8_t type = b[i];
      if (type == 0) break;
      if (type == 0x81 && dir == root) {
        ++entries;
        const uint32_t first = le32(b, i + 20);
        const uint64_t bit = uint64_t{root} - 2;
        const uint64_t at = vol.cluster_offset(first) + bit / 8;
        auto map = vol.valid(first) ? grab(v, at, 1) : std::nullopt;
        t.see(map && (((*map)[0] >> (bit % 8)) & 1), at + 1, false);
      } else if (type == 0x82 && dir == root) {
        ++entries;
        const uint32_t first = le32(b, i + 20);
        const uint64_t len = le64(b, i + 24);
        auto table = vol.valid(first) && len <= kExfatUpcaseBytes ? grab(v, vol.cluster_offset(first), len) : std::nullopt;
        t.see(table && exfat_table_checksum(*table) == le32(b, i + 4), vol.cluster_offset(first) + len, false);
      } else if (type == 0x85) {
        ++entries;
        const size_t n = b[i + 1];
        const size_t len = 32 * (n + 1);
        const bool fits = n >= 2 && n <= 18 && i + len <= b.size();
        const bool ok = fits && exfat_set_checksum(ByteSpan(b.data() + i, len)) == le16(b, i + 2) && b[i + 32] == 0xC0;
        const uint64_t end = base + i + (fits ? len : 32);
        t.see(ok, end, false);
        if (!ok) continue;
        const bool folder = (le16(b, i + 4) & 0x10) != 0;
        const uint32_t first = le32(b, i + 32 + 20);
        if (folder) todo.push_back(first);
        else if (const uint64_t size = le64(b, i + 32 + 24);
                 files && files->size() < kRaidCheckFiles && vol.valid(first) && size <= kRaidCheckFileBytes)
          files->push_back({first, size, end, (b[i + 33] & 0x02) != 0});
      }
    }
  }
}

std::optional<exfat::Volume> open_exfat(const ByteSource& v, uint64_t start) {
  auto sector = grab(v, start, 512);
  if (!sector) return std::nullopt;
  const std::optional<exfat::Boot> boot = exfat::parse_boot(*sector);
  if (!boot) return std::nullopt;
  return std::optional<exfat::Volume>(std::in_place, v, start, *boot);
}

void exfat_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  if (auto vol = open_exfat(v, start)) exfat_folders(v, *vol, t, nullptr);
}

void exfat_files(const ByteSource& v, uint64_t start, FileJudge& j) {
  auto vol = open_exfat(v, start);
  if (!vol) return;
  ContentTally folders;
  std::vector<LiveFile> files;
  exfat_folders(v, *vol, folders, &files);
  for (const LiveFile& file : files) {
    if (j.done()) return;
    const uint64_t clusters = (file.size + vol->cluster_size() - 1) / vol->cluster_size();
    const size_t chain_from = j.trace->mark();
    const fat::ClusterRuns runs = file.contiguous ? vol->contiguous(file.first, clusters) : vol->chain(file.first, clusters);
    if (fat::cluster_total(runs) < clusters) {
      j.unreadable(file.entry_end, chain_from);
      continue;
    }
    const size_t from = j.trace->mark();
    Bytes bytes = vol->read_clusters(runs, file.size);
    if (bytes.size() < file.size) continue;
    bytes.resize(file.size);
    j.judge(std::move(bytes), file.entry_end, from);
  }
}

// ---------------------------------------------------------------- ext

// The live files of the folders from the root down, each read whole through
// its extents or block map. (Directories are ranked by the ext reader's own
// coherence check.)
void ext_files(const SourcePtr& v, uint64_t start, FileJudge& j) {
  const std::optional<ExtVolume> vol = ext_read_groups(v, start);
  if (!vol) return;
  std::vector<uint64_t> todo{kExtRootInode};
  uint64_t folders = 0, entries = 0, files = 0;
  while (!todo.empty() && folders < kRaidCheckFolders && files < kRaidCheckFiles && !j.done()) {
    const std::optional<ExtInode> dir = ext_read_inode(*vol, todo.back());
    todo.pop_back();
    ++folders;
    if (!dir || !dir->is_dir() || dir->size > kRaidCheckFolderBytes) continue;
    std::vector<ExtDirEntry> listed;
    for (const Extent& e : ext_inode_runs(*vol, *dir, dir->size)) {
      if (e.sparse) continue;
      for (uint64_t at = 0; at + vol->block_size <= e.len; at += vol->block_size) {
        if (auto block = grab(*v, e.offset + at, vol->block_size)) ext_dir_entries(*block, vol->inodes_count, listed);
      }
    }
    for (const ExtDirEntry& entry : listed) {
      if (!entry.live || entry.name == "." || entry.name == ".." || entry.inode < kExtFirstUserInode) continue;
      if (++entries > kRaidCheckEntries || files >= kRaidCheckFiles) break;
      const std::optional<ExtInode> inode = ext_read_inode(*vol, entry.inode);
      if (!inode) continue;
      if (inode->is_dir()) {
        todo.push_back(entry.inode);
        continue;
      }
      if (!inode->is_file() || inode->size == 0 || inode->size > kRaidCheckFileBytes) continue;
      ++files;
      // The extent tree is read before the file's own reads: only the
      // file's own bytes say where it lies.
      const auto runs = ext_inode_runs(*vol, *inode, inode->size);
      const size_t from = j.trace->mark();
      Bytes bytes(static_cast<size_t>(inode->size), 0);
      uint64_t filled = 0;
      bool whole = true;
      for (const Extent& e : runs) {
        const uint64_t len = std::min(e.len, inode->size - filled);
        if (!e.sparse) whole = content::read_into(*v, e.offset, std::span(bytes.data() + filled, len));
        filled += len;
        if (!whole || filled >= inode->size) break;
      }
      if (whole && filled == inode->size) j.judge(std::move(bytes), 0, from);
    }
  }
}

// ---------------------------------------------------------------- Btrfs

// A parsed tree block with the bytes its items point into.
struct BtrfsBlock {
  Bytes bytes;
  BtrfsNode node;
};

// A tree block at a logical address: its checksum, its own address and the
// volume's id agree (the reader's own block check). No value when it does
// not map or holds nothing.
std::optional<BtrfsBlock> btrfs_block(const BtrfsVolume& vol, uint64_t logical, ContentTally& t) {
  const std::optional<uint64_t> at = btrfs_map_logical(vol, logical);
  if (!at) return std::nullopt;
  auto block = grab(*vol.source, *at, vol.node_size);
  if (!block || all_zero(*block)) return std::nullopt;
  std::optional<BtrfsNode> node = btrfs_parse_node(vol.node_size, vol.fsid, *block, logical);
  t.see(node.has_value(), *at + vol.node_size);
  if (!node) return std::nullopt;
  // The items' spans point into the vector's buffer, which the move keeps.
  return BtrfsBlock{std::move(*block), std::move(*node)};
}

// The superblock's copy at 64 MiB, when the volume holds it; then the nodes
// of the chunk tree, of the root tree and of every tree the root tree
// names, breadth first from each root (at most kRaidCheckNodes): tree
// blocks are allocated side by side, so the walk crosses chunk boundaries
// of the array wherever the metadata lie.
void btrfs_check(const SourcePtr& v, uint64_t start, ContentTally& t) {
  std::optional<BtrfsVolume> checked = btrfs_check_superblock(v, start);
  if (!checked) return;
  const uint64_t mirror_at = saturating_add(start, 64u << 20);
  if (auto mirror = grab(*v, mirror_at, 4096); mirror && !all_zero(*mirror))
    t.see(std::memcmp(mirror->data() + 64, "_BHRfS_M", 8) == 0 &&
              std::memcmp(mirror->data() + 32, checked->fsid.data(), 16) == 0,
          mirror_at + 4096);
  const std::optional<BtrfsVolume> vol = btrfs_build_chunk_map(std::move(*checked));
  if (!vol) return;
  std::vector<uint64_t> queue{vol->chunk_tree, vol->root_tree};
  uint64_t walked = 0;
  for (size_t next = 0; next < queue.size() && walked < kRaidCheckNodes; ++next, ++walked) {
    const std::optional<BtrfsBlock> block = btrfs_block(*vol, queue[next], t);
    if (!block) continue;
    for (const BtrfsKeyPtr& p : block->node.ptrs) {
      if (queue.size() >= kRaidCheckNodes) break;
      queue.push_back(p.child);
    }
    // The root tree's leaves name the other trees' roots.
    if (block->node.owner != kBtrfsRootTreeId) continue;
    for (const BtrfsItem& item : block->node.items) {
      if (queue.size() >= kRaidCheckNodes) break;
      if (item.key.type == kBtrfsRootItemKey && item.data.size() >= kBtrfsMinRootItem)
        queue.push_back(le64(item.data, kBtrfsRootItemRoot));
    }
  }
}

// ---------------------------------------------------------------- HFS+

// An HFS+ volume as the checks read it: where it lies, its volume header,
// its catalog file and the catalog's header node.
struct HfsCheck {
  uint64_t vol = 0;
  Bytes vh;
  hfs::Geometry g;
  hfs::Fork catalog;
  Bytes header;
  uint64_t nodesize = 0;

  // Where a byte of the catalog lies on the volume (its extents in order).
  uint64_t where(uint64_t logical) const {
    uint64_t base = 0;
    for (const hfs::ForkExtent& e : catalog.extents) {
      const uint64_t len = uint64_t{e.count} * g.block_size;
      if (logical - base < len) return saturating_add(vol, uint64_t{e.start} * g.block_size + (logical - base));
      base += len;
    }
    return 0;
  }
  std::optional<Bytes> node(uint64_t n) const {
    std::optional<Bytes> b = hfs::read_fork(g, catalog, n * nodesize, nodesize);
    if (!b || all_zero(*b)) return std::nullopt;
    return b;
  }
};

std::optional<HfsCheck> open_hfs(const ByteSource& v, uint64_t start) {
  const std::optional<uint64_t> vol = hfs_wrapper_offset(v, start);
  if (!vol) return std::nullopt;
  auto vh = grab(v, *vol + 1024, 512);
  if (!vh) return std::nullopt;
  const uint64_t bs = be32(*vh, 40);
  if (!std::has_single_bit(bs) || bs < 512 || bs > limits::kRaidCheckReadBytes) return std::nullopt;
  HfsCheck h{*vol, std::move(*vh), hfs::Geometry{&v, *vol, bs}, {}, {}, 0};
  h.catalog = hfs::fork_extents(h.vh, 272);
  std::optional<Bytes> header = hfs::read_fork(h.g, h.catalog, 0, 512);
  if (!header) return std::nullopt;
  h.header = std::move(*header);
  h.nodesize = be16(h.header, 32);
  if (!std::has_single_bit(h.nodesize) || h.nodesize < 512 || h.nodesize > 32768) return std::nullopt;
  return h;
}

// The catalog B-tree: its header node, its root and its leaves along their
// forward links, each of the expected kind and height, linking back to the
// one before, with a record table (at the node's end) whose records follow
// one another from the descriptor on; the leaves ending where the header
// says with as many records as it counts; and the alternate volume header
// at the volume's end.
void hfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  const std::optional<HfsCheck> h = open_hfs(v, start);
  if (!h) return;
  const uint64_t blocks = be32(h->vh, 44), bs = h->g.block_size;
  if (const uint64_t alt = saturating_add(h->vol, blocks * bs); blocks * bs >= 2048) {
    if (auto a = grab(v, alt - 1024, 2)) t.see(be16(*a, 0) == be16(h->vh, 0), alt - 1022, false);
  }
  const uint64_t nodesize = h->nodesize;
  // Node n of the catalog: of the kind and height expected, its backward
  // link `back` when one is given, and its records following one another
  // from the descriptor on up to the offset table at its end.
  const auto node_ok = [&](uint64_t n, int kind, uint64_t height, std::optional<uint64_t> back) -> std::optional<Bytes> {
    std::optional<Bytes> node = h->node(n);
    if (!node) return std::nullopt;
    const Bytes& b = *node;
    const uint64_t records = be16(b, 10);
    const std::vector<hfs::RecordSpan> spans = hfs::node_records(b);
    const bool ok = static_cast<int8_t>(b[8]) == kind && b[9] == height && (!back || be32(b, 4) == *back) &&
                    records >= 1 && spans.size() == records && spans.front().begin == 14 &&
                    spans.back().end <= nodesize - 2 * (records + 1);
    // A leaf met along the forward links that links back to the one before
    // names its own place in the chain.
    t.see(ok, h->where(n * nodesize) + nodesize, back.has_value());
    if (!ok) return std::nullopt;
    return node;
  };
  if (!node_ok(0, 1, 0, std::nullopt)) return;
  const uint64_t depth = be16(h->header, 14), root = be32(h->header, 16), leaf_records = be32(h->header, 20);
  const uint64_t last = be32(h->header, 28);
  if (root != 0) node_ok(root, depth > 1 ? 0 : -1, depth, std::nullopt);
  // The leaves in key order along their forward links, each linking back to
  // the one before; when the walk gets to the end, it ends at the header's
  // last leaf having met as many records as the header counts.
  uint64_t leaf = be32(h->header, 24), back = 0, records = 0;
  for (uint64_t i = 0; leaf != 0 && i < kRaidCheckNodes; ++i) {
    const std::optional<Bytes> node = node_ok(leaf, -1, 1, back);
    if (!node) return;
    records += be16(*node, 10);
    back = leaf;
    leaf = be32(*node, 0);
  }
  if (leaf == 0) t.see(back == last && records == leaf_records, h->where(back * nodesize) + nodesize, false);
}

// A catalog file record: its type, and where its data fork lies in it.
constexpr uint16_t kHfsFileRecord = 2;
constexpr size_t kHfsDataFork = 88;
constexpr size_t kHfsFileRecordBytes = 248;

// The live files of the catalog's leaves, each read whole through its data
// fork.
void hfs_files(const ByteSource& v, uint64_t start, FileJudge& j) {
  const std::optional<HfsCheck> h = open_hfs(v, start);
  if (!h) return;
  uint64_t leaf = be32(h->header, 24), files = 0;
  for (uint64_t i = 0; leaf != 0 && i < kRaidCheckNodes && files < kRaidCheckFiles && !j.done(); ++i) {
    const std::optional<Bytes> node = h->node(leaf);
    if (!node || static_cast<int8_t>((*node)[8]) != -1) return;
    for (const hfs::RecordSpan& span : hfs::node_records(*node)) {
      if (files >= kRaidCheckFiles) break;
      const ByteSpan r = ByteSpan(*node).subspan(span.begin, span.end - span.begin);
      if (r.size() < 2) continue;
      // The record's data follow its key, on an even offset.
      const size_t data = (size_t{be16(r, 0)} + 2 + 1) & ~size_t{1};
      if (data >= r.size() || r.size() - data < kHfsFileRecordBytes || be16(r, data) != kHfsFileRecord) continue;
      const hfs::Fork fork = hfs::fork_extents(r, data + kHfsDataFork);
      if (fork.logical_size == 0 || fork.logical_size > kRaidCheckFileBytes) continue;
      ++files;
      const size_t from = j.trace->mark();
      std::optional<Bytes> bytes = hfs::read_fork(h->g, fork, 0, fork.logical_size);
      if (!bytes) {
        j.unreadable(0, from);
        continue;
      }
      j.judge(std::move(*bytes), h->where(leaf * h->nodesize) + h->nodesize, from);
    }
    leaf = be32(*node, 0);
  }
}

// ---------------------------------------------------------------- APFS

// Object types (the low 16 bits of the type field): the container
// superblock and a checkpoint map.
constexpr uint16_t kApfsContainer = 0x01;
constexpr uint16_t kApfsCheckpointMap = 0x0C;

// Objects of the container carry a Fletcher-64 checksum over their block,
// and an object its own id (a physical one its block number). Checked: the
// checkpoint descriptor area, which holds only checkpoint maps and copies of
// the container superblock, each of its own transaction (a block seen twice
// is read from the wrong place); the objects those maps place in the data
// area; the container's object map and that map's tree root.
void apfs_check(const ByteSource& v, uint64_t start, ContentTally& t) {
  auto nx = grab(v, start, 4096);
  if (!nx || std::memcmp(nx->data() + 32, "NXSB", 4) != 0) return;
  const ApfsContainer c{&v, start, le32(*nx, 36), le64(*nx, 40)};
  if (!std::has_single_bit(c.block_size) || c.block_size < 4096 || c.block_size > 65536) return;
  uint64_t seen = 0;
  // The object at `block` and whether it is whole (its checksum holds);
  // nothing for an empty or unreadable block.
  const auto object = [&](uint64_t block) -> std::optional<std::pair<Bytes, uint64_t>> {
    if (block >= c.block_count || seen >= kRaidCheckNodes) return std::nullopt;
    const uint64_t at = saturating_add(start, saturating_mul(block, c.block_size));
    auto b = grab(v, at, c.block_size);
    if (!b || all_zero(*b)) return std::nullopt;
    ++seen;
    return std::pair{std::move(*b), at + c.block_size};
  };
  const uint32_t desc_blocks = le32(*nx, 104);
  if ((desc_blocks >> 31) == 0) {
    const uint64_t base = le64(*nx, 112);
    std::vector<std::pair<uint16_t, uint64_t>> met;  // (type, transaction)
    std::vector<std::pair<uint64_t, uint64_t>> mapped;  // (block, id)
    for (uint64_t i = 0; i < std::min<uint64_t>(desc_blocks, kRaidCheckNodes); ++i) {
      const auto o = object(base + i);
      if (!o) continue;
      const Bytes& b = o->first;
      const uint16_t type = le16(b, 24);
      const std::pair<uint16_t, uint64_t> key{type, le64(b, 16)};
      const bool ok = apfs_checksum_ok(b) && (type == kApfsCheckpointMap || type == kApfsContainer) &&
                      std::find(met.begin(), met.end(), key) == met.end() &&
                      (type != kApfsContainer || std::memcmp(b.data() + 72, nx->data() + 72, 16) == 0);
      t.see(ok, o->second);
      if (!ok) continue;
      met.push_back(key);
      if (type != kApfsCheckpointMap) continue;
      // Each entry of a checkpoint map: the id of an ephemeral object (at
      // 24) and its block (at 32), 40 bytes an entry from 40 on.
      const uint64_t entries = std::min<uint64_t>(le32(b, 36), (b.size() - 40) / 40);
      for (uint64_t e = 0; e < entries && mapped.size() < kRaidCheckNodes; ++e)
        mapped.emplace_back(le64(b, 40 + 40 * e + 32), le64(b, 40 + 40 * e + 24));
    }
    for (const auto& [block, id] : mapped) {
      if (const auto o = object(block)) t.see(apfs_checksum_ok(o->first) && le64(o->first, 8) == id, o->second);
    }
  }
  // Physical objects: their id is their block.
  const uint64_t omap = le64(*nx, 160);
  const auto omap_object = object(omap);
  if (!omap_object) return;
  const bool omap_ok = apfs_checksum_ok(omap_object->first) && le64(omap_object->first, 8) == omap;
  t.see(omap_ok, omap_object->second);
  if (!omap_ok) return;
  const uint64_t tree = le64(omap_object->first, 48);
  if (const auto o = object(tree)) t.see(apfs_checksum_ok(o->first) && le64(o->first, 8) == tree, o->second);
}

}  // namespace

std::optional<ContentTally> content_check(const SourcePtr& volume, uint64_t start, FsKind kind,
                                          const TraceSource* trace) {
  // The checks read with bounds-checked accessors: a field beyond what was
  // read ends the check with what it counted so far.
  ContentTally t;
  t.trace = trace;
  if (trace) t.from = trace->mark();
  try {
    switch (kind) {
      case FsKind::Fat12:
      case FsKind::Fat16:
      case FsKind::Fat32:
        fat_check(*volume, start, kind, t);
        break;
      case FsKind::Exfat:
        exfat_check(*volume, start, t);
        break;
      case FsKind::Xfs:
        content::xfs_check(volume, start, t);
        break;
      case FsKind::Ntfs:
        content::ntfs_check(*volume, start, t);
        break;
      case FsKind::Ext:
        content::ext_check(volume, start, t);
        break;
      case FsKind::Btrfs:
        btrfs_check(volume, start, t);
        break;
      case FsKind::HfsPlus:
        hfs_check(*volume, start, t);
        break;
      case FsKind::Apfs:
        apfs_check(*volume, start, t);
        break;
      default:
        return std::nullopt;
    }
  } catch (const CoreError&) {
  }
  return t;
}

std::optional<FileChecks> file_content_check(const std::shared_ptr<const TraceSource>& traced, uint64_t start,
                                             FsKind kind, bool stop_at_failure) {
  FileChecks out;
  FileJudge j{traced.get(), &out, stop_at_failure};
  try {
    switch (kind) {
      case FsKind::Fat12:
      case FsKind::Fat16:
      case FsKind::Fat32:
        fat_files(*traced, start, kind, j);
        break;
      case FsKind::Exfat:
        exfat_files(*traced, start, j);
        break;
      case FsKind::HfsPlus:
        hfs_files(*traced, start, j);
        break;
      case FsKind::Ext:
        ext_files(traced, start, j);
        break;
      case FsKind::Ntfs:
        content::ntfs_files(*traced, start, j);
        break;
      case FsKind::Xfs:
        content::xfs_files(traced, start, j);
        break;
      default:
        return std::nullopt;
    }
  } catch (const CoreError&) {
  }
  return out;
}

}  // namespace zelto
