#pragma once
// The directory walk of a FAT volume: every live directory and live file adds
// its clusters to the used areas; every deleted file becomes a found file with
// the clusters that most likely held it; deleted directories are read from
// the free clusters that follow their first one while those still look like
// the same directory, and only their plausible entries count. The deleted
// files are listed once the whole tree is walked, when it is known which of
// them were given clusters that another entry wrote later (see claims.hpp).

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/fat/claims.hpp"
#include "fs/fat/volume.hpp"
#include "fs/fs_ctx.hpp"

namespace zelto::fat {

class FatWalk {
 public:
  FatWalk(FsCtx& ctx, FatVolume& volume);

  // Examines the whole 32-byte entries of one directory's bytes. `path` is
  // the directory's folder path ("" for the root); `in_deleted` says it lies
  // in a deleted directory, so every entry in it is deleted too.
  void walk_dir(ByteSpan bytes, const std::string& path, bool in_deleted, unsigned depth);

  // The chain of a live directory from `start` with its clusters added to
  // the used areas. It stops before clusters another live directory already
  // covered, so no directory's entries are read twice.
  // `window`: when the directory was written (unknown for the root).
  ClusterRuns live_dir_chain(uint32_t start, WriteWindow window = {});

  // Lists the deleted files met, in the order met, each lowered where
  // another entry's data lies in its clusters. Call once, after the walk.
  void list_deleted();

  std::vector<Extent>& used() { return used_; }

 private:
  // A deleted file to list, kept small: there may be millions. Its
  // clusters are the claim of the same place in claims_.
  enum class Guess : uint8_t { Whole, Skipped, StartReused };
  struct Deleted {
    uint64_t name_at = 0;  // its name in names_
    uint32_t size = 0;
    uint32_t folder = 0;  // its folder's path in folders_
    uint16_t name_len = 0;
    uint16_t cdate = 0, ctime = 0, adate = 0, wdate = 0, wtime = 0;  // as the entry packs them
    Guess guess = Guess::Whole;
  };
  void deleted_file(ByteSpan entry, const std::string& name, const std::string& path, uint32_t start);
  bool plausible_short(ByteSpan entry) const;
  Bytes deleted_dir_bytes(uint32_t start, ClusterRuns& read);
  void add_used(const ClusterRuns& runs);

  FsCtx& ctx_;
  FatVolume& vol_;
  std::vector<Extent> used_;
  std::unordered_set<uint32_t> entered_;  // start clusters of the directories entered
  ClusterSet claimed_;                    // clusters already in the used areas
  ClusterSet dir_clusters_;               // clusters already read as a live directory
  uint64_t entries_ = 0;                  // short entries handled
  std::deque<Deleted> deleted_;           // files to list, in the order met
  std::string names_;                     // their names, one after the other
  std::vector<std::string> folders_;      // the paths of the folders holding them
  DeletedClaims claims_;                  // their clusters, in the same order
  std::vector<DeletedClaim> dir_claims_;  // clusters of deleted directories read
  std::vector<LiveClaim> live_;           // clusters of live files and directories
};

}  // namespace zelto::fat
