/*
 * Turns the older tree leaves left in the metadata chunks into a list of files that the current
 * trees no longer know. The scan first walks the current trees to learn the live inodes and their
 * blocks, then the extent tree to learn the allocated ranges, from which the free areas follow.
 * Only then does it read the metadata chunks, gather items of older leaves in batches and merge
 * them into one record per inode, the higher generation winning for inode and extent items. The
 * last step resolves each lost file's data and path from those records, and rates it by
 * completeness and by whether its space is in use again.
 */
#include "fs/btrfs/reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_set>

#include "compress/packed.hpp"
#include "fs/found.hpp"
#include "limits.hpp"
#include "text/utf8.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// The fixed reads from an inode item end at 148 + 8 = 156, so this size covers them all.
constexpr size_t kMinInodeItem = 160;
// The name's length is the two bytes at offset 8, and the name follows at 10.
constexpr size_t kMinInodeRef = 10;
// Inline content starts right after these bytes, and the compression and type bytes at 16 and 20
// lie within them.
constexpr size_t kMinExtentData = 21;
// A regular extent adds four 8-byte fields to the fixed part: 21 + 32 = 53.
constexpr size_t kMinRegularExtent = 53;
constexpr uint8_t kExtentInline = 0;
constexpr uint8_t kExtentPrealloc = 2;
// Metadata is scanned in windows of this size (plus one node of look-ahead).
constexpr uint64_t kWindow = 8ull << 20;
// Files whose heads are read together, in disk order.
constexpr size_t kEntryBatch = 4096;
// Stale items are merged into the map whenever their bytes reach this.
constexpr size_t kStaleBatchBytes = 8ull << 20;

// The kind sits in the top four bits, apart from the permissions: 0x41ED & 0xF000 is 0x4000.
bool is_dir(uint32_t mode) { return (mode & 0xF000) == 0x4000; }
bool is_regular(uint32_t mode) { return (mode & 0xF000) == 0x8000; }

// The first reference of an INODE_REF item: (name), when the item holds it.
std::optional<std::string> ref_name(ByteSpan data) {
  if (data.size() < kMinInodeRef) return std::nullopt;
  const uint16_t len = le16(data, 8);
  // The stored length is checked against the item: a name of 5 bytes needs at least 15.
  if (!bin::fits(data.size(), kMinInodeRef, len)) return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()) + kMinInodeRef, len));
}

// Whether [start, start + len) meets a range of the sorted, merged list.
bool overlaps(const std::vector<Extent>& runs, uint64_t start, uint64_t len) {
  if (len == 0) return false;
  // The binary search works because the merged ranges have rising ends. It finds the first range
  // ending after start: for [100, 200) and start 200 that range is passed over, so ranges that
  // only touch do not overlap.
  const auto it = std::partition_point(runs.begin(), runs.end(), [start](const Extent& e) {
    return e.offset + e.len <= start;
  });
  // An end that would wrap is held at the maximum, so a huge length read from disk still meets the
  // ranges above start.
  const uint64_t end = start > UINT64_MAX - len ? UINT64_MAX : start + len;
  return it != runs.end() && it->offset < end;
}

std::optional<Bytes> inline_bytes(uint8_t compression, ByteSpan stored, uint64_t ram_len) {
  if (compression == 0) return Bytes(stored.begin(), stored.end());
  const Codec codec = compression == 1 ? Codec::Zlib : compression == 2 ? Codec::Lzo : Codec::Zstd;
  return inflate_packed_stream(codec, stored, ram_len);
}

}  // namespace

void btrfs_leaf_items(BtrfsInodeMap& map, uint64_t tree, uint64_t generation, const BtrfsKey& key, ByteSpan data) {
  // The lookup creates the record even for an item type that is then ignored, so the inode becomes
  // known either way.
  btrfs_leaf_item(map[{tree, key.objectid}], generation, key, data);
}

// Merging follows two generations: inode items compare the one stored in the item, extents that of
// the leaf they came from. In both cases an equal generation replaces what is there, so the order
// of calls decides ties.
void btrfs_leaf_item(BtrfsInodeRecord& r, uint64_t generation, const BtrfsKey& key, ByteSpan data) {
  switch (key.type) {
    case kBtrfsInodeItem: {
      if (data.size() < kMinInodeItem) return;
      const uint64_t gen = le64(data, 0);
      // With generation 7 recorded, an item of generation 5 is dropped and another of generation 7
      // takes over.
      if (r.has_inode && r.generation > gen) return;
      r.has_inode = true;
      r.generation = gen;
      r.size = le64(data, 16);
      r.mode = le32(data, 52);
      r.atime = static_cast<int64_t>(le64(data, 112));
      r.mtime = static_cast<int64_t>(le64(data, 136));
      r.otime = static_cast<int64_t>(le64(data, 148));
      return;
    }
    case kBtrfsInodeRef: {
      // One name is kept per parent folder; for references no generation is compared, so the last
      // one merged stays.
      if (auto name = ref_name(data)) r.refs[key.offset] = std::move(*name);
      return;
    }
    case kBtrfsExtentData: {
      if (data.size() < kMinExtentData) return;
      auto& slot = r.extents[key.offset];
      // The lookup above may just have made an empty slot, whose generation means nothing yet.
      // Stored copies have at least 21 bytes, so an empty one is always new.
      if (!slot.second.empty() && slot.first > generation) return;
      slot.first = generation;
      slot.second.assign(data.begin(), data.end());  // reuses the older copy's room
      return;
    }
    default:
      return;
  }
}

void BtrfsStaleItems::add(uint64_t tree, uint64_t generation, const BtrfsKey& key, ByteSpan data) {
  // Only the items the merge reads keep their bytes; any other item still
  // makes its inode known to the map.
  const bool kept = key.type == kBtrfsInodeItem || key.type == kBtrfsInodeRef || key.type == kBtrfsExtentData;
  const size_t len = kept ? data.size() : 0;
  // The item keeps a position in the arena, not a pointer, because the arena may move as it grows.
  // It must be recorded before the bytes are appended, as its position is the arena's size at this
  // moment.
  items_.push_back({tree, key, generation, arena_.size(), len, items_.size()});
  arena_.insert(arena_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(len));
}

void BtrfsStaleItems::merge_into(BtrfsInodeMap& map) {
  // Grouped by inode, each inode's items in the order they were added (the
  // sequence number makes the order total, so no sort buffer is needed): the
  // same merges as one by one, with one map lookup per inode.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    if (a.tree != b.tree) return a.tree < b.tree;
    if (a.key.objectid != b.key.objectid) return a.key.objectid < b.key.objectid;
    return a.seq < b.seq;
  });
  for (size_t i = 0; i < items_.size();) {
    const BtrfsInodeKey k{items_[i].tree, items_[i].key.objectid};
    auto at = map.lower_bound(k);
    // The lookup's position doubles as the insertion hint, so a new inode costs no second search.
    // A record from an earlier batch is found here and merged further.
    if (at == map.end() || at->first != k) at = map.emplace_hint(at, k, BtrfsInodeRecord{});
    BtrfsInodeRecord& r = at->second;
    for (; i < items_.size() && items_[i].tree == k.first && items_[i].key.objectid == k.second; ++i) {
      const Item& it = items_[i];
      btrfs_leaf_item(r, it.generation, it.key, ByteSpan(arena_).subspan(it.at, it.len));
    }
  }
  // Both buffers are emptied together, since the items' positions refer to the arena, and clearing
  // a vector keeps its room for the next batch.
  items_.clear();
  arena_.clear();
}

void BtrfsLiveInodes::add(uint64_t tree, const BtrfsKey& key, ByteSpan data) {
  const BtrfsInodeKey k{tree, key.objectid};
  // A new entry starts as false, which covers both a folder and an inode of unknown kind. Only an
  // inode item settles it.
  bool& not_dir = exists_[k];
  if (key.type == kBtrfsInodeItem && data.size() >= kMinInodeItem) {
    not_dir = !is_dir(le32(data, 52));
    // A reference stored before the kind was known is dropped once the inode proves not to be a
    // folder.
    if (not_dir) refs_.erase(k);
  } else if (key.type == kBtrfsInodeRef && !not_dir) {
    // Only directories' references are kept; an inode whose kind is not
    // known yet keeps its first one too.
    if (auto name = ref_name(data)) refs_.try_emplace(k, key.offset, std::move(*name));
  }
}

const std::pair<uint64_t, std::string>* BtrfsLiveInodes::ref(const BtrfsInodeKey& k) const {
  const auto it = refs_.find(k);
  // Null for an unknown inode as well as for a file, whose references are not kept.
  return it == refs_.end() ? nullptr : &it->second;
}

namespace {

// Record is const, or not when the inline bytes may be taken out of it.
template <class Record>
std::optional<BtrfsData> data_location(const BtrfsVolume& v, Record& rec, const std::vector<Extent>& allocated) {
  constexpr bool take = !std::is_const_v<Record>;
  BtrfsData out;
  std::vector<Part> parts;
  uint64_t pos = 0;
  bool all_runs = true;
  const uint64_t size = rec.size;
  // The loop relies on extents coming in rising file offset: the break at the file's size and the
  // detection of gaps both depend on it.
  for (auto& [offset, item] : rec.extents) {
    const ByteSpan d = item.second;
    if (offset >= size) break;
    // A gap between items reads as zeros: after an extent ending at 4096, one at 8192 first adds
    // 4096 zero bytes.
    if (offset > pos) {
      parts.push_back({Part::Zeros{offset - pos}});
      all_runs = false;
    }
    // These reads need 21 bytes, which btrfs_leaf_item ensures before it stores an extent.
    const uint64_t ram_len = le64(d, 8);
    const uint8_t compression = d[16];
    const uint8_t type = d[20];
    uint64_t taken = 0;
    if (type == kExtentInline) {
      std::optional<Bytes> bytes;
      if constexpr (take) {
        if (compression == 0) {
          // The record is not read again: its copy becomes the piece.
          bytes = std::move(item.second);
          bytes->erase(bytes->begin(), bytes->begin() + kMinExtentData);
        }
      }
      if (!bytes) bytes = inline_bytes(compression, d.subspan(kMinExtentData), ram_len);
      // Inline content that cannot be unpacked gives up the whole file, while the failures further
      // down keep the pieces found so far and mark the result incomplete.
      if (!bytes) return std::nullopt;
      // Content is cut at the file's size: 100 inline bytes in a file of 80 give 80.
      taken = std::min<uint64_t>(bytes->size(), size - offset);
      bytes->resize(static_cast<size_t>(taken));
      parts.push_back({Part::Bytes{std::move(*bytes)}});
      all_runs = false;
    } else {
      if (d.size() < kMinRegularExtent) {
        out.complete = false;
        break;
      }
      const uint64_t disk = le64(d, 21);
      const uint64_t disk_len = le64(d, 29);
      const uint64_t skip = le64(d, 37);
      taken = std::min<uint64_t>(le64(d, 45), size - offset);
      // Preallocated space was never written and a disk address of zero is a hole; both read as
      // zeros, whatever the disk holds.
      if (type == kExtentPrealloc || disk == 0) {
        parts.push_back({Part::Zeros{taken}});
        all_runs = false;
      } else {
        const auto at = btrfs_map_logical(v, disk);
        if (!at) {
          out.complete = false;
          break;
        }
        // The logical address is compared, not the mapped one, because the allocated list comes
        // from the extent tree in logical addresses. The whole disk extent is tested, even if the
        // file uses only a part of it.
        if (overlaps(allocated, disk, disk_len)) out.some_allocated = true;
        if (compression == 0) {
          if (skip > UINT64_MAX - *at) {
            out.complete = false;
            break;
          }
          // An uncompressed extent can be entered in the middle: mapped at 1000000 with a skip of
          // 8192, the run starts at 1008192.
          parts.push_back({Part::Run{*at + skip, taken}});
        } else if (compression <= 6) {
          const Codec codec = compression == 1 ? Codec::Zlib : compression == 2 ? Codec::Lzo : Codec::Zstd;
          // A compressed extent cannot be entered in the middle, so the piece names the whole
          // stored range, and skip and taken refer to the unpacked bytes.
          parts.push_back({Packed{*at, disk_len, ram_len, skip, taken, codec}});
          all_runs = false;
        } else {
          out.complete = false;
          break;
        }
      }
    }
    pos = offset + taken;
  }
  // The pieces must reach the file's size exactly: extents ending at 8192 in a file of 10000 bytes
  // leave it incomplete.
  out.complete = out.complete && pos == size;
  // Each branch that adds something other than a plain run clears the flag, so the std::get below
  // cannot meet another kind. If no piece was added, the result is an empty extent list.
  if (all_runs) {
    std::vector<Extent> runs;
    runs.reserve(parts.size());
    for (const Part& p : parts) {
      const auto& r = std::get<Part::Run>(p.v);
      runs.push_back({r.offset, r.len, false});
    }
    out.data = DataLoc{DataLoc::Extents{std::move(runs)}};
  } else {
    out.data = DataLoc{DataLoc::Parts{std::move(parts)}};
  }
  return out;
}

}  // namespace

std::optional<BtrfsData> btrfs_data_location(const BtrfsVolume& v, const BtrfsInodeRecord& rec,
                                             const std::vector<Extent>& allocated) {
  return data_location(v, rec, allocated);
}

std::optional<BtrfsData> btrfs_data_location(const BtrfsVolume& v, BtrfsInodeRecord&& rec,
                                             const std::vector<Extent>& allocated) {
  // Inside this overload rec is a modifiable lvalue, so inline bytes are moved out of it. Size,
  // times and references stay intact, and the caller goes on using them.
  return data_location(v, rec, allocated);
}

std::string btrfs_path_of(const BtrfsInodeMap& older, const BtrfsLiveInodes& current, uint64_t tree, uint64_t dir) {
  // The tree's top folder has an empty path, so callers add no separator for it.
  if (dir == kBtrfsRootDir) return {};
  std::vector<std::string> names;
  uint64_t cur = dir;
  // The cap also ends a chain of folders that refer back to each other.
  for (unsigned i = 0; i < limits::kMaxBtrfsPathNames; ++i) {
    std::optional<std::pair<uint64_t, std::string>> ref;
    // An older record takes precedence, even one without references, which leads to the
    // lost-folder name; the current trees are asked only when no older record exists.
    if (const auto it = older.find({tree, cur}); it != older.end()) {
      if (!it->second.refs.empty()) ref.emplace(*it->second.refs.begin());
    } else if (current.contains({tree, cur})) {
      if (const auto* r = current.ref({tree, cur})) ref.emplace(*r);
    }
    if (!ref) {
      names.push_back(kBtrfsLostFolder);
      break;
    }
    names.push_back(std::move(ref->second));
    cur = ref->first;
    if (cur == kBtrfsRootDir) break;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  return path;
}

void BtrfsSubvolumes::add_older(uint64_t generation, uint64_t tree, BtrfsSubvolumePlace place) {
  const auto it = older_.find(tree);
  if (it == older_.end()) older_.emplace(tree, std::make_pair(generation, std::move(place)));
  else if (generation > it->second.first) it->second = {generation, std::move(place)};
}

const BtrfsSubvolumePlace* BtrfsSubvolumes::place(uint64_t tree) const {
  // The current root tree has the last word; older places matter for subvolumes it no longer
  // names.
  if (const auto it = current_.find(tree); it != current_.end()) return &it->second;
  if (const auto it = older_.find(tree); it != older_.end()) return &it->second.second;
  return nullptr;
}

std::string btrfs_subvolume_path(const BtrfsSubvolumes& subvolumes, const BtrfsInodeMap& older,
                                 const BtrfsLiveInodes& current, uint64_t tree) {
  std::vector<std::string> parts;  // innermost first
  std::set<uint64_t> seen;
  uint64_t cur = tree;
  // Climbs from subvolume to parent until the top-level tree, whose own path is empty. A subvolume
  // "snap" in folder "a/b" of that tree yields the parts "snap", "a/b", joined backwards as
  // "a/b/snap".
  for (unsigned depth = 0; cur != kBtrfsFsTree; ++depth) {
    const BtrfsSubvolumePlace* p = subvolumes.place(cur);
    // A missing place, too great a depth or a subvolume met twice all end the climb with the
    // lost-folder name in front.
    if (!p || depth >= limits::kMaxBtrfsSubvolumeDepth || !seen.insert(cur).second) {
      parts.push_back(kBtrfsLostFolder);
      break;
    }
    parts.push_back(p->name);
    if (std::string in = btrfs_path_of(older, current, p->parent_tree, p->dir); !in.empty())
      parts.push_back(std::move(in));
    cur = p->parent_tree;
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  return path;
}

FsReport scan_btrfs(FsCtx& ctx, uint64_t part_start) {
  FsReport report;
  auto checked = btrfs_check_superblock(ctx.source, part_start);
  if (!checked) return report;
  auto built = btrfs_build_chunk_map(std::move(*checked));
  if (!built) return report;
  const BtrfsVolume& v = *built;
  // The scan below reads a chunk as one continuous piece from its first stripe, which does not
  // hold for striped data.
  if (std::any_of(v.chunks.begin(), v.chunks.end(), [](const BtrfsChunk& c) { return (c.type & kBtrfsStriped) != 0; })) {
    report.warnings.emplace_back(kBtrfsRaidWarning);
    return report;
  }

  BtrfsRoots roots;
  btrfs_walk_tree_from(v, v.root_tree, [&roots](const BtrfsItem& item) { roots.take(item); });
  BtrfsSubvolumes subvolumes;
  for (auto& [tree, place] : roots.places) subvolumes.add_current(tree, std::move(place));

  // The current file trees: which inodes exist, and which blocks are theirs.
  BtrfsLiveInodes live;
  std::unordered_set<uint64_t> current_blocks;
  for (const auto& [tree, root] : roots.fs_trees) {
    // A fresh set for each tree: snapshots share blocks, and a common set would skip a shared
    // block in the second tree and miss that its inodes are live there too.
    std::unordered_set<uint64_t> visited;
    const uint64_t id = tree;
    btrfs_tree_walk(
        v, root, [&live, id](const BtrfsItem& item) { live.add(id, item.key, item.data); }, visited,
        [&current_blocks](const BtrfsNode& n) { current_blocks.insert(n.address); }, 0);
    if (ctx.stop()) return report;
  }

  std::vector<Extent> allocated;
  if (roots.extent_root) {
    const uint32_t node = v.node_size;
    btrfs_walk_tree_from(v, *roots.extent_root, [&allocated, node](const BtrfsItem& item) {
      if (auto e = btrfs_extent_item(item, node)) allocated.push_back(*e);
    });
  }
  // The binary searches here and in overlaps need this list sorted and merged.
  allocated = normalize_extents(std::move(allocated));

  std::vector<Extent> free;
  for (const BtrfsChunk& c : v.chunks) {
    if ((c.type & kBtrfsChunkData) == 0 || c.len == 0 || c.start > UINT64_MAX - c.len) continue;
    const uint64_t end = c.start + c.len;
    uint64_t at = c.start;
    // Skips the ranges that end at or before the chunk's start, so the loop begins with the first
    // one that can touch it.
    auto it = std::partition_point(allocated.begin(), allocated.end(),
                                   [at](const Extent& e) { return e.offset + e.len <= at; });
    const auto add = [&](uint64_t from, uint64_t to) {
      if (to <= from) return;
      // A gap never crosses a chunk's end, so mapping its first byte places all of it.
      if (const auto phys = btrfs_map_logical(v, from)) free.push_back({*phys, to - from, false});
    };
    // For a chunk [1000, 2000) with [1200, 1300) allocated, this adds 1000 to 1200 and moves on to
    // 1300; the call after the loop adds 1300 to 2000.
    for (; it != allocated.end() && it->offset < end; ++it) {
      add(at, std::min(it->offset, end));
      at = std::max(at, it->offset + it->len);
    }
    add(at, end);
  }
  report.free = normalize_extents(std::move(free));

  // Older leaves anywhere in the metadata chunks, their items gathered flat
  // and merged into the map a batch at a time.
  BtrfsInodeMap older;
  BtrfsStaleItems stale;
  // Used only for progress, so a sum that would wrap is simply held at the maximum.
  uint64_t total = 0;
  for (const BtrfsChunk& c : v.chunks)
    if ((c.type & kBtrfsChunkMetadata) != 0 && !c.stripes.empty()) total = c.len > UINT64_MAX - total ? UINT64_MAX : total + c.len;
  uint64_t windows = 0;
  // Every sector is tried as the start of a tree block, since an old one need not lie on a
  // multiple of the node size.
  const uint64_t step = v.sector_size;
  // One window buffer for the whole scan: every metadata chunk is read
  // through it, so no window costs an allocation and fresh pages.
  Bytes buffer;
  for (const BtrfsChunk& c : v.chunks) {
    if ((c.type & kBtrfsChunkMetadata) == 0 || c.stripes.empty() || c.len == 0) continue;
    const uint64_t base = v.part_start + c.stripes.front();
    // A sum smaller than its first term has wrapped, so the chunk cannot be addressed.
    if (base < v.part_start) continue;
    for (uint64_t off = 0; off < c.len; off += kWindow) {
      if (ctx.stop()) return report;
      // The extra node lets a block that starts near the window's end be read whole: with 16 KiB
      // nodes, one starting 4096 bytes before the end needs 12288 bytes more. Starts beyond the
      // window are left to the next one.
      const size_t want = static_cast<size_t>(std::min(v.node_size + kWindow, c.len - off));
      if (buffer.size() < want) buffer.resize(want);  // at most one node beyond a window
      size_t got = 0;
      try {
        got = read_full(*v.source, base + off, std::span<uint8_t>(buffer).first(want));
      } catch (const CoreError&) {
        break;  // the rest of this chunk is not read
      }
      const ByteSpan win = ByteSpan(buffer).first(got);
      for (uint64_t p = 0; p < kWindow && off + p < c.len && p + v.node_size <= win.size(); p += step) {
        const uint8_t* b = win.data() + p;
        const uint64_t logical = c.start + off + p;
        // Three cheap tests before the full parse: the file system's id, level 0 for a leaf, and
        // the block's own recorded address, which must equal the place where it was found.
        if (std::memcmp(b + 32, v.fsid.data(), v.fsid.size()) != 0 || b[100] != 0 ||
            le64(win, p + 48) != logical)
          continue;
        const auto node = btrfs_parse_node(v.node_size, v.fsid, win.subspan(static_cast<size_t>(p), v.node_size), logical);
        if (!node) continue;
        if (node->owner == kBtrfsRootTreeId) {
          // Where subvolumes hung, for those the current root tree no
          // longer names (deleted since).
          for (const BtrfsItem& item : node->items)
            if (auto ref = btrfs_root_ref(item)) subvolumes.add_older(node->generation, ref->first, std::move(ref->second));
          continue;
        }
        // Both sides use logical addresses. Without this test the live leaves would flow into the
        // older records.
        if (!btrfs_is_fs_tree(node->owner) || current_blocks.count(logical) != 0) continue;
        for (const BtrfsItem& item : node->items) stale.add(node->owner, node->generation, item.key, item.data);
        if (stale.bytes() >= kStaleBatchBytes) stale.merge_into(older);
      }
      ++windows;
      // The last window of a chunk may be shorter than the full size counted here, so the product
      // is capped at the total.
      ctx.report_progress(std::min(kWindow * windows, total), std::max<uint64_t>(total, 1));
      if (got < want) break;  // the source ended
    }
  }

  // Takes in the last batch, which did not reach the size limit; the loop below needs every item
  // merged.
  stale.merge_into(older);

  // The files only older leaves know, in (tree, inode) order, a batch at a
  // time: their heads are read in disk order within the batch, and its
  // memory serves the next.
  std::vector<FsEntry> entries;
  std::vector<const DataLoc*> locs;
  std::vector<FoundHead> heads;
  const auto emit_entries = [&] {
    locs.clear();
    // These pointers refer to elements of entries, which must not change until the heads are read.
    for (const FsEntry& e : entries) locs.push_back(&e.data);
    heads.assign(entries.size(), FoundHead{});
    read_found_heads(ctx, locs, heads);
    for (size_t i = 0; i < entries.size(); ++i) ctx.emit_found(new_found(ctx, std::move(entries[i]), heads[i]));
    entries.clear();
  };
  // Folder paths, worked out once per folder, below their subvolume's place.
  std::map<BtrfsInodeKey, std::string> folders;
  std::map<uint64_t, std::string> subvolume_paths;
  for (auto& [key, rec] : older) {
    // An inode that still exists in the same tree is skipped, even if older leaves describe other
    // content for it. The rest need an inode item, data and a name.
    if (live.contains(key) || !rec.has_inode || !is_regular(rec.mode) || rec.size == 0 || rec.extents.empty() ||
        rec.refs.empty())
      continue;
    // These are references into the record's own map of names, which the move below leaves alone,
    // so name is still valid when it is copied.
    const auto& [parent, name] = *rec.refs.begin();
    // The path reads only the references; the record's extents are not
    // read again, so their inline bytes may move into the file's pieces.
    auto data = btrfs_data_location(v, std::move(rec), allocated);
    if (!data) continue;
    FsEntry e;
    auto folder = folders.find({key.first, parent});
    if (folder == folders.end()) {
      auto top = subvolume_paths.find(key.first);
      if (top == subvolume_paths.end())
        top = subvolume_paths.emplace(key.first, btrfs_subvolume_path(subvolumes, older, live, key.first)).first;
      std::string path = top->second;
      if (std::string in = btrfs_path_of(older, live, key.first, parent); !in.empty())
        path += (path.empty() ? "" : "/") + in;
      // A file at the very top gets an empty folder, any other a leading slash: subvolume "home"
      // and folder "docs" give "/home/docs".
      folder = folders.emplace(BtrfsInodeKey{key.first, parent}, path.empty() ? std::string() : "/" + path).first;
    }
    e.dir = folder->second;
    e.name = name;
    e.size = rec.size;
    e.data = std::move(data->data);
    // Times that are zero or negative are left unset.
    if (rec.mtime > 0) e.modified = rec.mtime;
    if (rec.otime > 0) e.created = rec.otime;
    if (rec.atime > 0) e.accessed = rec.atime;
    // Missing data outweighs reused space, so it is tested first. High confidence is left for
    // files whose pieces are all there and whose disk extents meet no allocated range.
    if (!data->complete) {
      e.note = kBtrfsIncompleteNote;
      e.confidence = Confidence::Low;
    } else if (data->some_allocated) {
      e.note = kBtrfsAllocatedNote;
      e.confidence = Confidence::Medium;
    } else {
      e.note = kBtrfsFreeNote;
      e.confidence = Confidence::High;
    }
    e.origin = Origin::Btrfs;
    entries.push_back(std::move(e));
    if (entries.size() >= kEntryBatch) emit_entries();
  }
  emit_entries();
  return report;
}

}  // namespace zelto
