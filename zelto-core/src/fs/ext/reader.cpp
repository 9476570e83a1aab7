#include "fs/ext/reader.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/ext/dir.hpp"
#include "fs/ext/inline_data.hpp"
#include "fs/ext/journal.hpp"
#include "fs/ext/journal_names.hpp"
#include "fs/ext/runs.hpp"
#include "fs/ext/volume.hpp"
#include "fs/found.hpp"
#include "limits.hpp"
#include "signatures/probe.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

constexpr const char* kWordInode = "inode";
constexpr const char* kWordJournal = "diário";
constexpr const char* kLostSizeNote = "tamanho exato perdido na exclusão; usando todos os blocos do arquivo";
constexpr uint64_t kBitmapProgressEvery = 64;
constexpr uint64_t kTableStopEvery = 16;
constexpr uint64_t kWalkStopMask = 255;
constexpr unsigned kRootLeafEntries = 4;
constexpr uint64_t kMinCopyBytes = 128;
// Bytes of the inode tables read at once (whole records).
constexpr uint64_t kTableChunk = 4ull << 20;
// Files whose heads are read together in disk order: a few MiB of entries.
constexpr size_t kPendingFiles = 4096;

// Which blocks are in use, answered from the free runs of the bitmaps: a
// block is free only inside a free run, and free runs come only from groups
// whose bitmap was read (or is known blank). Blocks before the first data
// block, past the groups read or in groups whose bitmap could not be read
// count as in use. Costs nothing beyond the free runs themselves, whatever
// the volume's size.
class BlockUse {
 public:
  // Free blocks [start, start + count), appended in ascending order.
  void add_free(uint64_t start, uint64_t count) {
    if (count == 0) return;
    if (!free_.empty() && free_.back().first + free_.back().second == start) free_.back().second += count;
    else free_.emplace_back(start, count);
  }
  const std::vector<std::pair<uint64_t, uint64_t>>& free_runs() const { return free_; }

  // Blocks of [start, start + count) that are free.
  uint64_t free_within(uint64_t start, uint64_t count) const {
    const uint64_t end = start + count;
    auto it = std::partition_point(free_.begin(), free_.end(),
                                   [start](const auto& r) { return r.first + r.second <= start; });
    uint64_t n = 0;
    for (; it != free_.end() && it->first < end; ++it) {
      const uint64_t a = std::max(start, it->first);
      const uint64_t b = std::min(end, it->first + it->second);
      if (b > a) n += b - a;
    }
    return n;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> free_;
};

// Every zero bit of a group's bitmap becomes part of a free run.
void bitmap_runs(ByteSpan bits, uint64_t first, uint64_t count, BlockUse& use) {
  uint64_t i = 0;
  while (i < count) {
    const uint8_t byte = bits[i / 8];
    if (i % 8 == 0 && count - i >= 8 && (byte == 0xFF || byte == 0x00)) {
      if (byte == 0x00) use.add_free(first + i, 8);
      i += 8;
      continue;
    }
    if (!(byte & (1u << (i % 8)))) use.add_free(first + i, 1);
    ++i;
  }
}

struct Named {
  uint32_t dir;  // index into the folder paths
  std::string name;
};

// A file built from its inode whose first bytes are still to be read: the
// size probe of a file that lost its size, and the head new_found checks.
struct PendingFile {
  FsEntry entry;
  Extent first;
  uint64_t all_blocks = 0;
  bool lost_size = false;
};

struct State {
  FsCtx& ctx;
  const ExtVolume& v;
  BlockUse use;
  std::vector<std::string> dirs;  // folder paths, "" for the root
  std::unordered_map<uint64_t, Named> live;
  std::unordered_map<uint64_t, Named> deleted;
  std::set<std::pair<uint64_t, uint64_t>> first_extents;
  std::vector<PendingFile> pending;
  // Live folders by inode: (index into the folder paths, generation).
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> live_dirs;
  // The generation of every live inode the walk read: its number's life now.
  std::unordered_map<uint64_t, uint32_t> live_generation;
  // Names the journal proves, and the folder paths made of them.
  const ExtJournalNames* journal_names;
  std::map<std::pair<uint64_t, uint32_t>, std::string> journal_folders;
};

// Reads the blocks of a directory's non-sparse extents, handing every whole
// block to the entry parser. An extent is read at once; when that fails its
// blocks are tried one by one.
void dir_blocks(const ExtVolume& v, const std::vector<Extent>& extents, std::vector<ExtDirEntry>& out) {
  const uint64_t bs = v.block_size;
  for (const Extent& e : extents) {
    if (e.sparse) continue;
    // Nothing of an extent past the end of the source can be read: no buffer
    // is sized by what a damaged inode claims beyond it.
    const uint64_t src_size = v.source->size();
    if (e.offset >= src_size) continue;
    const uint64_t blocks = std::min(e.len, src_size - e.offset) / bs + (std::min(e.len, src_size - e.offset) % bs != 0);
    Bytes all(blocks * bs);
    if (ext_read_whole(*v.source, e.offset, all)) {
      for (uint64_t k = 0; k < blocks; ++k) ext_dir_entries(ByteSpan(all).subspan(k * bs, bs), v.inodes_count, out);
      continue;
    }
    Bytes one(bs);
    for (uint64_t k = 0; k < blocks; ++k) {
      if (ext_read_whole(*v.source, e.offset + k * bs, one)) ext_dir_entries(one, v.inodes_count, out);
    }
  }
}

// Depth first from the root. A pushed entry carries its parent folder and its
// name; its own path is made only when it turns out to be a folder.
void walk_tree(State& s) {
  struct Item {
    uint64_t inode;
    uint32_t parent;  // folder index; the root has none
    std::string name;
  };
  constexpr uint32_t kNoParent = UINT32_MAX;
  std::vector<Item> stack;
  stack.push_back({kExtRootInode, kNoParent, {}});
  s.dirs.clear();
  std::unordered_set<uint64_t> walked;
  uint64_t count = 0;
  bool ended = false;
  std::vector<ExtDirEntry> entries;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!walked.insert(item.inode).second) continue;
    if (ended || count >= limits::kMaxExtWalkInodes) continue;
    if ((count & kWalkStopMask) == kWalkStopMask && s.ctx.stop()) {
      ended = true;
      continue;
    }
    const auto record = ext_read_inode_record(s.v, item.inode);
    const auto inode = record ? ext_decode_inode(*record) : std::nullopt;
    ++count;
    if (record) s.live_generation.emplace(item.inode, ext_inode_generation(*record));
    if (!inode || !inode->is_dir()) continue;
    entries.clear();
    // A tiny folder keeps its entries in its own inode.
    if (inode->flags & kExtFlagInline) ext_inline_dir_entries(*record, *inode, s.v.inodes_count, entries);
    else dir_blocks(s.v, ext_inode_runs(s.v, *inode, std::min(inode->size, limits::kMaxExtDirBytes)), entries);
    const auto dir = static_cast<uint32_t>(s.dirs.size());
    s.dirs.push_back(item.parent == kNoParent ? std::string() : s.dirs[item.parent] + "/" + item.name);
    s.live_dirs.emplace(item.inode, std::make_pair(dir, ext_inode_generation(*record)));
    for (ExtDirEntry& e : entries) {
      if (e.name == "." || e.name == "..") continue;
      if (e.live) {
        if (!s.live.contains(e.inode)) s.live.emplace(e.inode, Named{dir, e.name});
        if (!walked.contains(e.inode)) stack.push_back({e.inode, dir, std::move(e.name)});
      } else if (!s.deleted.contains(e.inode)) {
        s.deleted.emplace(e.inode, Named{dir, std::move(e.name)});
      }
    }
  }
}

// The extents of an extent-mapped inode whose tree may have been cleared:
// the tree when it is whole, else what is left of the root's leaf entries.
std::optional<std::vector<ExtRun>> extent_runs(const ExtVolume& v, const ExtInode& in) {
  std::vector<ExtRun> runs;
  if (ext_extent_tree(v, in.block, kExtRootAllowance, runs, true)) return runs;
  runs.clear();
  const ByteSpan root(in.block);
  if (le16(root, 0) != kExtExtentMagic || le16(root, 6) != 0) return std::nullopt;
  const unsigned max = std::min<unsigned>(le16(root, 4), kRootLeafEntries);
  uint64_t end = 0;
  for (unsigned k = 0; k < max; ++k) {
    const ByteSpan e = root.subspan(12 + 12 * k, 12);
    const uint64_t logical = le32(e, 0);
    uint64_t length = le16(e, 4);
    const uint64_t physical = (uint64_t{le16(e, 6)} << 32) | le32(e, 8);
    bool unwritten = false;
    if (length > 32768) {
      length -= 32768;
      unwritten = true;
    }
    if (length == 0 || physical < v.first_data_block || physical > v.blocks_count ||
        length > v.blocks_count - physical || logical < end)
      break;
    runs.push_back({logical, physical, length, unwritten});
    end = logical + length;
  }
  if (runs.empty()) return std::nullopt;
  return runs;
}

std::optional<int64_t> time_of(uint32_t t) {
  if (t == 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Reads what the pending files still need from the disk in the order their
// first blocks lie there, one pass over the disk instead of a seek per file
// in inode order, then emits them in the order they were built.
void emit_pending(State& s) {
  const ExtVolume& v = s.v;
  std::vector<size_t> order(s.pending.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return s.pending[a].first.offset < s.pending[b].first.offset; });
  std::vector<FoundHead> heads(s.pending.size());
  for (size_t i : order) {
    PendingFile& p = s.pending[i];
    if (p.lost_size) {
      Bytes header;
      try {
        header = read_range(*v.source, p.first.offset, std::min<uint64_t>(kProbeHeaderBytes, p.first.len));
      } catch (const CoreError&) {
        header.clear();
      }
      const CarveAnswer hit =
          header.empty() ? std::nullopt : ext_sniff_kind(*v.source, p.first.offset, header, p.all_blocks);
      auto& extents = std::get<DataLoc::Extents>(p.entry.data.v).extents;
      if (hit && hit->size >= 1 && hit->size <= p.all_blocks) {
        p.entry.size = hit->size;
        extents = clip_extents(extents, hit->size);
      } else {
        p.entry.note = kLostSizeNote;
        if (p.entry.confidence == Confidence::High) p.entry.confidence = Confidence::Medium;
      }
    }
  }
  std::vector<const DataLoc*> data(s.pending.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = &s.pending[i].entry.data;
  read_found_heads(s.ctx, data, heads);
  for (size_t i = 0; i < s.pending.size(); ++i) s.ctx.emit_found(new_found(s.ctx, std::move(s.pending[i].entry), heads[i]));
  s.pending.clear();
}

std::string lost_folder(uint64_t n) { return "[pasta perdida " + std::to_string(n) + "]"; }

// The path of folder n in its life of generation `gen`, for a name the
// journal gave: up through the names the journal proves for the folders
// above it, to the root or to a live folder of the same life; then a
// deleted entry's name in a live folder; else the folder is lost and says
// which inode it was.
std::string journal_folder(State& s, uint64_t n, uint32_t gen) {
  const std::pair<uint64_t, uint32_t> asked{n, gen};
  if (const auto c = s.journal_folders.find(asked); c != s.journal_folders.end()) return c->second;
  std::vector<std::string> names;  // innermost first
  std::string base;
  for (unsigned depth = 0;; ++depth) {
    if (n == kExtRootInode) break;
    if (const auto l = s.live_dirs.find(n); l != s.live_dirs.end() && l->second.second == gen) {
      base = s.dirs[l->second.first];
      break;
    }
    if (depth >= limits::kMaxExtJournalPathNames) {
      base = "/" + lost_folder(n);
      break;
    }
    if (const ExtJournalName* j = s.journal_names ? s.journal_names->find(n, gen) : nullptr) {
      names.push_back(j->name);
      n = j->parent;
      gen = j->parent_generation;
      continue;
    }
    if (const auto d = s.deleted.find(n); d != s.deleted.end()) base = s.dirs[d->second.dir] + "/" + d->second.name;
    else base = "/" + lost_folder(n);
    break;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) base += "/" + *it;
  s.journal_folders.emplace(asked, base);
  return base;
}

// The name and folder of inode n, whose record (as recovered) is `record`:
// the journal's for this life of the inode, else a deleted entry's, else a
// live one's, else one made of the number, without folder. An older life of
// a number that a later file held takes only the journal's: the entries
// naming the number now are the later file's.
void name_file(State& s, uint64_t n, ByteSpan record, FsEntry& entry, bool older_life = false) {
  if (const ExtJournalName* j = s.journal_names ? s.journal_names->find(n, ext_inode_generation(record)) : nullptr) {
    entry.name = j->name;
    entry.dir = journal_folder(s, j->parent, j->parent_generation);
    return;
  }
  // A deleted entry naming the number may be any of its lives'.
  if (const auto d = s.deleted.find(n); !older_life && d != s.deleted.end()) {
    entry.name = d->second.name;
    entry.dir = s.dirs[d->second.dir];
  } else if (const auto l = s.live.find(n); !older_life && l != s.live.end()) {
    entry.name = l->second.name;
    entry.dir = s.dirs[l->second.dir];
  } else {
    entry.name = "inode_" + std::to_string(n);
  }
}

std::string recovered_note(const char* word) { return std::string("recuperado do ") + word + " do ext4"; }

// A tiny file whose bytes its inode holds: no blocks to place, none that
// another file could have taken since.
bool build_inline_file(State& s, uint64_t n, ByteSpan record, const ExtInode& in, const char* word, bool older_life) {
  if (in.size == 0) return false;
  auto bytes = ext_inline_data(record, in);
  if (!bytes) return false;
  FsEntry entry;
  entry.modified = time_of(in.mtime);
  entry.created = time_of(in.crtime);
  entry.accessed = time_of(in.atime);
  entry.data.v = DataLoc::Resident{std::move(*bytes)};
  name_file(s, n, record, entry, older_life);
  entry.size = in.size;
  entry.note = recovered_note(word);
  entry.confidence = Confidence::High;
  entry.origin = Origin::Ext;
  s.pending.push_back({std::move(entry), Extent{}, 0, false});
  if (s.pending.size() >= kPendingFiles) emit_pending(s);
  return true;
}

// `record` is the whole inode record `in` was decoded from; `older_life`:
// the number holds a live file now, and the record is of one before it.
bool build_ext_file(State& s, uint64_t n, ByteSpan record, const ExtInode& in, const char* word,
                    bool older_life = false) {
  if (in.flags & kExtFlagInline) return build_inline_file(s, n, record, in, word, older_life);
  const ExtVolume& v = s.v;
  std::vector<Extent> extents;
  uint64_t size = in.size;
  bool lost_size = false;
  uint64_t all_blocks = 0;
  if (in.flags & kExtFlagExtents) {
    auto runs = extent_runs(v, in);
    if (!runs) return false;
    uint64_t blocks = 0;
    for (const ExtRun& r : *runs) blocks += r.length;  // each at most 32768: no overflow
    const auto all = checked_mul(blocks, v.block_size);
    if (!all) return false;
    all_blocks = *all;
    if (size == 0) {
      lost_size = true;
      size = all_blocks;
    }
    extents = ext_runs_to_extents(v, std::move(*runs), size);
  } else {
    if (size == 0) return false;
    extents = ext_inode_runs(v, in, size);
  }
  const auto head = std::find_if(extents.begin(), extents.end(), [](const Extent& e) { return !e.sparse; });
  if (head == extents.end()) return false;
  const Extent first = *head;
  if (!s.first_extents.emplace(first.offset, first.len).second) return false;

  uint64_t total = 0, reused = 0;
  for (const Extent& e : extents) {
    if (e.sparse) continue;
    const uint64_t start = (e.offset - v.part_start) / v.block_size;
    const uint64_t blocks = e.len / v.block_size + (e.len % v.block_size != 0);
    total += blocks;
    reused += blocks - s.use.free_within(start, blocks);
  }
  Confidence conf = Confidence::High;
  std::string note = recovered_note(word);
  if (reused > 0) {
    conf = 2 * reused <= total ? Confidence::Medium : Confidence::Low;
    note = std::to_string(reused) + " de " + std::to_string(total) + " blocos já foram reaproveitados por outros arquivos";
  }

  FsEntry entry;
  entry.modified = time_of(in.mtime);
  entry.created = time_of(in.crtime);
  entry.accessed = time_of(in.atime);
  entry.data.v = DataLoc::Extents{std::move(extents)};
  name_file(s, n, record, entry, older_life);
  entry.size = size;
  entry.note = std::move(note);
  entry.confidence = conf;
  entry.origin = Origin::Ext;
  s.pending.push_back({std::move(entry), first, all_blocks, lost_size});
  if (s.pending.size() >= kPendingFiles) emit_pending(s);
  return true;
}

// A journal copy worth recovering from: the file as it was while it lived.
std::optional<ExtInode> usable_copy(ByteSpan rec) {
  if (rec.size() < kMinCopyBytes) return std::nullopt;
  auto in = ext_decode_inode(rec);
  if (!in || !in->is_file() || in->size == 0 || in->dtime != 0 || in->links == 0) return std::nullopt;
  return in;
}

// Whether an inode can place its data: bytes held inline, or at least one
// stored extent.
bool places_data(const ExtVolume& v, ByteSpan record, const ExtInode& in) {
  if (in.flags & kExtFlagInline) return in.size != 0 && ext_inline_data(record, in).has_value();
  const auto ex = ext_inode_runs(v, in, in.size);
  return std::any_of(ex.begin(), ex.end(), [](const Extent& e) { return !e.sparse; });
}

// The files that held inode number n before the file whose record is
// `live` (a live file, or the deleted one just listed): the journal's copies
// of the number in other lives (another generation), the newest of each
// life. Answers whether one was listed.
bool build_older_lives(State& s, uint64_t n, ByteSpan live, const std::vector<Bytes>& copies) {
  const uint32_t now = ext_inode_generation(live);
  std::vector<uint32_t> done;
  bool built = false;
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    const uint32_t gen = ext_inode_generation(*it);
    if (gen == now || std::find(done.begin(), done.end(), gen) != done.end()) continue;
    const auto copy = usable_copy(*it);
    if (!copy || !places_data(s.v, *it, *copy)) continue;
    done.push_back(gen);
    built = build_ext_file(s, n, *it, *copy, kWordJournal, true) || built;
  }
  return built;
}

}  // namespace

CarveAnswer ext_sniff_kind(const ByteSource& source, uint64_t offset, ByteSpan header, uint64_t max_size) {
  return probe_signature(source, offset, header, max_size);
}

FsReport scan_ext(FsCtx& ctx, uint64_t part_start) {
  FsReport report;
  const auto volume = ext_read_groups(ctx.source, part_start);
  if (!volume) return report;
  const ExtVolume& v = *volume;
  const uint64_t groups = v.groups.size();
  State s{ctx, v, {}, {}, {}, {}, {}, {}, {}, {}, nullptr, {}};

  // Block bitmaps.
  Bytes bits;
  for (uint64_t g = 0; g < groups; ++g) {
    if (ctx.stop()) break;
    const uint64_t first = v.group_first_block(g);
    const uint64_t count = v.group_blocks(g);
    if (v.groups[g].flags & kExtGroupBlockBitmapUninit) {
      s.use.add_free(first, count);
    } else {
      // A bitmap reaching past the source cannot be read whole: no buffer is
      // sized for it.
      const uint64_t len = (count + 7) / 8;
      const auto at = v.block_offset(v.groups[g].block_bitmap);
      if (at && *at < v.source->size() && len <= v.source->size() - *at) {
        bits.resize(len);
        if (ext_read_whole(*v.source, *at, bits)) bitmap_runs(bits, first, count, s.use);
      }
    }
    if (g % kBitmapProgressEvery == 0) ctx.report_progress(g, groups);
  }
  std::vector<Extent> free;
  free.reserve(s.use.free_runs().size());
  for (const auto& [start, count] : s.use.free_runs()) {
    const auto at = v.block_offset(start);
    const auto len = checked_mul(count, v.block_size);
    if (at && len && checked_add(*at, *len)) free.push_back({*at, *len, false});
  }
  report.free = normalize_extents(std::move(free));

  walk_tree(s);
  // Only copies of a living regular file are ever used; the rest of the
  // journal's inode records are not kept. The names of files whose folder
  // is gone are gathered from the journal in the same pass.
  const std::vector<uint64_t> journal_blocks = ext_journal_blocks(v);
  const std::vector<JournalTag> journal_tags = ext_journal_tags(v, journal_blocks, ctx.stop_requested);
  // A live file is never listed: the journal's names for it are not kept.
  // Folders' are (few), as an older folder of the same number may need one.
  // An older life of a live file's number is another file, which may need
  // its name.
  ExtJournalNames journal_names(v, journal_blocks, journal_tags, ctx.stop_requested, [&s](uint64_t n, uint32_t gen) {
    if (!s.live.contains(n) || s.live_dirs.contains(n)) return false;
    const auto now = s.live_generation.find(n);
    return now == s.live_generation.end() || now->second == gen;
  });
  const JournalCopies journal =
      ext_journal_copies(v, journal_blocks, journal_tags,
                         [](ByteSpan rec) { return usable_copy(rec).has_value(); }, journal_names.watch());
  s.journal_names = &journal_names;

  std::unordered_set<uint64_t> emitted;
  Bytes table;
  for (uint64_t g = 0; g < groups; ++g) {
    if (g % kTableStopEvery == kTableStopEvery - 1 && ctx.stop()) {
      emit_pending(s);
      return report;
    }
    const ExtGroup& grp = v.groups[g];
    if (grp.flags & kExtGroupInodeTableUninit) continue;
    // Inode numbers end at inodes_count: a damaged geometry (blocks per group
    // 0 makes thousands of groups) must not make the pass read tables that
    // can hold no valid inode.
    const uint64_t first_n = g * v.inodes_per_group + 1;
    if (first_n > v.inodes_count) break;
    const uint64_t records = std::min(v.inodes_per_group - std::min<uint64_t>(grp.never_used_inodes, v.inodes_per_group),
                                      v.inodes_count - first_n + 1);
    const auto table_at = v.block_offset(grp.inode_table);
    bool read_failed = !table_at;
    const uint64_t per_chunk = std::max<uint64_t>(1, kTableChunk / v.inode_size);
    for (uint64_t done = 0; !read_failed && done < records;) {
      const auto at = checked_add(*table_at, done * v.inode_size);
      if (!at || *at >= v.source->size()) {
        read_failed = done == 0;
        break;
      }
      const uint64_t want = std::min({per_chunk, records - done, (v.source->size() - *at) / v.inode_size + 1});
      // One buffer for every group: a table is a few MiB, allocated once.
      table.resize(want * v.inode_size);
      size_t read = 0;
      try {
        read = read_full(*v.source, *at, table);
      } catch (const CoreError&) {
        read_failed = done == 0;
        break;
      }
      const uint64_t got = read / v.inode_size;
      for (uint64_t i = 0; i < got; ++i) {
        const uint64_t n = g * v.inodes_per_group + done + i + 1;
        const ByteSpan rec = ByteSpan(table).subspan(i * v.inode_size, v.inode_size);
        if (s.live.contains(n)) {
          // A live file is never listed; the files its number held before are.
          if (const auto j = journal.find(n); j != journal.end() && n >= kExtFirstUserInode && !s.live_dirs.contains(n))
            build_older_lives(s, n, rec, j->second);
          continue;
        }
        const auto in = ext_decode_inode(rec);
        if (!in || n < kExtFirstUserInode || in->mode == 0 || !in->is_file() || (in->dtime == 0 && in->links != 0))
          continue;
        const ExtInode* chosen = &*in;
        ByteSpan chosen_rec = rec;
        const char* word = kWordInode;
        std::optional<ExtInode> copy;
        // Freeing a tiny file leaves its bytes in its record: the record is
        // the file as it last was, and no older copy is better.
        const bool whole_inline = (in->flags & kExtFlagInline) && places_data(v, rec, *in);
        if (const auto j = journal.find(n); !whole_inline && j != journal.end()) {
          for (auto it = j->second.rbegin(); it != j->second.rend(); ++it) {
            copy = usable_copy(*it);
            if (copy && places_data(v, *it, *copy)) {
              chosen = &*copy;
              chosen_rec = *it;
              word = kWordJournal;
              break;
            }
          }
        }
        if (build_ext_file(s, n, chosen_rec, *chosen, word)) emitted.insert(n);
        // The files the number held before the one just listed.
        if (const auto j = journal.find(n); j != journal.end()) build_older_lives(s, n, chosen_rec, j->second);
      }
      done += got;
      if (got < want) break;  // the source ended inside the table
    }
    if (!read_failed && g % kTableStopEvery == 0) ctx.report_progress(g, groups);
  }

  // Inodes the journal remembers but the tables no longer show as deleted
  // files (their records were reused or wiped).
  std::vector<uint64_t> rest;
  for (const auto& [n, copies] : journal) {
    if (n >= kExtFirstUserInode && !emitted.contains(n) && !s.live.contains(n)) rest.push_back(n);
  }
  std::sort(rest.begin(), rest.end());
  for (uint64_t n : rest) {
    const auto cur = ext_read_inode(v, n);
    if (cur && cur->mode != 0 && cur->links != 0 && cur->dtime == 0) continue;
    const auto& copies = journal.at(n);
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
      const auto copy = usable_copy(*it);
      if (copy && build_ext_file(s, n, *it, *copy, kWordJournal)) {
        build_older_lives(s, n, *it, copies);
        break;
      }
    }
  }
  emit_pending(s);
  return report;
}

std::optional<double> ext_dir_coherence(SourcePtr source, uint64_t part_start) {
  const auto volume = ext_read_groups(std::move(source), part_start);
  if (!volume) return std::nullopt;
  const ExtVolume& v = *volume;
  std::vector<uint64_t> stack{kExtRootInode};
  std::unordered_set<uint64_t> taken;
  uint64_t dirs = 0, self_ok = 0, examined = 0, valid = 0;
  std::vector<ExtDirEntry> entries;
  while (!stack.empty() && examined < limits::kMaxExtCoherenceEntries) {
    const uint64_t d = stack.back();
    stack.pop_back();
    if (!taken.insert(d).second) continue;
    const auto inode = ext_read_inode(v, d);
    if (!inode || !inode->is_dir()) continue;
    entries.clear();
    dir_blocks(v, ext_inode_runs(v, *inode, std::min(inode->size, limits::kMaxExtCoherenceDirBytes)), entries);
    for (const ExtDirEntry& e : entries) {
      if (e.live && e.name == "." && e.inode == d) {
        ++self_ok;
        break;
      }
    }
    ++dirs;
    for (const ExtDirEntry& e : entries) {
      if (!e.live || e.name == "." || e.name == "..") continue;
      ++examined;
      const auto rec = ext_read_inode_record(v, e.inode);
      if (rec) {
        const auto in = ext_decode_inode(*rec);
        if (in && in->mode != 0 && in->links != 0) {
          ++valid;
          if (in->is_dir()) stack.push_back(e.inode);
        }
      }
      if (examined >= limits::kMaxExtCoherenceEntries) break;
    }
  }
  if (examined == 0) return std::nullopt;
  return 1.0 + 5.0 * static_cast<double>(valid) / static_cast<double>(examined) +
         5.0 * static_cast<double>(self_ok) / static_cast<double>(dirs);
}

}  // namespace zelto
