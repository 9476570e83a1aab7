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
#include "fs/xfs/log.hpp"
#include "fs/xfs/candidate.hpp"
#include "fs/xfs/volume.hpp"
#include "limits.hpp"
#include "process/cores.hpp"
#include "source/read_ahead.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// Returns false when the scan is to stop.
bool ag_pass(XfsScanState& s) {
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
      if (agf && xfs_read_whole(*v.source, *agf, hdr, 64) && hdr.size() == 64 && bytes_at(hdr, 0, "XAGF")) {
        xfs_ag_tree_walk(v, ag, be32(hdr, 16), be32(hdr, 28), 8, 8, [&](ByteSpan rec) {
          const uint64_t agbno = be32(rec, 0);
          const uint64_t count = be32(rec, 4);
          const auto at = checked_add(*start, agbno * v.block_size);
          if (!at || count == 0) return;
          s.free_areas.push_back({*at, count * v.block_size, false});
          s.free_runs.push_back({xfs_ag_key(ag, agbno), count});
        });
      }
      const auto agi = checked_add(*start, 2 * uint64_t{v.sector_size});
      if (agi && xfs_read_whole(*v.source, *agi, hdr, 64) && hdr.size() == 64 && bytes_at(hdr, 0, "XAGI")) {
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
  if (at && agbno + blocks <= v.ag_blocks && xfs_read_whole(*v.source, *at, buf, blocks * v.block_size)) {
    for (uint64_t k = 0; k * v.block_size < buf.size(); ++k) {
      const ByteSpan b = ByteSpan(buf).subspan(k * v.block_size);
      const ByteSpan block = b.first(std::min<size_t>(b.size(), v.block_size));
      if (block.size() >= 4) xfs_dir_block(block, p);
    }
    return;
  }
  for (uint64_t k = 0; k < blocks; ++k) {
    const auto off = v.fsblock_offset(e.start + k);
    if (!off || !xfs_read_whole(*v.source, *off, buf, v.block_size) || buf.size() < 4) continue;
    xfs_dir_block(buf, p);
  }
}

constexpr size_t kWalkWindow = 64 << 10;

// Depth first from the root: the folder of every live directory, and the
// names deleted entries leave in directory blocks. A pushed entry carries its
// parent folder and its name; its own path is made only when it turns out to
// be a folder, and folders whose path would pass kMaxXfsPathBytes are not
// entered (a damaged tree could otherwise nest paths of quadratic size).
void walk_tree(XfsScanState& s) {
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
  std::unordered_set<uint64_t>& visited = s.live;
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

// Chunks handed to one worker at a time, and what it made of them.
struct Batch {
  size_t first = 0;  // index into XfsScanState::chunks
  size_t count = 0;
  // Candidates of each chunk of the batch (empty for a chunk without any).
  std::vector<std::vector<XfsCandidate>> found;
  // The stored runs of the files found (with `heads_only`).
  XfsClaims claims;
  // Inodes examined whose number has a logged copy.
  std::vector<uint64_t> logged;
  uint64_t lost = 0;
  // Only the first bytes of each candidate are read, to tell directories.
  bool heads_only = false;
  std::exception_ptr error;  // rethrown on the scan's thread, in order
};

constexpr size_t kBatchChunks = 32;
// The freed inodes of a batch's chunks as finished candidates: each chunk's
// 64 inodes read at once, the heads for the probe read in disk order. Reads
// only the volume and the state's maps, never the context: workers run it
// side by side.
void decode_batch(const XfsScanState& s, Batch& b) {
  XfsVolume v = s.v;
  b.found.assign(b.count, {});
  Bytes chunk;
  for (size_t k = 0; k < b.count; ++k) {
    const XfsChunk& c = s.chunks[b.first + k];
    if (c.free_mask == 0) continue;
    std::vector<XfsCandidate>& out = b.found[k];
    const uint64_t first = (uint64_t{c.agno} << v.agino_bits()) + c.first;
    // The chunk's 64 inodes lie one after another: read them at once.
    const auto at = v.inode_offset(first);
    const bool whole = at && xfs_read_whole(*v.source, *at, chunk, kXfsChunkInodes * v.inode_size);
    for (uint64_t bit = 0; bit < kXfsChunkInodes; ++bit) {
      if (!(c.free_mask & (uint64_t{1} << bit))) continue;
      const uint64_t ino = first + bit;
      if (s.freed_dirs.contains(ino)) continue;
      const auto here = v.inode_offset(ino);
      if (!here) continue;
      std::optional<Bytes> single;
      ByteSpan in;
      if (whole && *here == *at + bit * v.inode_size) {
        if ((bit + 1) * v.inode_size > chunk.size()) continue;
        in = ByteSpan(chunk).subspan(bit * v.inode_size, v.inode_size);
        if (!xfs_inode::has_magic(in)) continue;
      } else if ((single = xfs_read_inode(v, ino))) {
        in = *single;
      } else {
        continue;
      }
      if (s.log.copies.contains(ino)) b.logged.push_back(ino);
      if (auto cand = xfs_consider(s, v, ino, in, c.freed, b.lost)) {
        out.push_back(std::move(*cand));
      } else if (b.heads_only && xfs_freed_shortform_inode(v, in, c.freed)) {
        XfsCandidate dir;
        dir.ino = ino;
        dir.is_dir = true;
        dir.shortform.assign(in.begin(), in.end());
        out.push_back(std::move(dir));
      }
    }
  }
  std::vector<XfsCandidate*> order;
  for (auto& chunk_found : b.found)
    for (XfsCandidate& c : chunk_found)
      if (c.map.first_data() != nullptr) order.push_back(&c);
  xfs_size_in_disk_order(s, order, b.heads_only);
  // Told from directories now: the files' blocks are claimed, in the order
  // the files are listed.
  if (b.heads_only) {
    b.claims.reserve(order.size());
    for (const auto& chunk_found : b.found)
      for (const XfsCandidate& c : chunk_found)
        if (!c.is_dir && c.map.first_data() != nullptr) b.claims.add(c.ino, c.modified, c.map.runs);
  }
}

void decode_guarded(const XfsScanState& s, Batch& b) {
  try {
    decode_batch(s, b);
  } catch (...) {
    // A failure a single-threaded pass would have met here surfaces on the
    // scan's thread when this batch's turn comes.
    b.error = std::current_exception();
  }
}

// Hands the candidates of one chunk to the scan in chunk order, each first
// extent start once; directories are never files.
void emit_chunk(XfsScanState& s, std::vector<XfsCandidate>& found) {
  for (XfsCandidate& c : found) {
    if (c.is_dir) continue;
    const uint64_t start = xfs_data_start(c);
    if (!s.claims.shown(c.ino) || !s.emitted_starts.insert(start).second) continue;
    s.ctx.emit_found(new_found(s.ctx, std::move(c.entry), c.head));
  }
  found.clear();
}

// What the batches give, in chunk order, on the scan's thread: each chunk's
// candidates, then the batch once all its chunks were taken.
using ChunkSink = std::function<void(Batch&, size_t chunk)>;
using BatchSink = std::function<void(Batch&)>;

// Decodes batches on `workers` threads, at most a few batches ahead of the
// scan, which takes them in order: the files leave as one thread would emit
// them. Only the scan's thread asks the stop check and calls `sink`. Returns
// false when the scan is to stop.
bool chunk_pass(XfsScanState& s, unsigned workers, bool heads_only, const ChunkSink& sink,
                const BatchSink& batch_done) {
  std::vector<Batch> batches;
  for (size_t i = 0; i < s.chunks.size(); i += kBatchChunks)
    batches.push_back({i, std::min(kBatchChunks, s.chunks.size() - i), {}, {}, {}, 0, heads_only, {}});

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
  bool stopped = false;
  try {
    for (size_t k = 0; k < batches.size() && !stopped; ++k) {
      Batch& b = batches[k];
      if (pool.empty()) {
        decode_guarded(s, b);
      } else {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done[k] != 0; });
      }
      if (b.error) std::rethrow_exception(b.error);
      for (size_t c = 0; c < b.count; ++c) {
        if (s.chunks[b.first + c].free_mask == 0) continue;
        if (s.ctx.stop()) {
          stopped = true;
          break;
        }
        sink(b, c);
      }
      if (!stopped && batch_done) batch_done(b);
      b.found = {};
      {
        std::lock_guard lock(m);
        consumed = k + 1;
      }
      cv.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return !stopped;
}

using ChunkKeys = std::vector<std::pair<uint64_t, size_t>>;  // (AG, first inode) key → chunk index

// The chunk record holding an inode, if any: (found, free).
std::pair<bool, bool> chunk_state(const XfsScanState& s, const ChunkKeys& keys, uint64_t ino) {
  const unsigned bits = s.v.agino_bits();
  const uint64_t agno = ino >> bits;
  const uint64_t agino = ino & ((uint64_t{1} << bits) - 1);
  const uint64_t key = xfs_chunk_key(agno, agino);
  auto it = std::upper_bound(keys.begin(), keys.end(), std::pair<uint64_t, size_t>{key, SIZE_MAX});
  if (it == keys.begin()) return {false, false};
  --it;
  if ((it->first >> 32) != agno || agino - (it->first & 0xFFFFFFFF) >= kXfsChunkInodes) return {false, false};
  const XfsChunk& c = s.chunks[it->second];
  return {true, ((c.free_mask >> (agino - c.first)) & 1) != 0};
}

// Logged copies of inodes the chunk pass did not examine (their chunk was
// freed before it was ever written, or lies where nothing was found), that
// are free now: in ascending inode order.
std::vector<XfsCandidate> log_only(XfsScanState& s, const std::vector<uint64_t>& examined, bool dirs) {
  ChunkKeys keys;
  keys.reserve(s.chunks.size());
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    if (!s.chunks[i].freed) keys.emplace_back(xfs_chunk_key(s.chunks[i].agno, s.chunks[i].first), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint64_t> inos;
  for (const auto& [ino, copy] : s.log.copies) {
    const bool dir = (copy.mode & xfs_inode::kTypeMask) == xfs_inode::kTypeDir;
    if (dir != dirs || std::binary_search(examined.begin(), examined.end(), ino) || s.freed_dirs.contains(ino))
      continue;
    inos.push_back(ino);
  }
  std::sort(inos.begin(), inos.end());
  std::vector<XfsCandidate> out;
  uint64_t lost = 0;
  if (!dirs) {
    // Inodes of which the log keeps only the copy that freed them: the log
    // wrapped over what they held. (An inode the log still shows as a file
    // but never with extents held no data that reached the disk.)
    s.log.logged.for_each([&](uint64_t ino, uint8_t seen) {
      if (seen != kXfsLoggedFreed || s.log.copies.contains(ino)) return;
      const auto [in_chunk, free] = chunk_state(s, keys, ino);
      if (!in_chunk || free) ++s.lost;
    });
  }
  for (uint64_t ino : inos) {
    // Free when the inode B+trees say so, or when no chunk they list holds
    // it (its chunk was freed whole).
    const auto [in_chunk, free] = chunk_state(s, keys, ino);
    if (in_chunk && !free) continue;
    if (auto c = xfs_consider(s, s.v, ino, {}, true, lost)) out.push_back(std::move(*c));
  }
  return out;
}

// Reads a freed directory's blocks: every name they hold is a deleted one.
void read_freed_dir(XfsScanState& s, uint64_t ino, const std::vector<Extent>& runs) {
  std::vector<XfsChild> children;
  XfsDirParse p{s.v.ftype, ino, s.deleted, children, true};
  uint64_t budget = limits::kMaxXfsDirBytes / s.v.block_size;
  uint64_t offset = 0;  // in the directory
  Bytes buf;
  for (const Extent& r : runs) {
    if (offset >= limits::kMaxXfsDirOffset || budget == 0) break;
    if (r.sparse) {
      offset += r.len;
      continue;
    }
    const uint64_t blocks = std::min({r.len / s.v.block_size, limits::kMaxXfsDirExtentBlocks, budget});
    budget -= blocks;
    offset += r.len;
    if (!xfs_read_whole(*s.v.source, r.offset, buf, blocks * s.v.block_size)) continue;
    for (uint64_t k = 0; k * s.v.block_size < buf.size(); ++k) {
      const ByteSpan b = ByteSpan(buf).subspan(k * s.v.block_size);
      const ByteSpan block = b.first(std::min<size_t>(b.size(), s.v.block_size));
      if (block.size() >= 4) xfs_dir_block(block, p);
    }
  }
}

// The folder of every freed directory: its deleted entry's name below its
// parent's folder (live, or freed in turn); "/inode_{}" when no entry names
// it, and the root's when its parent is neither.
void place_freed_dirs(XfsScanState& s, const std::vector<uint64_t>& dirs) {
  std::unordered_map<uint64_t, std::string> made;
  for (uint64_t d : dirs) {
    // Up the chain of deleted entries to a folder already known.
    std::vector<std::pair<uint64_t, std::string>> chain;
    std::string base;
    std::unordered_set<uint64_t> seen;
    uint64_t at = d;
    for (unsigned depth = 0;; ++depth) {
      if (at != d) {
        if (const auto f = s.folders.find(at); f != s.folders.end()) {
          base = s.paths[f->second];
          break;
        }
        if (const auto m = made.find(at); m != made.end()) {
          base = m->second;
          break;
        }
        if (!s.freed_dirs.contains(at)) break;  // hangs from the root
      }
      const auto e = s.deleted.find(static_cast<uint32_t>(at));
      if (e == s.deleted.end() || depth >= limits::kMaxXfsFreedDirDepth || !seen.insert(at).second) {
        chain.emplace_back(at, "inode_" + std::to_string(at));
        break;
      }
      chain.emplace_back(at, e->second.name);
      at = e->second.dir;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      base += "/" + it->second;
      if (base.size() > limits::kMaxXfsPathBytes) break;
      made.emplace(it->first, base);
    }
  }
  for (uint64_t d : dirs) {
    const auto m = made.find(d);
    if (m == made.end() || s.folders.contains(d)) continue;
    s.folders.emplace(d, static_cast<uint32_t>(s.paths.size()));
    s.paths.push_back(m->second);
  }
}

// Freed directories: found among the freed inodes by the directory block
// their first extent starts with (or by a logged copy's type), their blocks
// read for the names of the files they held, each placed in a folder. Runs
// before the files are made, which take these names.
bool find_freed_dirs(XfsScanState& s, unsigned workers) {
  struct FreedDir {
    uint64_t ino;
    std::vector<Extent> runs;
    Bytes shortform;
  };
  std::vector<FreedDir> dirs;
  const bool whole = chunk_pass(
      s, workers, true,
      [&](Batch& b, size_t c) {
        for (XfsCandidate& cand : b.found[c]) {
          if (cand.is_dir && dirs.size() < limits::kMaxXfsFreedDirs)
            dirs.push_back({cand.ino, std::move(cand.map.runs), std::move(cand.shortform)});
        }
      },
      [&](Batch& b) {
        s.claims.append(std::move(b.claims));
        s.examined.insert(s.examined.end(), b.logged.begin(), b.logged.end());
      });
  if (!whole) return false;
  std::sort(s.examined.begin(), s.examined.end());
  s.examined.erase(std::unique(s.examined.begin(), s.examined.end()), s.examined.end());
  std::vector<XfsCandidate> logged = log_only(s, {}, true);
  {
    std::vector<XfsCandidate*> order;
    for (XfsCandidate& c : logged) order.push_back(&c);
    xfs_size_in_disk_order(s, order, true);
  }
  for (XfsCandidate& c : logged) {
    if (c.is_dir && dirs.size() < limits::kMaxXfsFreedDirs) dirs.push_back({c.ino, std::move(c.map.runs), {}});
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const FreedDir& a, const FreedDir& b) { return a.ino < b.ino; });
  std::vector<uint64_t> inos;
  for (const FreedDir& d : dirs) {
    if (s.freed_dirs.insert(d.ino).second) inos.push_back(d.ino);
  }
  std::vector<XfsChild> children;
  for (const FreedDir& d : dirs) {
    if (s.ctx.stop()) return false;
    if (!d.shortform.empty()) {
      XfsDirParse p{s.v.ftype, d.ino, s.deleted, children, true};
      xfs_freed_shortform(d.shortform, xfs_inode::literal_start(d.shortform), p);
    } else {
      read_freed_dir(s, d.ino, d.runs);
    }
  }
  place_freed_dirs(s, inos);
  return true;
}

// Inode chunks freed whole: no inode B+tree lists them, but their inodes
// stay where they were until the space is used again. Looked for at every
// chunk-aligned position of free space by the inode magic (and, in format 5,
// by the inode number each inode carries).
void find_freed_chunks(XfsScanState& s) {
  const XfsVolume& v = s.v;
  const uint64_t chunk_bytes = kXfsChunkInodes * v.inode_size;
  const uint64_t chunk_blocks = std::max<uint64_t>(1, chunk_bytes / v.block_size);
  const uint64_t align = v.ino_align != 0 ? v.ino_align : chunk_blocks;
  // AG inode numbers are 32-bit: chunks beyond cannot be numbered.
  if (v.agino_bits() > 32) return;
  uint64_t probes = 0;
  Bytes probe, chunk;
  std::vector<XfsChunk> found;
  // Chunks the inode trees list are in use, whatever the free-space trees
  // say of their blocks.
  std::vector<uint64_t> listed;
  for (const XfsChunk& c : s.chunks) listed.push_back(xfs_chunk_key(c.agno, c.first));
  std::sort(listed.begin(), listed.end());
  const auto overlaps_listed = [&](uint64_t agno, uint64_t first) {
    const auto it = std::lower_bound(listed.begin(), listed.end(), xfs_chunk_key(agno, first > 63 ? first - 63 : 0));
    return it != listed.end() && *it < xfs_chunk_key(agno, first + kXfsChunkInodes);
  };
  const auto valid = [&](ByteSpan in, uint64_t ino) {
    if (!xfs_inode::has_magic(in) || u8(in, 4) < 1 || u8(in, 4) > 3) return false;
    return !v.v5 || try_be64(in, 152) == ino;
  };
  for (const XfsFreeRun& r : s.free_runs) {
    const uint64_t agno = r.key >> 32;
    const uint64_t start = r.key & 0xFFFFFFFF;
    const uint64_t end = start + r.count;
    for (uint64_t p = (start + align - 1) / align * align; p < end && p < v.ag_blocks; p += align) {
      if (probes >= limits::kMaxXfsChunkProbes) {
        s.chunk_search_cut = true;
        goto done;
      }
      ++probes;
      const auto at = v.agblock_offset(agno, p);
      const uint64_t first = p << v.inopblog;
      if (!at || first + kXfsChunkInodes > (uint64_t{1} << v.agino_bits()) || overlaps_listed(agno, first)) continue;
      const uint64_t base = (agno << v.agino_bits()) + first;
      if (!xfs_read_whole(*v.source, *at, probe, v.inode_size) || probe.size() < v.inode_size || !valid(probe, base))
        continue;
      const uint64_t span = std::min(chunk_blocks, end - p) * v.block_size;
      if (!xfs_read_whole(*v.source, *at, chunk, std::min(span, chunk_bytes))) continue;
      uint64_t mask = 0;
      for (uint64_t k = 0; k < kXfsChunkInodes && (k + 1) * v.inode_size <= chunk.size(); ++k) {
        if (valid(ByteSpan(chunk).subspan(k * v.inode_size, v.inode_size), base + k)) mask |= uint64_t{1} << k;
      }
      if (mask != 0) found.push_back({static_cast<uint32_t>(agno), static_cast<uint32_t>(first), mask, true});
    }
  }
done:
  if (found.empty()) return;
  s.chunks.insert(s.chunks.end(), found.begin(), found.end());
  std::sort(s.chunks.begin(), s.chunks.end(), [](const XfsChunk& a, const XfsChunk& b) {
    return xfs_chunk_key(a.agno, a.first) < xfs_chunk_key(b.agno, b.first);
  });
}

void freed_pass(XfsScanState& s, unsigned workers) {
  // The files only the log still describes are made first: their blocks
  // are claimed too before any file is listed.
  std::vector<XfsCandidate> logged = log_only(s, s.examined, false);
  for (const XfsCandidate& c : logged) {
    if (!c.is_dir) s.claims.add(c.ino, c.modified, c.map.runs);
  }
  s.claims.resolve();
  for (XfsCandidate& c : logged) xfs_settle(s, c);
  const bool whole = chunk_pass(
      s, workers, false, [&](Batch& b, size_t c) { emit_chunk(s, b.found[c]); }, [&](Batch& b) { s.lost += b.lost; });
  if (!whole) return;
  std::vector<XfsCandidate*> order;
  for (XfsCandidate& c : logged) order.push_back(&c);
  xfs_size_in_disk_order(s, order);
  emit_chunk(s, logged);
}

}  // namespace

FsReport scan_xfs(FsCtx& ctx, uint64_t part_start, unsigned workers) {
  FsReport report;
  const auto volume = xfs_read_volume(ctx.source, part_start);
  if (!volume) return report;
  XfsScanState s{ctx, *volume, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0, false};
  if (!ag_pass(s)) return report;
  std::sort(s.free_areas.begin(), s.free_areas.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  report.free = normalize_extents(std::move(s.free_areas));
  std::sort(s.free_runs.begin(), s.free_runs.end(),
            [](const XfsFreeRun& a, const XfsFreeRun& b) { return a.key < b.key; });
  walk_tree(s);
  s.log = xfs_log_inodes(s.v, ctx.stop_requested);
  find_freed_chunks(s);
  if (find_freed_dirs(s, workers)) freed_pass(s, workers);
  if (s.lost > 0)
    report.warnings.push_back(std::to_string(s.lost) + kXfsLostWarning);
  if (s.chunk_search_cut) report.warnings.push_back(kXfsChunkSearchCut);
  if (s.log.cut) report.warnings.push_back(kXfsLogCut);
  return report;
}

FsReport scan_xfs(FsCtx& ctx, uint64_t part_start) {
  const unsigned cores = available_cores();
  return scan_xfs(ctx, part_start, std::clamp(cores, 1u, kXfsMaxWorkers));
}

}  // namespace zelto
