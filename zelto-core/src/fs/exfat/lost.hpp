#pragma once
// The search for the entry sets of deleted folders that the walk from the
// root does not reach: the clusters of a folder's directory past the ones
// known (its chain is cleared on deletion, so only its first cluster is
// certain), and folders whose own set is gone with them.
//
// Free clusters (by the allocation bitmap) that the walk did not read are
// examined for sets that hold together (set checksum and name hash, see
// sets.hpp). Such a cluster belongs to a folder only where that is proven:
//   - a set whose stream lies before the end of one directory cluster and
//     part of whose name lies past it is finished by the first entries of
//     exactly one free cluster (the name hash and the set checksum hold
//     only with them): that cluster is the same folder's next one. Where
//     several clusters begin with the very same entries (folders of files
//     with the same names), the set is whole and listed, but none of them
//     is joined;
//   - a folder set found this way names its first cluster: the sets there
//     are that folder's.
// With only a file entry before the end of a cluster, the checksum alone
// would join it, which one cluster in 65536 passes by chance: nothing is
// joined, and the stream and name entries the next cluster begins with
// still give the file (without its times).
// The rest are listed in a folder of their own per cluster,
// "[pasta perdida N]" (N: the cluster holding them), as the NTFS reader
// names a folder whose record is gone; the clusters proven to follow one
// share its name.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/exfat/sets.hpp"
#include "fs/exfat/volume.hpp"
#include "fs/fs_ctx.hpp"

namespace zelto::exfat {

// A set the walk could not finish: the known clusters of its folder end
// inside it.
struct OpenSet {
  Bytes entries;       // from its file entry to where the known bytes end
  std::string folder;  // its folder's path; empty for the root
};

// What the walk leaves to the search.
struct WalkTrace {
  std::unordered_set<uint32_t> read;     // clusters read as directories
  std::unordered_set<uint32_t> entered;  // first clusters of the folders walked
  std::vector<OpenSet> open;
};

// Takes one gone file: its set and its folder (absent: the root). The set's
// name may be incomplete (an open set no cluster finishes).
using LostFileSink = std::function<void(const EntrySet& set, const std::optional<std::string>& folder)>;

// The name of the folder the sets of `cluster` are listed in when their
// folder is unknown.
std::string lost_folder(uint32_t cluster);

inline constexpr const char* kExfatLostSearchCutWarning =
    "exFAT: a busca por pastas apagadas parou no limite de clusters livres examinados; arquivos de pastas "
    "apagadas podem faltar.";

// Finishes the walk's open sets and lists the sets of lost folders, each
// file once, through `sink`. Without a bitmap (nothing is known to be free)
// or without an up-case table (the name hash cannot be checked, so no
// cluster is joined to another) it does less: open sets are then handed on
// as they are. Bounded by limits::kMaxExfatLostProbeClusters free clusters
// examined and limits::kMaxExfatLostDirClusters directory clusters kept
// (each adds kExfatLostSearchCutWarning to `warnings` when reached) and
// limits::kMaxExfatLinkTests tests of a set against a cluster. Polls the
// stop check between pieces of work and ends early when asked.
void find_lost(FsCtx& ctx, Volume& vol, const Upcase* upcase, const WalkTrace& trace, const LostFileSink& sink,
               std::vector<std::string>& warnings);

}  // namespace zelto::exfat
