#include "fs/exfat/place.hpp"

#include <algorithm>

#include "fs/exfat/reader.hpp"
#include "fs/found.hpp"
#include "limits.hpp"
#include "types/found_files.hpp"

namespace zelto::exfat {
namespace {

uint64_t clusters_for(uint64_t length, uint64_t cs) { return length / cs + (length % cs != 0 ? 1 : 0); }

// The first `n` clusters of the runs.
ClusterRuns first_clusters(const ClusterRuns& runs, uint64_t n) {
  ClusterRuns out;
  for (const ClusterRun& r : runs) {
    if (n == 0) break;
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(r.count, n));
    out.push_back({r.first, k});
    n -= k;
  }
  return out;
}

// The runs up to the first cluster in use.
ClusterRuns until_in_use(const Volume& vol, const ClusterRuns& runs) {
  if (!vol.has_bitmap()) return runs;
  ClusterRuns out;
  for (const ClusterRun& r : runs) {
    const uint64_t free = vol.free_run(r.first, r.count);
    if (free != 0) out.push_back({r.first, static_cast<uint32_t>(free)});
    if (free < r.count) break;
  }
  return out;
}

// `first` and then the free clusters after it, in order (passing over those
// in use), until `needed` are gathered.
std::optional<ClusterRuns> gather_free(const Volume& vol, uint32_t first, uint64_t needed) {
  ClusterRuns runs{{first, 1}};
  uint64_t gathered = 1;
  uint64_t k = uint64_t{first} + 1;
  if (needed > 1 && vol.free_from(k) < needed - 1) return std::nullopt;  // the volume ends first
  while (gathered < needed) {
    const std::optional<uint64_t> next = vol.next_free(k);
    if (!next) return std::nullopt;
    const uint64_t len = vol.free_run(*next, needed - gathered);
    if (runs.back().first + uint64_t{runs.back().count} == *next) {
      runs.back().count += static_cast<uint32_t>(len);
    } else {
      if (runs.size() >= limits::kMaxExfatGuessRuns) return std::nullopt;
      runs.push_back({static_cast<uint32_t>(*next), static_cast<uint32_t>(len)});
    }
    gathered += len;
    k = *next + len;
  }
  return runs;
}

}  // namespace

fat::WriteWindow set_window(const EntrySet& set) {
  std::optional<int64_t> created = timestamp(set.created);
  if (created) *created = *created * 100 + (set.created_10ms < 200 ? set.created_10ms : 0);
  std::optional<int64_t> modified = timestamp(set.modified);
  if (modified) {
    const uint8_t cs = set.modified_10ms < 200 ? set.modified_10ms : 0;
    *modified = *modified * 100 + cs + (cs == 0 ? 199 : 99);
  }
  return fat::WriteWindow::of(created, modified);
}

std::optional<GoneFile> gone_file(Volume& vol, const EntrySet& set, const std::optional<std::string>& dir) {
  if (!set.has_stream || set.length == 0 || !vol.valid(set.first)) return std::nullopt;
  const uint64_t cs = vol.cluster_size();
  // Counted in 64 bits: a damaged length asks for more clusters than the
  // volume has, and such a file cannot be placed.
  const uint64_t needed = clusters_for(set.length, cs);
  if (needed > vol.cluster_count()) return std::nullopt;

  ClusterRuns runs;
  bool exact = true;
  if (set.no_chain) {
    runs = vol.contiguous(set.first, needed);
  } else {
    runs = vol.chain(set.first, needed);
    if (fat::cluster_total(runs) < needed) {
      // The chain is gone: the first cluster is the file's, the rest a guess.
      exact = false;
      if (vol.has_bitmap()) {
        std::optional<ClusterRuns> gathered = gather_free(vol, set.first, needed);
        if (!gathered) return std::nullopt;
        runs = std::move(*gathered);
      } else {
        runs = vol.contiguous(set.first, needed);
      }
    }
  }
  if (fat::cluster_total(runs) < needed) return std::nullopt;
  runs = first_clusters(runs, needed);

  FsEntry entry;
  entry.name = sanitize_name(set_name(set));
  entry.dir = dir;
  entry.size = set.length;
  entry.data = DataLoc{DataLoc::Extents{clip_extents(normalize_extents(vol.extents(runs)), set.length)}};
  entry.created = timestamp(set.created);
  entry.modified = timestamp(set.modified);
  entry.accessed = timestamp(set.accessed);
  entry.origin = Origin::Exfat;
  if (!vol.has_bitmap()) {
    // Whether the clusters were taken again cannot be told.
    entry.confidence = Confidence::Medium;
  } else if (exact ? vol.any_in_use(runs) : vol.in_use(set.first)) {
    entry.confidence = Confidence::Low;
    entry.note = kExfatReusedNote;
  } else if (!exact) {
    // Free clusters after the first, whether or not any in use were passed
    // over: the set says the file was not contiguous, so where its pieces
    // lay is presumed.
    entry.confidence = Confidence::Medium;
    entry.note = kFragmentedNote;
  } else {
    entry.confidence = Confidence::High;
  }
  return GoneFile{std::move(entry), std::move(runs), !exact};
}

ClusterRuns gone_dir_clusters(Volume& vol, const EntrySet& set) {
  if (!set.has_stream || !vol.valid(set.first) || vol.in_use(set.first)) return {};
  const uint64_t cs = vol.cluster_size();
  const uint64_t most = std::max<uint64_t>(1, clusters_for(limits::kMaxExfatDirBytes, cs));
  const uint64_t needed = std::clamp<uint64_t>(clusters_for(set.length, cs), 1, most);
  ClusterRuns runs;
  if (set.no_chain) {
    runs = vol.contiguous(set.first, needed);
  } else {
    runs = vol.chain(set.first, needed);
    if (fat::cluster_total(runs) < needed) runs = {{set.first, 1}};
  }
  return until_in_use(vol, runs);
}

}  // namespace zelto::exfat
