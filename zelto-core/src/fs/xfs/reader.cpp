#include "fs/xfs/reader.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/found.hpp"
#include "fs/xfs/dir.hpp"
#include "fs/xfs/volume.hpp"
#include "limits.hpp"
#include "signatures/probe.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

constexpr uint64_t kChunkInodes = 64;
// Files whose heads are read together in disk order.
constexpr size_t kPendingFiles = 4096;

struct Chunk {
  uint32_t agno;
  uint32_t first;  // first AG inode
  uint64_t free_mask;
};

// A free run in (AG number << 32 | AG block) space, so that damaged records
// cannot run into another AG's numbers.
struct FreeRun {
  uint64_t key;
  uint64_t count;
};

uint64_t ag_key(uint64_t agno, uint64_t agbno) { return (agno << 32) | agbno; }

struct PendingFile {
  FsEntry entry;
  std::vector<Extent> runs;
  uint64_t all_blocks = 0;
  bool still_free = false;
};

struct State {
  FsCtx& ctx;
  const XfsVolume& v;
  std::vector<Extent> free_areas;
  std::vector<FreeRun> free_runs;
  std::vector<Chunk> chunks;
  std::vector<std::string> paths;                // folder paths, "" for the root
  std::unordered_map<uint64_t, uint32_t> folders;  // directory inode → its path
  XfsDeletedNames deleted;
  std::unordered_set<uint64_t> emitted_starts;
  std::vector<PendingFile> pending;
};

bool read_whole(const ByteSource& src, uint64_t at, Bytes& buf, uint64_t len) {
  try {
    buf = read_range(src, at, len);
    return true;
  } catch (const CoreError&) {
    buf.clear();
    return false;
  }
}

// Returns false when the scan is to stop.
bool ag_pass(State& s) {
  const XfsVolume& v = s.v;
  Bytes hdr;
  const uint64_t source_size = v.source->size();
  for (uint64_t ag = 0; ag < v.ag_count; ++ag) {
    if (s.ctx.stop()) return false;
    const auto start = v.ag_start(ag);
    // AGs lie in order: once one starts past the source's end no later one
    // can be read, and a damaged AG count must not make billions of reads.
    if (!start || *start >= source_size) break;
    {
      const auto agf = checked_add(*start, v.sector_size);
      if (agf && read_whole(*v.source, *agf, hdr, 64) && hdr.size() == 64 && bytes_at(hdr, 0, "XAGF")) {
        xfs_ag_tree_walk(v, ag, be32(hdr, 16), be32(hdr, 28), 8, 8, [&](ByteSpan rec) {
          const uint64_t agbno = be32(rec, 0);
          const uint64_t count = be32(rec, 4);
          const auto at = checked_add(*start, agbno * v.block_size);
          if (!at || count == 0) return;
          s.free_areas.push_back({*at, count * v.block_size, false});
          s.free_runs.push_back({ag_key(ag, agbno), count});
        });
      }
      const auto agi = checked_add(*start, 2 * uint64_t{v.sector_size});
      if (agi && read_whole(*v.source, *agi, hdr, 64) && hdr.size() == 64 && bytes_at(hdr, 0, "XAGI")) {
        xfs_ag_tree_walk(v, ag, be32(hdr, 20), be32(hdr, 24), 16, 4, [&](ByteSpan rec) {
          s.chunks.push_back({static_cast<uint32_t>(ag), be32(rec, 0), be64(rec, 8)});
        });
      }
    }
    s.ctx.report_progress(ag, v.ag_count);
  }
  return true;
}

// Reads the first blocks of a directory extent, handing each to the entry
// parser: at once when the run lies inside its AG, else (or when that read
// fails) block by block.
void dir_extent(const XfsVolume& v, const XfsExtent& e, uint64_t blocks, XfsDirParse& p) {
  Bytes buf;
  const uint64_t agbno = v.fsb_agbno(e.start);
  const auto at = v.fsblock_offset(e.start);
  if (at && agbno + blocks <= v.ag_blocks && read_whole(*v.source, *at, buf, blocks * v.block_size)) {
    for (uint64_t k = 0; k * v.block_size < buf.size(); ++k) {
      const ByteSpan b = ByteSpan(buf).subspan(k * v.block_size);
      const ByteSpan block = b.first(std::min<size_t>(b.size(), v.block_size));
      if (block.size() >= 4) xfs_dir_block(block, p);
    }
    return;
  }
  for (uint64_t k = 0; k < blocks; ++k) {
    const auto off = v.fsblock_offset(e.start + k);
    if (!off || !read_whole(*v.source, *off, buf, v.block_size) || buf.size() < 4) continue;
    xfs_dir_block(buf, p);
  }
}

// Depth first from the root: the folder of every live directory, and the
// names deleted entries leave in directory blocks. A pushed entry carries its
// parent folder and its name; its own path is made only when it turns out to
// be a folder, and folders whose path would pass kMaxXfsPathBytes are not
// entered (a damaged tree could otherwise nest paths of quadratic size).
void walk_tree(State& s) {
  const XfsVolume& v = s.v;
  struct Item {
    uint64_t inode;
    uint32_t parent;  // folder index; the root has none
    std::string name;
  };
  constexpr uint32_t kNoParent = UINT32_MAX;
  std::vector<Item> stack;
  stack.push_back({v.root_inode, kNoParent, {}});
  std::vector<std::string>& paths = s.paths;
  std::unordered_set<uint64_t> visited;
  std::vector<XfsChild> children;
  bool stopped = false;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(item.inode).second) continue;
    if (stopped || visited.size() > limits::kMaxXfsWalkInodes) continue;
    if (s.ctx.stop()) {
      stopped = true;
      continue;
    }
    const auto inode = xfs_read_inode(v, item.inode);
    if (!inode || (xfs_inode::mode(*inode) & xfs_inode::kTypeMask) != xfs_inode::kTypeDir) continue;
    std::string path;
    if (item.parent != kNoParent) {
      const std::string& up = paths[item.parent];
      if (up.size() + 1 + item.name.size() > limits::kMaxXfsPathBytes) continue;
      path = up + "/" + item.name;
    }
    children.clear();
    XfsDirParse p{v.ftype, item.inode, s.deleted, children};
    const uint8_t fmt = xfs_inode::format(*inode);
    if (fmt == xfs_inode::kFormatExtents || fmt == xfs_inode::kFormatBtree) {
      uint64_t budget = limits::kMaxXfsDirBytes / v.block_size;
      for (const XfsExtent& e : xfs_fork_extents(v, *inode)) {
        if (e.count == 0 || e.count > limits::kMaxXfsExtentBlocks) continue;
        const auto at = checked_mul(e.file_offset, v.block_size);
        if (!at || *at >= limits::kMaxXfsDirOffset) continue;
        const uint64_t blocks = std::min({e.count, limits::kMaxXfsDirExtentBlocks, budget});
        if (blocks == 0) break;
        budget -= blocks;
        dir_extent(v, e, blocks, p);
      }
    } else if (fmt == xfs_inode::kFormatLocal) {
      xfs_shortform_dir(*inode, xfs_inode::literal_start(*inode), p);
    }
    const auto dir = static_cast<uint32_t>(paths.size());
    for (XfsChild& c : children) {
      if (!visited.contains(c.inode)) stack.push_back({c.inode, dir, std::move(c.name)});
    }
    s.folders.emplace(item.inode, dir);
    paths.push_back(std::move(path));
  }
}

// The extents a freed inode's literal area still holds, as long as they make
// one contiguous file from offset 0 inside the volume; empty when none do.
std::vector<XfsExtent> old_extents(const XfsVolume& v, ByteSpan inode) {
  std::vector<XfsExtent> out;
  const uint64_t lit = xfs_inode::literal_start(inode);
  if (inode.size() <= lit) return out;
  const uint64_t n = (inode.size() - lit) / 16;
  uint64_t next = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const XfsExtent e = xfs_decode_extent(inode.subspan(lit + 16 * i, 16));
    const uint64_t agno = v.fsb_agno(e.start);
    const uint64_t agbno = v.fsb_agbno(e.start);
    if (e.count == 0 || e.file_offset != next || agno >= v.ag_count || agbno >= v.ag_blocks ||
        agbno + e.count > v.ag_blocks)
      break;
    out.push_back(e);
    next += e.count;
  }
  if (next > v.data_blocks) out.clear();
  return out;
}

bool all_free(const State& s, const std::vector<XfsExtent>& extents) {
  for (const XfsExtent& e : extents) {
    const uint64_t key = ag_key(s.v.fsb_agno(e.start), s.v.fsb_agbno(e.start));
    const auto it = std::partition_point(s.free_runs.begin(), s.free_runs.end(),
                                         [key](const FreeRun& r) { return r.key + r.count <= key; });
    if (it == s.free_runs.end() || it->key > key || key + e.count > it->key + it->count) return false;
  }
  return true;
}

// Sizes the pending files by probing their first bytes, read in the order
// they lie on the disk, then emits them in the order they were found.
void emit_pending(State& s) {
  const XfsVolume& v = s.v;
  std::vector<size_t> order(s.pending.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return s.pending[a].runs.front().offset < s.pending[b].runs.front().offset;
  });
  std::vector<FoundHead> heads(s.pending.size());
  Bytes header;
  for (size_t i : order) {
    PendingFile& p = s.pending[i];
    const Extent& first = p.runs.front();
    const bool read = read_whole(*v.source, first.offset, header, std::min<uint64_t>(kProbeHeaderBytes, first.len));
    const CarveAnswer hit = read ? probe_signature(*v.source, first.offset, header, p.all_blocks) : std::nullopt;
    uint64_t length = p.all_blocks;
    if (hit && hit->size >= 1 && hit->size <= p.all_blocks) {
      length = hit->size;
    } else {
      *p.entry.note += kXfsLostSizeSuffix;
      p.entry.confidence = p.still_free ? Confidence::Medium : Confidence::Low;
    }
    p.entry.size = length;
    p.entry.data.v = DataLoc::Extents{clip_extents(p.runs, length)};
    // The head new_found checks is the start of these same bytes.
    FoundHead& h = heads[i];
    h.size = std::min({header.size(), h.bytes.size(), length});
    std::copy_n(header.begin(), h.size, h.bytes.begin());
  }
  for (size_t i = 0; i < s.pending.size(); ++i) s.ctx.emit_found(new_found(s.ctx, std::move(s.pending[i].entry), heads[i]));
  s.pending.clear();
}

void consider(State& s, uint64_t ino, ByteSpan inode) {
  const XfsVolume& v = s.v;
  if (xfs_inode::mode(inode) != 0 && xfs_inode::links(inode) != 0) return;
  if (xfs_inode::format(inode) != xfs_inode::kFormatExtents) return;
  const std::vector<XfsExtent> extents = old_extents(v, inode);
  if (extents.empty()) return;
  std::vector<Extent> runs;
  uint64_t blocks = 0;
  for (const XfsExtent& e : extents) {
    const auto at = v.fsblock_offset(e.start);
    if (!at) return;
    runs.push_back({*at, e.count * v.block_size, false});
    blocks += e.count;
  }
  if (!s.emitted_starts.insert(runs.front().offset).second) return;
  const bool still_free = all_free(s, extents);

  FsEntry entry;
  entry.accessed = xfs_inode::accessed(inode);
  entry.modified = xfs_inode::modified(inode);
  entry.created = xfs_inode::created(inode);
  if (const auto d = s.deleted.find(static_cast<uint32_t>(ino)); d != s.deleted.end()) {
    entry.name = d->second.name;
    const auto f = s.folders.find(d->second.dir);
    entry.dir = f != s.folders.end() ? s.paths[f->second] : std::string();
  } else {
    entry.name = "inode_" + std::to_string(ino);
  }
  entry.note = still_free ? kXfsFreeNote : kXfsReusedNote;
  entry.confidence = still_free ? Confidence::High : Confidence::Low;
  entry.origin = Origin::Xfs;
  s.pending.push_back({std::move(entry), std::move(runs), blocks * v.block_size, still_free});
  if (s.pending.size() >= kPendingFiles) emit_pending(s);
}

void freed_pass(State& s) {
  const XfsVolume& v = s.v;
  Bytes chunk;
  for (const Chunk& c : s.chunks) {
    if (c.free_mask == 0) continue;
    if (s.ctx.stop()) break;
    const uint64_t first = (uint64_t{c.agno} << v.agino_bits()) + c.first;
    // The chunk's 64 inodes lie one after another: read them at once.
    const auto at = v.inode_offset(first);
    const bool whole = at && read_whole(*v.source, *at, chunk, kChunkInodes * v.inode_size);
    for (uint64_t bit = 0; bit < kChunkInodes; ++bit) {
      if (!(c.free_mask & (uint64_t{1} << bit))) continue;
      const uint64_t ino = first + bit;
      const auto here = v.inode_offset(ino);
      if (!here) continue;
      if (whole && *here == *at + bit * v.inode_size) {
        if ((bit + 1) * v.inode_size > chunk.size()) continue;
        const ByteSpan in = ByteSpan(chunk).subspan(bit * v.inode_size, v.inode_size);
        if (xfs_inode::has_magic(in)) consider(s, ino, in);
      } else if (const auto in = xfs_read_inode(v, ino)) {
        consider(s, ino, *in);
      }
    }
  }
  emit_pending(s);
}

}  // namespace

FsReport scan_xfs(FsCtx& ctx, uint64_t part_start) {
  FsReport report;
  const auto volume = xfs_read_volume(ctx.source, part_start);
  if (!volume) return report;
  State s{ctx, *volume, {}, {}, {}, {}, {}, {}, {}, {}};
  if (!ag_pass(s)) return report;
  std::sort(s.free_areas.begin(), s.free_areas.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  report.free = normalize_extents(std::move(s.free_areas));
  std::sort(s.free_runs.begin(), s.free_runs.end(), [](const FreeRun& a, const FreeRun& b) { return a.key < b.key; });
  walk_tree(s);
  freed_pass(s);
  return report;
}

}  // namespace zelto
