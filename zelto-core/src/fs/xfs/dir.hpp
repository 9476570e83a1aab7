#pragma once
// XFS directory contents as the deleted-file reader sees them: the live
// entries of data blocks and short-form directories (each a child to walk),
// and the names deleted entries leave behind in the unused space of data
// blocks, keyed by the low 32 bits of the inode number they pointed to.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

struct XfsDeletedName {
  uint64_t dir = 0;  // inode number of the directory holding the entry
  std::string name;
};
// Low 32 bits of an inode number → the first deleted entry found for it.
using XfsDeletedNames = std::unordered_map<uint32_t, XfsDeletedName>;

struct XfsChild {
  uint64_t inode = 0;
  std::string name;
};

// Where a directory's entries are found and what is taken from them.
struct XfsDirParse {
  bool ftype = false;     // entries carry a file-type byte
  uint64_t dir = 0;       // the directory's inode number
  XfsDeletedNames& deleted;
  std::vector<XfsChild>& children;  // live entries other than "." and ".."
  // The directory itself was freed: the entries it still shows as live are
  // deleted too, and are recorded as deleted names as well.
  bool gone = false;
};

// One directory data block (or single-block directory); blocks of any other
// kind are ignored. `block` may be shorter than a block at the source's end.
void xfs_dir_block(ByteSpan block, XfsDirParse& p);

// A short-form directory held in an inode's literal area. `inode` is the
// whole inode, `lit` the literal area's start.
void xfs_shortform_dir(ByteSpan inode, uint64_t lit, XfsDirParse& p);

// A freed directory's short-form entries, which its literal area keeps
// though the freed inode no longer says it holds them. Recorded (as deleted
// names, and as children) only when the whole area reads as one: a count, a
// parent, and entries at increasing offsets whose names a file may have and
// whose inode numbers are not 0. Answers whether it did.
bool xfs_freed_shortform(ByteSpan inode, uint64_t lit, XfsDirParse& p);

// The deleted entry at `pos` of an unused region: records its name for
// `inode_low` unless that number already has one, and answers the entry's
// size; 0 when no valid entry stands there (its name would leave the region,
// is empty, or holds a control byte, '/' or DEL).
uint64_t xfs_deleted_entry(ByteSpan region, uint64_t pos, uint32_t inode_low, XfsDirParse& p);

}  // namespace zelto
