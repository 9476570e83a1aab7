#pragma once
// Which deleted file may keep the clusters it is given, when others were
// given the same ones. FAT keeps no chain for a deleted file and exFAT often
// none, so a deleted file's clusters past its first are presumed: the free
// ones that follow. A later file may since have been written into them and
// deleted in turn, and then both are listed over the same clusters, which
// hold the later one's bytes. The entries' own times tell which one wrote
// last; where they cannot (times equal or overlapping, or missing), either
// may be wrong.
//
// The rules, for each deleted file X:
//   - X's clusters meet another deleted entry's: X keeps them only when it
//     was written after the other's last write (created after it was last
//     modified). When the other is the later one, X's clusters were reused;
//     when neither is, either may be wrong.
//   - Clusters in use that X's guess passes over belong to a live file or
//     folder made after X's last write: that one took X's clusters. One made
//     before, or at a time that cannot be told apart, is what X was written
//     around, as far as anything shows.
//   - X's presumed clusters hold the first cluster of another deleted entry
//     (a file or folder that certainly began there): either X's guess ran
//     over a file it was written around, or X overwrote one deleted before
//     it. Nothing tells which: X's guess is doubtful.
//
// Everything here is bounded by the entries given: O(n log n) in the runs.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "fs/fat/volume.hpp"

namespace zelto::fat {

// When an entry's clusters were written, in centiseconds since 1970: from
// its creation (born) to its last write (last). An unknown bound is the
// earliest or latest there is, so an entry with unknown times is never known
// to come before or after another.
struct WriteWindow {
  static constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
  int64_t born = kEarliest;
  int64_t last = kLatest;

  // The window of an entry created at `created` and last modified no later
  // than `modified_by` (each in centiseconds, each may be missing). A
  // modification time before the creation (kept from where the file was
  // copied from) says nothing: the clusters were written from the creation on.
  static WriteWindow of(std::optional<int64_t> created, std::optional<int64_t> modified_by);
  // Found on the disk now whatever the times say (a folder's clusters that
  // still read as a folder): later than any file.
  static WriteWindow current() { return {kLatest, kLatest}; }
  // Whether an entry of this window was written wholly after one of `other`.
  bool after(const WriteWindow& other) const { return born != kEarliest && born > other.last; }
};

// A deleted entry and the clusters it is given.
struct DeletedClaim {
  ClusterRuns runs;    // as given to it (disjoint)
  uint32_t first = 0;  // the first cluster, which the entry itself names
  bool presumed = false;  // its clusters after the first are a guess
  WriteWindow window;
  bool judged = true;  // a file that is listed; a folder only takes part
  // Whether it is evidence against the others. A presumed claim whose first
  // cluster is in use again is not: the one cluster certainly its own went
  // to an entry written later, and the free clusters after it prove nothing.
  bool rival = true;
};

// Deleted claims as the settling reads them, kept small and in pieces rather
// than one block copied as it grows: a volume may have millions of deleted
// entries, and most claims are one run.
class DeletedClaims {
 public:
  DeletedClaims() = default;
  DeletedClaims(std::initializer_list<DeletedClaim> claims) {
    for (const DeletedClaim& c : claims) push_back(c);
  }
  void push_back(const DeletedClaim& c);
  size_t size() const { return claims_.size(); }
  bool empty() const { return claims_.empty(); }
  void clear() {
    claims_.clear();
    pool_.clear();
  }

  uint32_t first(size_t i) const { return claims_[i].first; }
  const WriteWindow& window(size_t i) const { return claims_[i].window; }
  bool presumed(size_t i) const { return (claims_[i].flags & kPresumed) != 0; }
  bool judged(size_t i) const { return (claims_[i].flags & kJudged) != 0; }
  bool rival(size_t i) const { return (claims_[i].flags & kRival) != 0; }
  size_t run_count(size_t i) const { return claims_[i].runs; }
  ClusterRun run(size_t i, size_t k) const;
  ClusterRuns runs(size_t i) const;
  // The same into `out` (cleared first), which keeps its room between calls.
  void runs_into(size_t i, ClusterRuns& out) const;

 private:
  static constexpr uint8_t kPresumed = 1, kJudged = 2, kRival = 4, kInline = 8;
  struct Stored {
    WriteWindow window;
    uint64_t at = 0;  // the one run (first, count) inline, or where the runs begin in pool_
    uint32_t first = 0;
    uint32_t runs = 0;
    uint8_t flags = 0;
  };
  std::deque<Stored> claims_;
  std::deque<ClusterRun> pool_;
};

// A live file or folder and its clusters.
struct LiveClaim {
  ClusterRuns runs;
  WriteWindow window;
};

enum class ClaimVerdict : uint8_t {
  Keep,      // nothing says its clusters are another's
  Reused,    // an entry written later took them
  Disputed,  // another deleted entry claims them and the times cannot say which wrote last
  Crossed,   // its presumed clusters pass where another deleted entry began
};

// One verdict per deleted claim (Keep for those not judged). Claims alike in
// clusters and times are two entries that neither tells apart (a camera
// without a clock gives every file one time): both are disputed. The
// clusters in use a presumed claim passes over are those from its first to
// the end of its last run that are not its own; `live` may be empty (the
// live entries are not known), and then only deleted entries are compared.
std::vector<ClaimVerdict> settle_claims(const DeletedClaims& deleted, const std::vector<LiveClaim>& live);

// The notes the verdicts give.
inline constexpr const char* kClustersReusedNote = "clusters já reutilizados por outros arquivos";
inline constexpr const char* kClustersDisputedNote =
    "clusters já reutilizados por outros arquivos; as datas não dizem qual arquivo é o mais novo: qualquer um deles "
    "pode estar errado";
inline constexpr const char* kClusterOrderPresumedNote =
    "arquivo possivelmente fragmentado: ordem dos clusters presumida";

// The note of a verdict that lowers a file to low confidence; nullptr for Keep.
const char* verdict_note(ClaimVerdict v);

}  // namespace zelto::fat
