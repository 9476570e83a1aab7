#pragma once
// Deleted XFS files whose stored blocks overlap. A block freed by one file
// may be given to a later one, and both can be deleted by the time of the
// scan: the block then holds what the later file wrote, and the earlier
// file's bytes there are gone. The file modified later is taken as the one
// that wrote last; when neither is later, either may be wrong. Unwritten
// extents claim nothing: a file that only preallocated a block never wrote
// to it.

#include <cstdint>
#include <utility>
#include <vector>

#include "types/data_loc.hpp"

namespace zelto {

class XfsClaims {
 public:
  // A deleted file's runs (its stored ones are taken) and its modification
  // time as xfs_inode::modified_order counts it. Added in listing order.
  void add(uint64_t ino, uint64_t modified, const std::vector<Extent>& runs);
  // The files of `later` (gathered apart, listed after these) added after
  // these.
  void append(XfsClaims&& later);
  // Room for this many more runs.
  void reserve(size_t runs) { claims_.reserve(claims_.size() + runs); }
  // Settles every overlap; call once, after the last add.
  void resolve();
  // Another file modified as late or later stores data in some of this
  // file's blocks.
  bool overwritten(uint64_t ino) const;
  // Whether this file is the one listed of those whose data starts where
  // its does: the newest, or of equally new ones the first added (the others
  // would repeat its first bytes). A file not added is not for the claims to
  // judge.
  bool shown(uint64_t ino) const;

 private:
  struct Owner {
    uint64_t ino;
    uint64_t modified;
  };
  struct Claim {
    uint64_t start;
    uint64_t end;
    uint32_t owner;
    bool first;  // the owner's first stored run
  };
  std::vector<Owner> owners_;
  std::vector<Claim> claims_;
  // Inode numbers, sorted (mostly none: the lookups cost nothing then).
  std::vector<uint64_t> overwritten_;
  std::vector<uint64_t> hidden_;  // files not shown at their start
};

}  // namespace zelto
