#include "fs/fat/walk.hpp"

#include <string_view>

#include "fs/fat/names.hpp"
#include "fs/found.hpp"
#include "limits.hpp"
#include "types/found_files.hpp"

namespace zelto::fat {
namespace {

constexpr uint8_t kEndOfDir = 0x00;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrDir = 0x10;
constexpr uint8_t kLongNameMask = 0x3F;
constexpr uint8_t kLongName = 0x0F;
constexpr uint64_t kProgressEvery = 512;
// Deleted files listed (their heads read) at once.
constexpr size_t kListBatch = 1024;

// The bytes a short name may hold besides letters and digits (and, for
// the code page's own letters, anything from 0x80 on).
constexpr std::string_view kShortNameMarks = " !#$%&'()-@^_`{}~";

bool short_name_byte(uint8_t c) {
  return c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kShortNameMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// "." with the directory bit: the first entry of a directory's first cluster.
bool dot_entry(ByteSpan e) {
  if (e.size() < 32 || e[0] != '.' || (e[11] & kAttrDir) == 0) return false;
  for (size_t i = 1; i < 11; ++i)
    if (e[i] != ' ') return false;
  return true;
}

// A long-name piece as writers make it: the attribute exactly 0x0F, the type
// byte and the cluster field 0.
bool plausible_piece(ByteSpan e) { return e[11] == kLongName && e[12] == 0 && le16(e, 26) == 0; }

constexpr const char* kReusedNote = "cluster inicial já reutilizado por outro arquivo";
constexpr const char* kFragmentedNote = kClusterOrderPresumedNote;

// When an entry's clusters were written: from its creation (with the
// hundredths byte) to its last write, which the table keeps to the even
// second below, so it may lie up to 1.99 s later.
WriteWindow entry_window(ByteSpan e) {
  std::optional<int64_t> created = fat_time(le16(e, 16), le16(e, 14));
  if (created) *created = *created * 100 + (e[13] < 200 ? e[13] : 0);
  std::optional<int64_t> modified = fat_time(le16(e, 24), le16(e, 22));
  if (modified) *modified = *modified * 100 + 199;
  return WriteWindow::of(created, modified);
}

// A directory grows after it is made, so only its creation time is known.
WriteWindow dir_window(ByteSpan e) {
  WriteWindow w = entry_window(e);
  w.last = WriteWindow::kLatest;
  return w;
}

}  // namespace

FatWalk::FatWalk(FsCtx& ctx, FatVolume& volume)
    : ctx_(ctx), vol_(volume), claimed_(volume.tracked_limit()), dir_clusters_(volume.tracked_limit()) {}

void FatWalk::add_used(const ClusterRuns& runs) {
  const std::vector<Extent> ex = vol_.extents(runs);
  used_.insert(used_.end(), ex.begin(), ex.end());
}

ClusterRuns FatWalk::live_dir_chain(uint32_t start, WriteWindow window) {
  ClusterRuns runs = vol_.chain(start, dir_clusters_, &claimed_);
  add_used(runs);
  live_.push_back({runs, window});
  return runs;
}

// Inside a deleted directory every entry is a guess: its clusters may hold a
// deleted file's data by now. An entry counts only when it could have been
// written by a FAT driver: a legal 8.3 name (the first byte may be the
// deletion mark 0xE5 or its stand-in 0x05, but not a space), no attribute
// bit above 0x3F, a start cluster in range or 0 and a size the volume can hold.
bool FatWalk::plausible_short(ByteSpan e) const {
  if (e[0] == ' ' || !(short_name_byte(e[0]) || e[0] == 0x05)) return false;
  for (size_t i = 1; i < 11; ++i)
    if (!short_name_byte(e[i])) return false;
  if ((e[11] & ~kLongNameMask) != 0) return false;
  const uint32_t high = vol_.width() == Width::Fat32 ? uint32_t{le16(e, 20)} << 16 : 0;
  const uint32_t start = high | le16(e, 26);
  if (start != 0 && !vol_.valid(start)) return false;
  const uint64_t volume_bytes = vol_.system_len() + vol_.cluster_count() * vol_.cluster_size();
  return le32(e, 28) <= volume_bytes;
}

// The bytes of a deleted directory. Its chain is gone, so its first cluster
// and the free ones right after it are read, until one that cannot belong to
// it: the first cluster of another directory (its first entry is ".") or a
// cluster without any entry a FAT driver could have written (a deleted
// file's data). Unreadable clusters are left out.
Bytes FatWalk::deleted_dir_bytes(uint32_t start, ClusterRuns& read) {
  const FreeMap& free = vol_.free_map();
  const uint64_t cs = vol_.cluster_size();
  Bytes out;
  for (uint64_t k = start, n = 0; n < limits::kMaxFatDeletedDirClusters && k < vol_.cluster_count() + 2; ++k, ++n) {
    if (k != start && !free.is_free(k)) break;
    const Bytes c = vol_.read_clusters({{static_cast<uint32_t>(k), 1}}, cs);
    if (c.empty()) continue;
    if (k != start && dot_entry(c)) break;
    bool plausible = false, ended = false;
    for (size_t off = 0; off + 32 <= c.size(); off += 32) {
      const ByteSpan e = ByteSpan(c).subspan(off, 32);
      if (e[0] == kEndOfDir) {
        ended = true;
        break;
      }
      const bool piece = (e[11] & kLongNameMask) == kLongName;
      if (piece ? plausible_piece(e) : plausible_short(e)) plausible = true;
    }
    if (!plausible) break;
    out.insert(out.end(), c.begin(), c.end());
    append_cluster(read, static_cast<uint32_t>(k));
    if (ended) break;  // the directory ends in this cluster
  }
  return out;
}

void FatWalk::walk_dir(ByteSpan bytes, const std::string& path, bool in_deleted, unsigned depth) {
  if (depth > limits::kMaxFatDepth) return;
  if (ctx_.stop()) return;
  std::vector<NamePiece> pending;
  for (size_t off = 0; off + 32 <= bytes.size(); off += 32) {
    const ByteSpan e = bytes.subspan(off, 32);
    const uint8_t first = e[0];
    const uint8_t attr = e[11];
    if (first == kEndOfDir) return;  // nothing after it is examined, deleted or not
    if ((attr & kLongNameMask) == kLongName) {
      // Inside a deleted directory a piece no writer would make is data: it
      // names nothing, and breaks the pieces before it.
      if (in_deleted && !plausible_piece(e)) pending.clear();
      else pending.push_back(name_piece(e));
      continue;
    }
    const std::vector<NamePiece> pieces = std::move(pending);
    pending.clear();
    if (first == '.' || (attr & kAttrLabel) != 0) continue;

    if (++entries_ % kProgressEvery == 0) ctx_.report_progress(entries_, 0);
    if (in_deleted && !plausible_short(e)) continue;  // never emitted, never entered

    const uint32_t high = vol_.width() == Width::Fat32 ? uint32_t{le16(e, 20)} << 16 : 0;
    const uint32_t start = high | le16(e, 26);
    const bool deleted = in_deleted || first == kDeleted;
    const bool is_dir = (attr & kAttrDir) != 0;
    if (!is_dir && !deleted) {
      // A live file: its whole chain is in use, whatever its size says.
      if (start >= 2 && le32(e, 28) != 0 && vol_.valid(start)) {
        ClusterRuns runs = vol_.chain(start, claimed_);
        add_used(runs);
        live_.push_back({std::move(runs), entry_window(e)});
      }
      continue;
    }

    // The pieces count even for a deleted entry whose first byte (and so its
    // own checksum) was overwritten: the pieces agree among themselves.
    std::optional<std::string> name = long_name(pieces);
    if (!name) name = short_name(e);
    if (!is_dir) {
      deleted_file(e, *name, path, start);
      continue;
    }

    if (!vol_.valid(start) || entered_.contains(start)) continue;
    const std::string child = path.empty() ? *name : path + "/" + *name;
    if (!deleted) {
      entered_.insert(start);
      const Bytes sub = vol_.read_clusters(live_dir_chain(start, dir_window(e)), limits::kMaxFatDirBytes);
      walk_dir(sub, child, false, depth + 1);
      continue;
    }
    // A deleted directory. A first cluster that is in use again holds
    // another file or directory now; reading it as this one would list that
    // one's live files as deleted (and keep a live directory from being
    // entered later), so it is left alone.
    if (!vol_.free_map().is_free(start)) continue;
    entered_.insert(start);
    ClusterRuns read;
    const Bytes sub = deleted_dir_bytes(start, read);
    // Clusters that still read as a directory hold no file's data now.
    if (!read.empty()) dir_claims_.push_back({std::move(read), start, false, WriteWindow::current(), false});
    walk_dir(sub, child, true, depth + 1);
  }
}

void FatWalk::deleted_file(ByteSpan e, const std::string& name, const std::string& path, uint32_t start) {
  const uint64_t size = le32(e, 28);
  if (size == 0 || !vol_.valid(start)) return;
  const uint64_t cs = vol_.cluster_size();
  const uint64_t need = (size + cs - 1) / cs;
  if (need > vol_.cluster_count()) return;

  const FreeMap& free = vol_.free_map();
  bool reused;
  if (start < vol_.tracked_limit()) {
    reused = !free.is_free(start);
  } else {
    const std::optional<uint32_t> v = vol_.entry(start);
    reused = !v || *v != 0;
  }

  // The first cluster is always the file's; the rest are the free clusters
  // that follow it, in order, passing over any in use (or unreadable).
  ClusterRuns runs{{start, 1}};
  uint64_t gathered = 1;
  bool skipped = false;
  uint64_t k = uint64_t{start} + 1;
  if (need > 1 && free.free_from(k) < need - 1) return;  // the volume ends first
  while (gathered < need) {
    const std::optional<uint64_t> next = free.next_free(k);
    if (!next) return;
    if (*next != k) skipped = true;
    const uint64_t len = free.free_run(*next, need - gathered);
    if (runs.back().first + uint64_t{runs.back().count} == *next) {
      runs.back().count += static_cast<uint32_t>(len);
    } else {
      runs.push_back({static_cast<uint32_t>(*next), static_cast<uint32_t>(len)});
    }
    gathered += len;
    k = *next + len;
  }

  // Names of deleted entries are at most 255 UTF-16 units, 765 bytes.
  if (name.size() > UINT16_MAX) return;
  Deleted d;
  d.size = static_cast<uint32_t>(size);
  d.cdate = le16(e, 16), d.ctime = le16(e, 14), d.adate = le16(e, 18), d.wdate = le16(e, 24), d.wtime = le16(e, 22);
  d.name_at = names_.size();
  d.name_len = static_cast<uint16_t>(name.size());
  names_ += name;
  // Files of one folder are met together: its path is kept once.
  if (folders_.empty() || folders_.back() != path) folders_.push_back(path);
  d.folder = static_cast<uint32_t>(folders_.size() - 1);
  d.guess = reused ? Guess::StartReused : skipped ? Guess::Skipped : Guess::Whole;
  // Every cluster after the first is presumed: the table kept no chain.
  claims_.push_back({std::move(runs), start, true, entry_window(e), true, !reused});
  deleted_.push_back(d);
}

void FatWalk::list_deleted() {
  for (const DeletedClaim& c : dir_claims_) claims_.push_back(c);
  dir_claims_.clear();
  const std::vector<ClaimVerdict> verdicts = settle_claims(claims_, live_);
  live_.clear();
  ClusterRuns runs;
  // In batches, whose first bytes are read in disk order with few requests.
  std::vector<FsEntry> batch;
  batch.reserve(kListBatch);
  const auto flush = [&] {
    std::vector<const DataLoc*> data(batch.size());
    for (size_t k = 0; k < batch.size(); ++k) data[k] = &batch[k].data;
    std::vector<FoundHead> heads(batch.size());
    read_found_heads(ctx_, data, heads);
    for (size_t k = 0; k < batch.size(); ++k) ctx_.emit_found(new_found(ctx_, std::move(batch[k]), heads[k]));
    batch.clear();
  };
  size_t i = 0;
  for (const Deleted& d : deleted_) {
    const uint64_t size = d.size;
    FsEntry& entry = batch.emplace_back();
    entry.name = sanitize_name(std::string_view(names_).substr(d.name_at, d.name_len));
    if (!folders_[d.folder].empty()) entry.dir = folders_[d.folder];
    entry.size = size;
    claims_.runs_into(i, runs);
    entry.data = DataLoc{DataLoc::Extents{clip_extents(vol_.extents(runs), size)}};
    entry.modified = fat_time(d.wdate, d.wtime);
    entry.created = fat_time(d.cdate, d.ctime);
    entry.accessed = fat_time(d.adate, 0);
    entry.origin = Origin::Fat;
    switch (d.guess) {
      case Guess::StartReused:
        // A first cluster in use again already says the most.
        entry.confidence = Confidence::Low;
        entry.note = kReusedNote;
        break;
      case Guess::Skipped:
        entry.confidence = Confidence::Medium;
        entry.note = kFragmentedNote;
        break;
      case Guess::Whole: entry.confidence = Confidence::High; break;
    }
    if (const char* note = verdict_note(verdicts[i++]); note && entry.confidence != Confidence::Low) {
      entry.confidence = Confidence::Low;
      entry.note = note;
    }
    if (batch.size() == kListBatch) flush();
  }
  flush();
  deleted_.clear();
  claims_.clear();
  names_.clear();
  folders_.clear();
}

}  // namespace zelto::fat
