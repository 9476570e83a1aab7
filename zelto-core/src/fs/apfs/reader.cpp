/*
 * Reads a container superblock, moves on to the newest copy in the descriptor area, and takes from
 * it the free areas and the list of volumes. Each unencrypted volume then passes through one
 * reader, which fills a table of the current tree first, adds snapshots and stale leaves to a
 * second table, and at the end emits files found only in the second. That order matters, because
 * the stale pass tells old leaves from live ones by the block numbers the first walk recorded.
 * Fields are fetched by helpers that yield zero when out of range, so damaged or short blocks
 * mostly lead to a skipped item, not to a failure.
 */
#include "fs/apfs/reader.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/found.hpp"
#include "limits.hpp"
#include "types/found_files.hpp"
#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint32_t kNxsb = 0x4253584E;  // "NXSB"
constexpr uint32_t kApsb = 0x42535041;  // "APSB"
constexpr uint64_t kStopEvery = 4096;    // blocks of the stale-leaf pass
constexpr size_t kHeadBatch = 4096;     // files whose heads are read together

// Zero stands for a field that does not fit: reading offset 152 of a 156-byte block gives 0, since
// the field would end at 160. Callers therefore test for zero or for the block's size where the
// difference matters.
uint64_t get64(ByteSpan b, uint64_t off) { return bin::fits(b.size(), off, 8) ? bin::load<8, false>(b, off) : 0; }
uint32_t get32(ByteSpan b, uint64_t off) {
  return bin::fits(b.size(), off, 4) ? static_cast<uint32_t>(bin::load<4, false>(b, off)) : 0;
}
uint16_t get16(ByteSpan b, uint64_t off) {
  return bin::fits(b.size(), off, 2) ? static_cast<uint16_t>(bin::load<2, false>(b, off)) : 0;
}

// Byte offset of block n, or no value when it cannot be addressed.
std::optional<uint64_t> block_at(const ApfsContainer& c, uint64_t n) {
  // Dividing first keeps the sum below from wrapping. With start 0 and 4096-byte blocks the
  // largest accepted n is 2^52 - 1. The block size must not be zero, which scan_apfs ensures
  // before it builds the container.
  if (n > (UINT64_MAX - c.start) / c.block_size) return std::nullopt;
  return c.start + n * c.block_size;
}

// The descriptor blocks that exist: a larger stored count only names blocks
// past the container's end.
uint64_t descriptor_count(const ApfsContainer& c, uint64_t base, uint64_t count) {
  // With 100 blocks, base 10 and a stored count of 500 the result is 90. A base past the end gives
  // 0, so the callers' loops do not run and the subtraction cannot wrap.
  return base < c.block_count ? std::min(count, c.block_count - base) : 0;
}

// The free areas of the space manager, or no value when its map could not be
// read.
std::optional<std::vector<Extent>> free_areas(const ApfsContainer& c, ByteSpan sb) {
  const uint64_t sm_id = get64(sb, 152);
  const uint64_t desc_count = get32(sb, 104);
  const uint64_t base = get64(sb, 112);
  // The size is tested only after the reads because the getters accept short input; 160 is where
  // the last field read, at 152, ends.
  if (sb.size() < 160 || sm_id == 0 || desc_count == 0) return std::nullopt;

  // The space manager is found through the checkpoint maps in the descriptor area, not through an
  // object map. Several maps can name the same id, so the one with the highest transaction id
  // wins, and on a tie the first one found stays.
  std::optional<uint64_t> sm_block;
  uint64_t sm_xid = 0;
  const uint64_t n = descriptor_count(c, base, desc_count);
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<Bytes> b = apfs_read_object(c, base + i);
    if (!b || b->size() < 40 || get16(*b, 24) != 0x0C) continue;
    const uint64_t xid = get64(*b, 16);
    if (sm_block && xid <= sm_xid) continue;
    // The stored count is capped by what a block can hold: (4096 - 40) / 40 = 101 entries,
    // whatever the disk claims.
    const uint64_t maps = std::min<uint64_t>(get32(*b, 36), (c.block_size - 40) / 40);
    for (uint64_t j = 0; j < maps; ++j) {
      const uint64_t m = 40 + 40 * j;
      if (!bin::fits(b->size(), m + 24, 8) || get64(*b, m + 24) != sm_id) continue;
      sm_block = get64(*b, m + 32);
      sm_xid = xid;
      break;
    }
  }
  if (!sm_block) return std::nullopt;
  const std::optional<Bytes> sm = apfs_read_object(c, *sm_block);
  if (!sm || sm->size() < 28 || get16(*sm, 24) != 5) return std::nullopt;
  uint64_t cib_count = 0, offset = 0;
  if (sm->size() >= 72) {
    // Containers that need chunk-info address blocks give no free areas.
    if (get32(*sm, 68) != 0) return std::nullopt;
    cib_count = get32(*sm, 64);
    offset = sm->size() >= 84 ? get32(*sm, 80) : 0;
  } else if (sm->size() >= 68) {
    cib_count = get32(*sm, 64);
  } else {
    return std::nullopt;
  }
  // Both numbers come from 32-bit fields, so the 64-bit sum cannot wrap. The whole address table
  // must lie inside the object: 10 entries at offset 200 need 280 bytes.
  if (cib_count == 0 || cib_count * 8 + offset > sm->size()) return std::nullopt;

  // From here on a value is returned even if the list stays empty, which means that nothing free
  // was found. No value means that the map could not be read, and makes scan_apfs add its warning.
  std::vector<Extent> areas;
  const auto add = [&](uint64_t first, uint64_t count) {
    const auto at = block_at(c, first);
    if (at) areas.push_back(Extent{*at, count * c.block_size, false});
  };
  for (uint64_t k = 0; k < cib_count; ++k) {
    const std::optional<Bytes> cib = apfs_read_object(c, get64(*sm, offset + 8 * k));
    // A chunk-info block that cannot be read adds no areas, so its chunks count as used while the
    // other blocks still contribute.
    if (!cib || cib->size() < 40 || get16(*cib, 24) != 7) continue;
    const uint64_t entries = std::min<uint64_t>(get32(*cib, 36), (c.block_size - 40) / 32);
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t first = get64(*cib, 48 + 32 * e);
      const uint64_t count = get32(*cib, 56 + 32 * e);
      const uint64_t bitmap = get64(*cib, 64 + 32 * e);
      if (count == 0 || first >= c.block_count) continue;
      const uint64_t blocks = std::min(count, c.block_count - first);
      // A chunk without a bitmap block is wholly free, so its range is added in one piece.
      if (bitmap == 0) {
        add(first, blocks);
        continue;
      }
      const auto bitmap_at = block_at(c, bitmap);
      if (bitmap >= c.block_count || !bitmap_at) continue;
      Bytes bits;
      try {
        bits = read_range(*c.source, *bitmap_at, c.block_size);
      } catch (const CoreError&) {
        // Without its bitmap the chunk's state is unknown; leaving it out treats it as used.
        continue;
      }
      if (bits.size() != c.block_size) continue;
      // Bits past the bitmap block count as used.
      const uint64_t covered = std::min<uint64_t>(blocks, uint64_t{c.block_size} * 8);
      uint64_t run = 0;
      // Bits are taken lowest first, and a set bit means used. For first = 100 and bits 0, 0, 1, 0
      // the set bit closes a run of two at 100, and the line after the loop adds the last run, one
      // block at 103.
      for (uint64_t j = 0; j < covered; ++j) {
        const bool used = (bits[j / 8] >> (j % 8)) & 1;
        if (!used) {
          ++run;
        } else if (run != 0) {
          add(first + j - run, run);
          run = 0;
        }
      }
      if (run != 0) add(first + covered - run, run);
    }
  }
  return normalize_extents(std::move(areas));
}

// One set per volume, so that equal ids of different volumes never meet. Snapshots and stale
// leaves share the older tables; current_leaves holds container block numbers, the same numbering
// the stale pass counts in.
struct VolumeTables {
  ApfsFileTable current_files, older_files;
  ApfsExtentTable current_extents, older_extents;
  std::unordered_set<uint64_t> current_leaves;
};

// Keeps references to the context and the container, so both must outlive it. Between volumes it
// carries no results; those live in the VolumeTables of each call.
class Reader {
 public:
  Reader(FsCtx& ctx, const ApfsContainer& c, bool stale_pass) : ctx_(ctx), c_(c), stale_pass_(stale_pass) {}

  // False when a stop request ended the volume early.
  bool read_volume(const ApfsVolume& v) {
    VolumeTables t;
    const OmapIndex index = apfs_build_omap(c_, v.omap_block);
    // This walk has to come first: consider_leaf skips the blocks in current_leaves, and with that
    // set still empty every live leaf would be collected as an older one.
    apfs_walk_tree(c_, v.root_tree_id, index, UINT64_MAX,
                   apfs_current_visitor(t.current_files, t.current_extents, t.current_leaves));
    read_snapshots(v, index, t);
    // A stop here drops what was gathered, since emit_older has not run yet.
    if (stale_pass_ && !read_stale_leaves(t)) return false;
    emit_older(t);
    return true;
  }

 private:
  void read_snapshots(const ApfsVolume& v, const OmapIndex& index, VolumeTables& t) {
    if (v.snap_meta_tree == 0) return;
    // An id the object map does not know is taken as a block number itself, so the walk copes with
    // a tree addressed either way.
    const auto physical = [&index](uint64_t id) {
      const auto b = apfs_resolve(index, id, UINT64_MAX);
      return b ? *b : id;
    };
    std::vector<std::pair<uint64_t, uint64_t>> snapshots;  // xid, superblock block
    std::vector<uint64_t> stack{physical(v.snap_meta_tree)};
    // Damaged child pointers can form a loop; a block already seen is not expanded again, so the
    // walk ends.
    std::unordered_set<uint64_t> visited;
    while (!stack.empty()) {
      const uint64_t at = stack.back();
      stack.pop_back();
      if (!visited.insert(at).second) continue;
      const std::optional<Bytes> bytes = apfs_read_object(c_, at);
      if (!bytes) continue;
      const std::optional<ApfsNode> node = apfs_parse_node(*bytes, 0, 0);
      if (!node) continue;
      for (const auto& [key, value] : node->entries) {
        // Inner nodes lead to children by the id at the start of each value. In a leaf the top
        // four bits of the key give the record type and the other 60 the transaction id:
        // 0x1000000000000005 is type 1 with id 5.
        if (node->level != 0) {
          stack.push_back(physical(get64(value, 0)));
        } else if (key.size() >= 8 && (get64(key, 0) >> 60) == 1 && value.size() >= 40) {
          snapshots.emplace_back(get64(key, 0) & 0x0FFFFFFFFFFFFFFFull, get64(value, 8));
        }
      }
    }
    for (const auto& [xid, block] : snapshots) {
      const std::optional<Bytes> sb = apfs_read_object(c_, block);
      if (!sb) continue;
      const std::optional<ApfsVolume> older = apfs_parse_volume(*sb);
      if (!older) continue;
      // All snapshots share the volume's object map index. The snapshot's own transaction id goes
      // in where the current tree passes UINT64_MAX, so that its nodes are looked up as of that
      // transaction.
      apfs_walk_tree(c_, older->root_tree_id, index, xid, apfs_older_visitor(t.older_files, t.older_extents));
    }
  }

  // Every block of the container that is a file-system leaf outside the
  // current tree, read in large windows. False on a stop request.
  bool read_stale_leaves(VolumeTables& t) {
    const uint64_t bs = c_.block_size;
    // At least one block per window, or a block larger than the window would give zero and the
    // loop would never advance.
    const uint64_t per_window = std::max<uint64_t>(1, limits::kApfsScanWindowBytes / bs);
    Bytes window;
    for (uint64_t b = 0; b < c_.block_count;) {
      const uint64_t n = std::min(per_window, c_.block_count - b);
      const auto at = block_at(c_, b);
      // Offsets only grow with the block number, so once one cannot be addressed no later one can
      // either.
      if (!at) break;
      window.resize(n * bs);
      size_t got = 0;
      bool failed = false;
      try {
        got = read_full(*c_.source, *at, window);
      } catch (const CoreError& e) {
        // Every later block of a disk that is gone fails as well: the pass
        // ends with what it has rather than trying each one.
        if (device_gone(*c_.source, e)) return true;
        failed = true;
      }
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t block = b + i;
        // Block 0 also qualifies, so even a small container polls the stop request once.
        if (block % kStopEvery == 0) {
          if (ctx_.stop()) return false;
          ctx_.report_progress(block, c_.block_count);
        }
        ByteSpan view;
        Bytes single;
        if (!failed) {
          // A partly read block is not used: with 4096-byte blocks and 10000 bytes read, blocks 0
          // and 1 are looked at, and block 2, which would end at 12288, ends the loop.
          if ((i + 1) * bs > got) break;  // the source ended: nothing further to read
          view = ByteSpan(window).subspan(i * bs, bs);
        } else {
          // A read error in the window: its blocks one by one, so that only
          // the bad ones are lost.
          single.resize(bs);
          try {
            if (read_full(*c_.source, *at + i * bs, single) != bs) continue;
          } catch (const CoreError& e) {
            if (device_gone(*c_.source, e)) return true;
            continue;
          }
          // The view borrows from this iteration's buffer or from the window, so consider_leaf
          // must be done with it before either is refilled.
          view = single;
        }
        consider_leaf(t, block, view);
      }
      // The break inside the inner loop leaves only that loop; this one ends the pass when the
      // window came back short.
      if (!failed && got < n * bs) break;
      b += n;
    }
    return true;
  }

  // The cheap header tests come first because nearly every block fails them, and the checksum over
  // the whole block runs only on likely leaves. The mask lets both 2 and 3 pass, as 3 & 0xFFFE is
  // 2.
  void consider_leaf(VolumeTables& t, uint64_t block, ByteSpan b) {
    if ((get32(b, 24) & 0xFFFE) != 2 || get32(b, 28) != 14 || get16(b, 34) != 0) return;
    if (t.current_leaves.contains(block) || !apfs_checksum_ok(b)) return;
    const std::optional<ApfsNode> node = apfs_parse_node(b, 16, 16);
    if (!node) return;
    for (const auto& [key, value] : node->entries) apfs_collect_record(t.older_files, t.older_extents, key, value);
  }

  void emit_older(const VolumeTables& t) {
    std::vector<uint64_t> ids;
    ids.reserve(t.older_files.size());
    for (const auto& [id, e] : t.older_files) ids.push_back(id);
    // Ascending ids make the output independent of the table's own order, and decide which file
    // stays when two share their first run.
    std::sort(ids.begin(), ids.end());
    // The current entry is preferred, so a folder that still exists appears in paths under its
    // present name; the older entry serves only for folders that are gone.
    const ApfsView view = [&t](uint64_t id) -> const ApfsFileEntry* {
      if (const auto it = t.current_files.find(id); it != t.current_files.end()) return &it->second;
      if (const auto it = t.older_files.find(id); it != t.older_files.end()) return &it->second;
      return nullptr;
    };
    std::unordered_set<uint64_t> first_runs;
    std::vector<FsEntry> batch;
    std::vector<FoundHead> heads;
    std::vector<const DataLoc*> data;
    const auto flush = [&] {
      // The pointers in data refer to elements of batch, so batch must not grow or move until the
      // heads are read. The entries are moved out only afterwards.
      heads.assign(batch.size(), FoundHead{});
      data.resize(batch.size());
      for (size_t i = 0; i < batch.size(); ++i) data[i] = &batch[i].data;
      read_found_heads(ctx_, data, heads);
      for (size_t i = 0; i < batch.size(); ++i) ctx_.emit_found(new_found(ctx_, std::move(batch[i]), heads[i]));
      batch.clear();
    };
    for (const uint64_t id : ids) {
      const ApfsFileEntry& e = t.older_files.at(id);
      // An id that the current tree mentions without its inode record is not taken as alive, and
      // stays a candidate.
      if (const auto cur = t.current_files.find(id); cur != t.current_files.end() && cur->second.inode_seen) continue;
      // Only regular files with content pass: mode 0x81A4 lies in the range, a folder's 0x41ED
      // does not.
      if (!e.inode_seen || e.mode < 0x8000 || e.mode > 0x8FFF || e.size == 0) continue;
      // Extents are filed under the private id, which can differ from the inode id.
      const auto stream = t.older_extents.find(e.private_id);
      if (stream == t.older_extents.end()) continue;
      std::optional<std::vector<Extent>> runs = runs_of(stream->second);
      if (!runs) continue;
      std::vector<Extent> clipped = clip_extents(std::move(*runs), e.size);
      const auto first = std::find_if(clipped.begin(), clipped.end(), [](const Extent& x) { return !x.sparse; });
      // A file made only of holes has nothing to recover. Two files whose data starts at the same
      // offset would give the same content, so only the first is listed.
      if (first == clipped.end() || !first_runs.insert(first->offset).second) continue;

      FsEntry f;
      const auto time = [](uint64_t s) -> std::optional<int64_t> {
        if (s == 0) return std::nullopt;
        return static_cast<int64_t>(s);
      };
      f.modified = time(e.modified);
      f.created = time(e.created);
      f.accessed = time(e.accessed);
      f.data = DataLoc{DataLoc::Extents{std::move(clipped)}};
      uint64_t parent = e.parent_id;
      // Name and folder are taken from the same link, so that they belong together. Without links
      // the inode's own name and parent are used, and without a name the id serves: 57 becomes
      // "arquivo_57".
      if (!e.parent_links.empty()) {
        f.name = e.parent_links.begin()->second;
        parent = e.parent_links.begin()->first;
      } else if (e.name) {
        f.name = *e.name;
      } else {
        f.name = "arquivo_" + std::to_string(id);
      }
      f.dir = apfs_path_of(view, parent);
      f.size = e.size;
      f.origin = Origin::Apfs;
      f.note = e.compressed ? kApfsCompressedNote : kApfsOlderNote;
      f.confidence = e.compressed ? Confidence::Low : Confidence::Medium;
      batch.push_back(std::move(f));
      if (batch.size() >= kHeadBatch) flush();
    }
    flush();
  }

  // The extents of a data stream's runs in logical order, holes as sparse
  // extents; no value when a run lies outside the container or nothing is
  // covered.
  std::optional<std::vector<Extent>> runs_of(const std::map<uint64_t, ApfsRun>& stream) const {
    std::vector<Extent> out;
    uint64_t pos = 0;
    for (const auto& [offset, run] : stream) {
      // Checked over the whole stream before anything is built: one run with a crypto id rejects
      // the file.
      if (run.crypto_id != 0) return std::nullopt;
    }
    for (const auto& [offset, run] : stream) {
      // A gap before a run becomes a hole: after a run of 4096 bytes at 0, one at 12288 first adds
      // a sparse extent of 8192 bytes, which keeps later data at its logical place.
      if (offset > pos) out.push_back(Extent{0, offset - pos, true});
      if (run.block == 0) {
        out.push_back(Extent{0, run.length, true});
      } else {
        // A block count read from the disk can name blocks whose offset
        // does not fit in 64 bits.
        const auto at = block_at(c_, run.block);
        if (run.block >= c_.block_count || !at) return std::nullopt;
        out.push_back(Extent{*at, run.length, false});
      }
      // A length that would wrap is held at UINT64_MAX, so pos does not fall back to a small
      // number and create a false hole.
      pos = offset + run.length < offset ? UINT64_MAX : offset + run.length;
    }
    if (pos == 0) return std::nullopt;
    return out;
  }

  FsCtx& ctx_;
  const ApfsContainer& c_;
  bool stale_pass_;
};

}  // namespace

std::string apfs_encrypted_warning(const std::string& name) {
  return "APFS: o volume \"" + name +
         "\" está cifrado (FileVault); os arquivos só são legíveis com a chave, então use a varredura por "
         "assinatura apenas se o volume já estiver aberto.";
}

std::optional<ApfsVolume> apfs_parse_volume(ByteSpan b) {
  if (b.size() < 36 || get32(b, 32) != kApsb || b.size() < 960) return std::nullopt;
  ApfsVolume v;
  v.omap_block = get64(b, 128);
  v.root_tree_id = get64(b, 136);
  v.snap_meta_tree = get64(b, 152);
  // The bit marks an unencrypted volume, so a clear bit means encrypted.
  v.encrypted = (b[264] & 1) == 0;
  // The field ends at 960, the size required above. A name without a zero byte fills all 256
  // bytes.
  const ByteSpan name = b.subspan(704, 256);
  const size_t len = static_cast<size_t>(std::find(name.begin(), name.end(), uint8_t{0}) - name.begin());
  v.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), len));
  return v;
}

std::string apfs_path_of(const ApfsView& view, uint64_t parent) {
  std::vector<const std::string*> names;
  uint64_t id = parent;
  // Ids 1 and 2 end the climb, so the root adds no name. The limit also stops folders that name
  // each other as parent. When a link is missing, the names found so far are placed directly below
  // "/".
  while (id != 1 && id != 2 && names.size() < limits::kMaxApfsFolderDepth) {
    const ApfsFileEntry* e = view(id);
    if (e == nullptr || e->parent_links.empty()) break;
    names.push_back(&e->parent_links.begin()->second);
    id = e->parent_links.begin()->first;
  }
  // Joined from the root down; an empty name would leave "//", which is
  // written once.
  std::string path(1, '/');
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    for (const char ch : **it) {
      if (ch != '/' || path.back() != '/') path.push_back(ch);
    }
    if (it + 1 != names.rend() && path.back() != '/') path.push_back('/');
  }
  return path;
}

FsReport scan_apfs(FsCtx& ctx, uint64_t start) {
  FsReport report;
  if (!ctx.source) return report;
  // 4096 bytes is the smallest block size accepted below, so this read fits before the real size
  // is known.
  Bytes sb(4096);
  try {
    if (read_full(*ctx.source, start, sb) != sb.size()) return report;
  } catch (const CoreError&) {
    return report;
  }
  const uint32_t bs = get32(sb, 36);
  // A power of two has no bit in common with itself minus one: 4096 passes, 5000 does not. The
  // lower bound also protects the later divisions and the subtractions of 40.
  if (get32(sb, 32) != kNxsb || bs < 4096 || bs > 65536 || (bs & (bs - 1)) != 0) return report;
  const ApfsContainer c{ctx.source.get(), start, bs, get64(sb, 40)};

  // The newest superblock of the checkpoint area.
  Bytes best = sb;
  const uint64_t base = get64(sb, 112);
  const uint64_t copies = descriptor_count(c, base, get32(sb, 104));
  for (uint64_t i = 0; i < copies; ++i) {
    std::optional<Bytes> copy = apfs_read_object(c, base + i);
    if (copy && get32(*copy, 32) == kNxsb && get64(*copy, 16) > get64(best, 16)) best = std::move(*copy);
  }

  const uint64_t omap = get64(best, 160);
  // Only a probe: without a readable object map no volume can be found, so the report stays empty,
  // without even a warning.
  if (!apfs_read_object(c, omap)) return report;

  report.free = free_areas(c, best);
  if (!report.free) report.warnings.emplace_back(kApfsFreeMapWarning);

  const OmapIndex container_index = apfs_build_omap(c, omap);
  std::vector<ApfsVolume> volumes;
  const uint64_t max_volumes = std::min(get32(best, 180), limits::kMaxApfsVolumes);
  // The volume ids form an array of 8-byte slots from offset 184. Empty slots are skipped but
  // still count toward the limit.
  for (uint64_t i = 0; i < max_volumes && bin::fits(best.size(), 184 + 8 * i, 8); ++i) {
    const uint64_t id = get64(best, 184 + 8 * i);
    if (id == 0) continue;
    const std::optional<uint64_t> block = apfs_resolve(container_index, id, UINT64_MAX);
    if (!block) continue;
    const std::optional<Bytes> bytes = apfs_read_object(c, *block);
    if (!bytes) continue;
    if (std::optional<ApfsVolume> v = apfs_parse_volume(*bytes)) volumes.push_back(std::move(*v));
  }

  // Nothing in consider_leaf ties a leaf to a volume, so the stale pass runs only when there is a
  // single one. Encrypted volumes count here too.
  Reader reader(ctx, c, volumes.size() == 1 && c.block_count != 0);
  for (const ApfsVolume& v : volumes) {
    if (v.encrypted) {
      report.warnings.push_back(apfs_encrypted_warning(v.name));
      continue;
    }
    // A stop still hands back the free areas and the warnings gathered so far.
    if (!reader.read_volume(v)) return report;
    if (ctx.stop()) return report;
  }
  return report;
}

}  // namespace zelto
