#include "fs/xfs/reader.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/found.hpp"
#include "fs/xfs/dir.hpp"
#include "fs/xfs/volume.hpp"
#include "limits.hpp"
#include "signatures/probe.hpp"
#include "source/read_ahead.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

constexpr uint64_t kChunkInodes = 64;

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

constexpr size_t kWalkWindow = 64 << 10;

// Depth first from the root: the folder of every live directory, and the
// names deleted entries leave in directory blocks. A pushed entry carries its
// parent folder and its name; its own path is made only when it turns out to
// be a folder, and folders whose path would pass kMaxXfsPathBytes are not
// entered (a damaged tree could otherwise nest paths of quadratic size).
void walk_tree(State& s) {
  // The inodes of a folder's entries mostly lie side by side: read ahead.
  const ReadAheadSource ahead(*s.v.source, kWalkWindow);
  XfsVolume v = s.v;
  v.source = SourcePtr(SourcePtr(), &ahead);  // non-owning; s.v keeps the source alive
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

// One freed inode that still makes a file, finished but for its id: the
// scan's thread drops it when an earlier file starts at the same offset.
struct Candidate {
  FsEntry entry;
  std::vector<Extent> runs;
  uint64_t all_blocks = 0;
  bool still_free = false;
  FoundHead head;
};

// Chunks handed to one worker at a time, and what it made of them.
struct Batch {
  size_t first = 0;  // index into State::chunks
  size_t count = 0;
  // Candidates of each chunk of the batch (empty for a chunk without any).
  std::vector<std::vector<Candidate>> found;
  std::exception_ptr error;  // rethrown on the scan's thread, in order
};

constexpr size_t kBatchChunks = 32;
// File heads are read ahead in windows of this size: a window serves the
// heads of the small files lying in it.
constexpr size_t kHeadWindow = 64 << 10;

std::optional<Candidate> consider(const State& s, const XfsVolume& v, uint64_t ino, ByteSpan inode) {
  if (xfs_inode::mode(inode) != 0 && xfs_inode::links(inode) != 0) return std::nullopt;
  if (xfs_inode::format(inode) != xfs_inode::kFormatExtents) return std::nullopt;
  const std::vector<XfsExtent> extents = old_extents(v, inode);
  if (extents.empty()) return std::nullopt;
  Candidate c;
  uint64_t blocks = 0;
  for (const XfsExtent& e : extents) {
    const auto at = v.fsblock_offset(e.start);
    if (!at) return std::nullopt;
    c.runs.push_back({*at, e.count * v.block_size, false});
    blocks += e.count;
  }
  c.all_blocks = blocks * v.block_size;
  c.still_free = all_free(s, extents);

  FsEntry& entry = c.entry;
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
  entry.note = c.still_free ? kXfsFreeNote : kXfsReusedNote;
  entry.confidence = c.still_free ? Confidence::High : Confidence::Low;
  entry.origin = Origin::Xfs;
  return c;
}

// Sizes a candidate by probing its first bytes, and keeps those bytes as the
// head new_found checks.
void size_candidate(const XfsVolume& v, Candidate& c, Bytes& header) {
  const Extent& first = c.runs.front();
  const bool read = read_whole(*v.source, first.offset, header, std::min<uint64_t>(kProbeHeaderBytes, first.len));
  const CarveAnswer hit = read ? probe_signature(*v.source, first.offset, header, c.all_blocks) : std::nullopt;
  uint64_t length = c.all_blocks;
  if (hit && hit->size >= 1 && hit->size <= c.all_blocks) {
    length = hit->size;
  } else {
    *c.entry.note += kXfsLostSizeSuffix;
    c.entry.confidence = c.still_free ? Confidence::Medium : Confidence::Low;
  }
  c.entry.size = length;
  c.entry.data.v = DataLoc::Extents{clip_extents(c.runs, length)};
  // The head new_found checks is the start of these same bytes.
  c.head.size = std::min({header.size(), c.head.bytes.size(), length});
  std::copy_n(header.begin(), c.head.size, c.head.bytes.begin());
}

// The freed inodes of a batch's chunks as finished candidates: each chunk's
// 64 inodes read at once, the heads for the probe read in disk order. Reads
// only the volume and the state's maps, never the context: workers run it
// side by side.
void decode_batch(const State& s, Batch& b) {
  XfsVolume v = s.v;
  b.found.assign(b.count, {});
  Bytes chunk;
  for (size_t k = 0; k < b.count; ++k) {
    const Chunk& c = s.chunks[b.first + k];
    if (c.free_mask == 0) continue;
    std::vector<Candidate>& out = b.found[k];
    const uint64_t first = (uint64_t{c.agno} << v.agino_bits()) + c.first;
    // The chunk's 64 inodes lie one after another: read them at once.
    const auto at = v.inode_offset(first);
    const bool whole = at && read_whole(*v.source, *at, chunk, kChunkInodes * v.inode_size);
    for (uint64_t bit = 0; bit < kChunkInodes; ++bit) {
      if (!(c.free_mask & (uint64_t{1} << bit))) continue;
      const uint64_t ino = first + bit;
      const auto here = v.inode_offset(ino);
      if (!here) continue;
      std::optional<Candidate> cand;
      if (whole && *here == *at + bit * v.inode_size) {
        if ((bit + 1) * v.inode_size > chunk.size()) continue;
        const ByteSpan in = ByteSpan(chunk).subspan(bit * v.inode_size, v.inode_size);
        if (xfs_inode::has_magic(in)) cand = consider(s, v, ino, in);
      } else if (const auto in = xfs_read_inode(v, ino)) {
        cand = consider(s, v, ino, *in);
      }
      if (cand) out.push_back(std::move(*cand));
    }
  }
  // Heads in the order they lie on the disk.
  std::vector<Candidate*> order;
  for (auto& chunk_found : b.found)
    for (Candidate& c : chunk_found) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const Candidate* a, const Candidate* b) { return a->runs.front().offset < b->runs.front().offset; });
  // Non-owning: the read-ahead view lives on this stack frame, the source it
  // reads is kept alive by the state's volume.
  const ReadAheadSource heads_src(*s.v.source, kHeadWindow);
  v.source = SourcePtr(SourcePtr(), &heads_src);
  Bytes header;
  for (Candidate* c : order) size_candidate(v, *c, header);
}

void decode_guarded(const State& s, Batch& b) {
  try {
    decode_batch(s, b);
  } catch (...) {
    // A failure a single-threaded pass would have met here surfaces on the
    // scan's thread when this batch's turn comes.
    b.error = std::current_exception();
  }
}

// Hands the candidates of one chunk to the scan in chunk order, each first
// extent start once.
void emit_chunk(State& s, std::vector<Candidate>& found) {
  for (Candidate& c : found) {
    if (!s.emitted_starts.insert(c.runs.front().offset).second) continue;
    s.ctx.emit_found(new_found(s.ctx, std::move(c.entry), c.head));
  }
  found.clear();
}

// Decodes batches on `workers` threads, at most a few batches ahead of the
// scan, which takes them in order: the files leave as one thread would emit
// them. Only the scan's thread asks the stop check and emits.
void freed_pass(State& s, unsigned workers) {
  std::vector<Batch> batches;
  for (size_t i = 0; i < s.chunks.size(); i += kBatchChunks)
    batches.push_back({i, std::min(kBatchChunks, s.chunks.size() - i), {}, {}});

  std::mutex m;
  std::condition_variable cv;
  std::vector<char> done(batches.size(), 0);
  size_t next = 0;      // first batch no worker has taken
  size_t consumed = 0;  // batches the scan has finished with
  bool cancel = false;
  const size_t ahead = 2 * size_t{workers};
  std::vector<std::thread> pool;
  const auto work = [&] {
    for (;;) {
      size_t k;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return cancel || next >= batches.size() || next < consumed + ahead; });
        if (cancel || next >= batches.size()) return;
        k = next++;
      }
      decode_guarded(s, batches[k]);
      {
        std::lock_guard lock(m);
        done[k] = 1;
      }
      cv.notify_all();
    }
  };
  const auto finish = [&] {
    {
      std::lock_guard lock(m);
      cancel = true;
    }
    cv.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  };
  if (workers > 1 && batches.size() > 1) {
    try {
      for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: the batches are decoded here instead.
    }
  }
  try {
    for (size_t k = 0; k < batches.size(); ++k) {
      Batch& b = batches[k];
      if (pool.empty()) {
        decode_guarded(s, b);
      } else {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done[k] != 0; });
      }
      if (b.error) std::rethrow_exception(b.error);
      bool stopped = false;
      for (size_t c = 0; c < b.count; ++c) {
        if (s.chunks[b.first + c].free_mask == 0) continue;
        if (s.ctx.stop()) {
          stopped = true;
          break;
        }
        emit_chunk(s, b.found[c]);
      }
      b.found = {};
      {
        std::lock_guard lock(m);
        consumed = k + 1;
      }
      cv.notify_all();
      if (stopped) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace

FsReport scan_xfs(FsCtx& ctx, uint64_t part_start, unsigned workers) {
  FsReport report;
  const auto volume = xfs_read_volume(ctx.source, part_start);
  if (!volume) return report;
  State s{ctx, *volume, {}, {}, {}, {}, {}, {}, {}};
  if (!ag_pass(s)) return report;
  std::sort(s.free_areas.begin(), s.free_areas.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  report.free = normalize_extents(std::move(s.free_areas));
  std::sort(s.free_runs.begin(), s.free_runs.end(), [](const FreeRun& a, const FreeRun& b) { return a.key < b.key; });
  walk_tree(s);
  freed_pass(s, workers);
  return report;
}

FsReport scan_xfs(FsCtx& ctx, uint64_t part_start) {
  const unsigned cores = std::thread::hardware_concurrency();
  return scan_xfs(ctx, part_start, std::clamp(cores, 1u, kXfsMaxWorkers));
}

}  // namespace zelto
