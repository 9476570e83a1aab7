#include "fs/fat/walk.hpp"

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

constexpr const char* kReusedNote = "cluster inicial já reutilizado por outro arquivo";
constexpr const char* kFragmentedNote = "arquivo possivelmente fragmentado: ordem dos clusters presumida";

}  // namespace

FatWalk::FatWalk(FsCtx& ctx, FatVolume& volume)
    : ctx_(ctx), vol_(volume), claimed_(volume.tracked_limit()), dir_clusters_(volume.tracked_limit()) {}

void FatWalk::add_used(const ClusterRuns& runs) {
  const std::vector<Extent> ex = vol_.extents(runs);
  used_.insert(used_.end(), ex.begin(), ex.end());
}

ClusterRuns FatWalk::live_dir_chain(uint32_t start) {
  ClusterRuns runs = vol_.chain(start, dir_clusters_, &claimed_);
  add_used(runs);
  return runs;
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
      pending.push_back(name_piece(e));
      continue;
    }
    const std::vector<NamePiece> pieces = std::move(pending);
    pending.clear();
    if (first == '.' || (attr & kAttrLabel) != 0) continue;

    if (++entries_ % kProgressEvery == 0) ctx_.report_progress(entries_, 0);

    const uint32_t high = vol_.width() == Width::Fat32 ? uint32_t{le16(e, 20)} << 16 : 0;
    const uint32_t start = high | le16(e, 26);
    const bool deleted = in_deleted || first == kDeleted;
    const bool is_dir = (attr & kAttrDir) != 0;
    if (!is_dir && !deleted) {
      // A live file: its whole chain is in use, whatever its size says.
      if (start >= 2 && le32(e, 28) != 0 && vol_.valid(start)) add_used(vol_.chain(start, claimed_));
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
      const Bytes sub = vol_.read_clusters(live_dir_chain(start), limits::kMaxFatDirBytes);
      walk_dir(sub, child, false, depth + 1);
      continue;
    }
    // A deleted directory: its chain is gone, so its first cluster and the
    // free ones right after it are read. A first cluster that is in use again
    // holds another file or directory now; reading it as this one would list
    // that one's live files as deleted (and keep a live directory from being
    // entered later), so it is left alone.
    const FreeMap& free = vol_.free_map();
    if (!free.is_free(start)) continue;
    entered_.insert(start);
    ClusterRuns guess{{start, 1}};
    for (uint64_t k = uint64_t{start} + 1;
         k < vol_.cluster_count() + 2 && free.is_free(k) && guess[0].count < limits::kMaxFatDeletedDirClusters; ++k) {
      ++guess[0].count;
    }
    const Bytes sub = vol_.read_clusters(guess, limits::kMaxFatDeletedDirClusters * vol_.cluster_size());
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

  FsEntry entry;
  entry.name = sanitize_name(name);
  if (!path.empty()) entry.dir = path;
  entry.size = size;
  entry.data = DataLoc{DataLoc::Extents{clip_extents(vol_.extents(runs), size)}};
  entry.modified = fat_time(le16(e, 24), le16(e, 22));
  entry.created = fat_time(le16(e, 16), le16(e, 14));
  entry.accessed = fat_time(le16(e, 18), 0);
  entry.origin = Origin::Fat;
  if (reused) {
    entry.confidence = Confidence::Low;
    entry.note = kReusedNote;
  } else if (skipped) {
    entry.confidence = Confidence::Medium;
    entry.note = kFragmentedNote;
  } else {
    entry.confidence = Confidence::High;
  }
  ctx_.emit_found(new_found(ctx_, std::move(entry)));
}

}  // namespace zelto::fat
