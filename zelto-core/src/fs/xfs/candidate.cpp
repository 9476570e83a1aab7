#include "fs/xfs/candidate.hpp"

#include <algorithm>
#include <span>

#include "fs/xfs/reader.hpp"
#include "limits.hpp"
#include "signatures/probe.hpp"
#include "source/read_ahead.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

// File heads are read ahead in windows of this size: a window serves the
// heads of the small files lying in it.
constexpr size_t kHeadWindow = 64 << 10;

// The records a freed inode's literal area still holds that make a file
// (the extent count is cleared when the inode is freed: every record that
// fits is looked at).
std::vector<XfsExtent> old_records(const XfsVolume& v, ByteSpan inode, uint64_t at_most = UINT64_MAX) {
  std::vector<XfsExtent> records;
  const uint64_t lit = xfs_inode::literal_start(inode);
  if (inode.size() <= lit) return records;
  const uint64_t n = std::min((inode.size() - lit) / 16, at_most);
  for (uint64_t i = 0; i < n; ++i) {
    const XfsExtent e = xfs_decode_extent(inode.subspan(lit + 16 * i, 16));
    if (e.count == 0) break;
    records.push_back(e);
  }
  return xfs_plausible_records(v, records, false);
}

// A freed inode that once held something: freeing sets its change time,
// while inodes of a chunk that were never used keep all their times zero.
bool once_used(ByteSpan inode) {
  const ByteSpan times = inode.subspan(32, 24);
  return std::any_of(times.begin(), times.end(), [](uint8_t b) { return b != 0; });
}

bool is_dir_block(ByteSpan head) {
  const auto magic = try_be32(head, 0);
  // Single-block and data blocks of directories, formats 4 and 5.
  return magic && (*magic == 0x58443242 || *magic == 0x58443244 || *magic == 0x58444233 || *magic == 0x58444433);
}

// Every block the file stored data in is free. (What an unwritten extent's
// blocks hold now is not the file's: it reads zeros there.)
bool all_free(const XfsScanState& s, const std::vector<XfsExtent>& extents) {
  for (const XfsExtent& e : extents) {
    if (e.unwritten) continue;
    const uint64_t key = xfs_ag_key(s.v.fsb_agno(e.start), s.v.fsb_agbno(e.start));
    const auto it = std::partition_point(s.free_runs.begin(), s.free_runs.end(),
                                         [key](const XfsFreeRun& r) { return r.key + r.count <= key; });
    if (it == s.free_runs.end() || it->key > key || key + e.count > it->key + it->count) return false;
  }
  return true;
}

const XfsLogInode* log_copy(const XfsScanState& s, uint64_t ino) {
  const auto it = s.log.copies.find(ino);
  return it == s.log.copies.end() ? nullptr : &it->second;
}

// Sizes a candidate (the recorded size, else the header probe's) and keeps
// its first bytes as the head new_found checks; a directory block there
// makes it a directory.
void size_candidate(const XfsVolume& v, XfsCandidate& c, Bytes& header) {
  const Extent first = *c.map.first_data();
  const bool read = xfs_read_whole(*v.source, first.offset, header, std::min<uint64_t>(kProbeHeaderBytes, first.len));
  if (read && is_dir_block(header)) {
    c.is_dir = true;
    return;
  }
  uint64_t length = c.map.end;
  if (c.known_size != 0) {
    length = c.known_size;
  } else {
    // The probe reads on from the first block: only as far as the file's
    // data lies there in one piece.
    const CarveAnswer hit =
        read && c.map.head_span > 0 ? probe_signature(*v.source, first.offset, header, c.map.head_span) : std::nullopt;
    if (hit && hit->size >= 1 && hit->size <= c.map.head_span) {
      length = hit->size;
    } else {
      *c.entry.note += kXfsLostSizeSuffix;
      c.entry.confidence = c.still_free ? Confidence::Medium : Confidence::Low;
    }
  }
  if (length > c.unconfirmed_from) {
    *c.entry.note += kXfsHoleTailSuffix;
    c.entry.confidence = Confidence::Low;
  }
  if (c.deleting) {
    *c.entry.note += kXfsDeletingCopySuffix;
    c.entry.confidence = Confidence::Low;
  }
  if (c.stale) {
    *c.entry.note += kXfsOlderCopySuffix;
    c.entry.confidence = Confidence::Low;
  }
  c.entry.size = length;
  std::vector<Extent> runs = xfs_runs_for_size(c.map, length);
  // The head new_found checks is the start of the first stored run kept.
  const auto kept = std::find_if(runs.begin(), runs.end(), [](const Extent& e) { return !e.sparse; });
  c.head.size = kept == runs.end() || kept->offset != first.offset
                    ? 0
                    : std::min<uint64_t>({header.size(), c.head.bytes.size(), kept->len});
  std::copy_n(header.begin(), c.head.size, c.head.bytes.begin());
  c.entry.data.v = DataLoc::Extents{std::move(runs)};
}

}  // namespace

bool xfs_read_whole(const ByteSource& src, uint64_t at, Bytes& buf, uint64_t len) {
  try {
    buf = read_range(src, at, len);
    return true;
  } catch (const CoreError&) {
    buf.clear();
    return false;
  }
}


bool xfs_freed_shortform_inode(const XfsVolume& v, ByteSpan inode, bool freed_chunk) {
  // A directory of a freed chunk may still say so; any other freed one was
  // set to an extent list with no extents when freed.
  const bool dir_as_written =
      freed_chunk && xfs_inode::is_dir(inode) && xfs_inode::format(inode) == xfs_inode::kFormatLocal;
  if (!dir_as_written && (xfs_inode::mode(inode) != 0 || xfs_inode::format(inode) != xfs_inode::kFormatExtents))
    return false;
  XfsDeletedNames names;
  std::vector<XfsChild> children;
  XfsDirParse p{v.ftype, 0, names, children, true};
  return xfs_freed_shortform(inode, xfs_inode::literal_start(inode), p);
}

// A file another deleted file wrote over after it: its blocks no longer
// hold all its bytes. (Known once the claims of every candidate are settled;
// before that, nothing changes.)
void xfs_settle(const XfsScanState& s, XfsCandidate& c) {
  if (!c.still_free || !s.claims.overwritten(c.ino)) return;
  c.still_free = false;
  c.entry.note = kXfsReusedNote;
  c.entry.confidence = Confidence::Low;
}

// The file a freed inode still describes: its own extent records, or the
// logged copy of the living file when the inode holds none or the copy lists
// the same file otherwise (the log is written before the inode, so its
// copy is the newer). `inode` is empty for an inode known only from the log.
// Directories are made candidates too (marked), never files.
std::optional<XfsCandidate> xfs_consider(const XfsScanState& s, const XfsVolume& v, uint64_t ino, ByteSpan inode,
                                         bool freed_chunk, uint64_t& lost) {
  const XfsLogInode* copy = log_copy(s, ino);
  std::vector<XfsExtent> own;
  size_t own_count = 0;
  bool looks_live = false;
  if (!inode.empty()) {
    looks_live = xfs_inode::mode(inode) != 0 && xfs_inode::links(inode) != 0;
    if (looks_live && !freed_chunk) return std::nullopt;
    // What a live folder lists is no deleted file, whatever the chunk seems.
    if (freed_chunk && s.live.contains(ino)) return std::nullopt;
    if (xfs_inode::format(inode) != xfs_inode::kFormatExtents) return std::nullopt;
    // An inode of a freed chunk that still looks live keeps its true extent
    // count; a freed one's is 0 and every record is looked at.
    own = old_records(v, inode, looks_live ? xfs_inode::extent_count(inode) : UINT64_MAX);
    own_count = own.size();
    const uint16_t type = xfs_inode::mode(inode) & xfs_inode::kTypeMask;
    if (looks_live && type != 0x8000 && type != xfs_inode::kTypeDir) return std::nullopt;
  }
  const uint16_t copy_type = copy ? copy->mode & xfs_inode::kTypeMask : 0;
  const bool copy_usable = copy && (copy_type == 0x8000 || copy_type == xfs_inode::kTypeDir);
  // The copy's list: logged whole, or in the blocks of the tree whose root
  // was logged.
  std::vector<XfsExtent> tree;
  std::span<const XfsExtent> copy_list;
  if (copy_usable && !copy->btree_root.empty()) {
    tree = xfs_logged_tree_extents(v, s.log, ino, *copy);
    copy_list = tree;
  } else if (copy_usable) {
    copy_list = copy->extents;
  }
  std::span<const XfsExtent> logged = copy_list.first(xfs_plausible_count(v, copy_list, true));
  // A copy logged before the inode's own last modification shows the file
  // as it was then: an older copy never stands for the newer state.
  const uint64_t own_order = inode.empty() ? 0 : xfs_inode::modified_order(inode);
  const bool copy_older = copy_usable && own_order != 0 && copy->modified_order != 0 && copy->modified_order < own_order;
  // The inode and the copy describe one file when its data starts at the
  // same block in both.
  const bool same = !own.empty() && !logged.empty() && own.front().start == logged.front().start;
  std::vector<XfsExtent> records;
  bool from_log = false;
  bool confirmed = false;  // a logged copy gives this list whole
  if (!own.empty() && !(same && copy->lived() && !copy_older && !std::ranges::equal(logged, own))) {
    records = std::move(own);
    confirmed = same && std::ranges::equal(logged, records);
  } else if (!logged.empty()) {
    records.assign(logged.begin(), logged.end());
    from_log = true;
    confirmed = true;
  }
  if (records.empty()) {
    if (!inode.empty() && once_used(inode) && !s.log.logged.contains(ino)) ++lost;
    return std::nullopt;
  }
  XfsCandidate c;
  c.ino = ino;
  c.is_dir = (copy_usable && copy_type == xfs_inode::kTypeDir && (from_log || same)) ||
             (!inode.empty() && xfs_inode::is_dir(inode));
  c.still_free = all_free(s, records);
  c.map = xfs_file_map(v, records);
  // Only preallocated or never placed: nothing of the file reached the disk.
  if (c.map.first_data() == nullptr) return std::nullopt;
  if (!confirmed) c.unconfirmed_from = c.map.before_hole;
  c.deleting = from_log && !copy->lived();
  c.stale = from_log && copy_older;
  // An inode of a freed chunk as it was written, and a logged copy of the
  // living file that lists the same blocks, know the file's exact size.
  if (!inode.empty() && looks_live && !c.is_dir) {
    const auto size = try_be64(inode, 56);
    if (size && *size >= 1 && *size <= limits::kMaxXfsFileBytes) c.known_size = *size;
  }
  if (c.known_size == 0 && copy_usable && copy->lived() && (from_log || (same && !copy_older)) &&
      copy->size <= limits::kMaxXfsFileBytes)
    c.known_size = copy->size;
  // A size past the last record is a hole at the file's end only when every
  // record of the list was believed; else it would read zeros where the
  // records that failed the checks placed data.
  const bool whole = from_log || confirmed ? logged.size() == copy_list.size()
                                           : looks_live && own_count == xfs_inode::extent_count(inode);
  if (c.known_size > c.map.end && !whole) c.known_size = 0;

  FsEntry& entry = c.entry;
  // The times of the newer of the two: the inode's own when the copy is older.
  if (from_log && !(copy_older && !inode.empty())) {
    entry.accessed = copy->accessed;
    entry.modified = copy->modified;
    entry.created = copy->created;
    c.modified = copy->modified_order;
  } else {
    entry.accessed = xfs_inode::accessed(inode);
    entry.modified = xfs_inode::modified(inode);
    entry.created = xfs_inode::created(inode);
    c.modified = xfs_inode::modified_order(inode);
  }
  if (const auto d = s.deleted.find(static_cast<uint32_t>(ino)); d != s.deleted.end()) {
    entry.name = d->second.name;
    const auto f = s.folders.find(d->second.dir);
    entry.dir = f != s.folders.end() ? s.paths[f->second] : std::string();
  } else {
    entry.name = "inode_" + std::to_string(ino);
  }
  if (from_log) entry.note = c.still_free ? kXfsLogNote : kXfsReusedNote;
  else entry.note = c.still_free ? kXfsFreeNote : kXfsReusedNote;
  entry.confidence = c.still_free ? Confidence::High : Confidence::Low;
  entry.origin = Origin::Xfs;
  xfs_settle(s, c);
  return c;
}

uint64_t xfs_data_start(const XfsCandidate& c) { return c.map.first_data()->offset; }


void xfs_size_in_disk_order(const XfsScanState& s, std::vector<XfsCandidate*>& order, bool heads_only) {
  std::stable_sort(order.begin(), order.end(), [](const XfsCandidate* a, const XfsCandidate* b) {
    return xfs_data_start(*a) < xfs_data_start(*b);
  });
  // Non-owning: the read-ahead view lives on this stack frame, the source it
  // reads is kept alive by the state's volume.
  const ReadAheadSource heads_src(*s.v.source, kHeadWindow);
  XfsVolume v = s.v;
  v.source = SourcePtr(SourcePtr(), &heads_src);
  Bytes header;
  for (XfsCandidate* c : order) {
    if (!heads_only) {
      size_candidate(v, *c, header);
    } else if (!c->is_dir && xfs_read_whole(*v.source, xfs_data_start(*c), header, 4)) {
      c->is_dir = is_dir_block(header);
    }
  }
}


}  // namespace zelto
