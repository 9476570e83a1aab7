#pragma once
// Where the clusters of a gone file or folder lie (one deleted, or inside a
// deleted folder), and how far that can be trusted.
//
// A set whose clusters were contiguous (NoFatChain) still says exactly where
// they lie, and so does a table chain still long enough. A fragmented file's
// chain is cleared on deletion by some writers (exfat-fuse among them):
// then only its first cluster is known, and the rest is taken from the
// clusters the bitmap marks free after it, passing over those in use, as a
// guess. A folder's unknown clusters are never guessed: its first cluster
// (and what is certain after it) is read, and the sets of the rest are
// found among the free clusters by the search for lost folders.

#include <optional>
#include <string>

#include "fs/exfat/sets.hpp"
#include "fs/fat/claims.hpp"
#include "fs/exfat/volume.hpp"
#include "fs/fs_ctx.hpp"

namespace zelto::exfat {

inline constexpr const char* kFragmentedNote = fat::kClusterOrderPresumedNote;

// A gone file placed: the entry to list, and the clusters it was given.
struct GoneFile {
  FsEntry entry;
  ClusterRuns runs;
  bool presumed = false;  // the clusters after the first are a guess
};

// The file of a gone set in folder `dir` (absent: the root), with its
// clusters, times, confidence and note; no value when it cannot be placed:
// no stream, a length of 0, a first cluster out of range, more clusters
// than the volume has, or (for a guess) free clusters running out before the
// volume ends or lying in more pieces than limits::kMaxExfatGuessRuns.
std::optional<GoneFile> gone_file(Volume& vol, const EntrySet& set, const std::optional<std::string>& dir);

// When a set's clusters were written: from its creation to its last write
// (the hundredths past the even second taken where given; a writer that
// leaves them 0 may have written up to 1.99 s later).
fat::WriteWindow set_window(const EntrySet& set);

// The clusters of a gone folder that are its own for certain: the
// contiguous run of a NoFatChain set, or a chain still as long as its
// length, or else its first cluster alone; each cut before the first cluster
// the bitmap marks in use again. Empty when its first cluster is out of
// range or in use again (it holds another file or folder now).
ClusterRuns gone_dir_clusters(Volume& vol, const EntrySet& set);

}  // namespace zelto::exfat
