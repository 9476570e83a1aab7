#pragma once
// What one scan of an XFS volume gathers and shares between its passes, and
// what it makes of one freed inode: the file it still describes (from its
// own extent records or a logged copy), sized, named and judged. For the
// reader's own files only.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/fs_ctx.hpp"
#include "fs/found.hpp"
#include "fs/xfs/claims.hpp"
#include "fs/xfs/dir.hpp"
#include "fs/xfs/file_map.hpp"
#include "fs/xfs/log.hpp"
#include "fs/xfs/volume.hpp"

namespace zelto {

inline constexpr uint64_t kXfsChunkInodes = 64;

// One chunk of 64 inodes, as an inode B+tree lists it (or as found in free
// space).
struct XfsChunk {
  uint32_t agno;
  uint32_t first;  // first AG inode
  uint64_t free_mask;
  // Found in free space: the chunk was freed whole, and its inodes show
  // what they held when last written, live as that may look.
  bool freed = false;
};

// A free run in (AG number << 32 | AG block) space, so that damaged records
// cannot run into another AG's numbers.
struct XfsFreeRun {
  uint64_t key;
  uint64_t count;
};

inline uint64_t xfs_ag_key(uint64_t agno, uint64_t agbno) { return (agno << 32) | agbno; }

// What one scan of a volume gathers, pass by pass.
struct XfsScanState {
  FsCtx& ctx;
  const XfsVolume& v;
  std::vector<Extent> free_areas;
  std::vector<XfsFreeRun> free_runs;
  std::vector<XfsChunk> chunks;
  std::vector<std::string> paths;                // folder paths, "" for the root
  std::unordered_map<uint64_t, uint32_t> folders;  // directory inode → its path
  XfsDeletedNames deleted;
  std::unordered_set<uint64_t> emitted_starts;
  // The blocks every deleted file stored data in, settled before any is
  // listed.
  XfsClaims claims;
  // Freed inodes the chunk passes read that have a logged copy, sorted.
  std::vector<uint64_t> examined;
  // Every inode number a live directory entry points to (and the root).
  std::unordered_set<uint64_t> live;
  XfsLogScan log;
  // Freed inodes that were directories: never listed as files.
  std::unordered_set<uint64_t> freed_dirs;
  // Freed inodes that once held a file (their times are set) but whose
  // extent list is gone from the inode and from the log.
  uint64_t lost = 0;
  bool chunk_search_cut = false;
};

inline uint64_t xfs_chunk_key(uint64_t agno, uint64_t first) { return (agno << 32) | first; }

// One freed inode that still makes a file, finished but for its id: the
// scan's thread drops it when another file's data starts at the same offset
// (an earlier one, or a newer one that wrote over it).
struct XfsCandidate {
  uint64_t ino = 0;
  FsEntry entry;
  XfsFileMap map;
  uint64_t known_size = 0;  // the size the inode or a logged copy gives (0: unknown)
  uint64_t modified = 0;    // as xfs_inode::modified_order counts
  // Bytes past this lie after a hole in a list only the freed inode gives:
  // its records there may be an earlier file's, left behind in the inode.
  uint64_t unconfirmed_from = UINT64_MAX;
  bool deleting = false;    // its list is a logged copy made while it was being deleted
  bool stale = false;       // its list is a logged copy older than the inode's last modification
  bool still_free = false;
  bool is_dir = false;      // its first block is a directory block
  Bytes shortform;          // a freed short-form directory: its inode
  FoundHead head;
};

// `len` bytes at `at` into `buf`; false (and `buf` empty) when the read
// fails. `buf` is shorter where the source ends.
bool xfs_read_whole(const ByteSource& src, uint64_t at, Bytes& buf, uint64_t len);

// The file a freed inode still describes (`inode` empty for an inode known
// only from the log), named but not yet sized; none when it describes no
// file. Counts in `lost` a freed inode that held a file whose extents are
// gone. Reads only the state, never the context: workers call it side by
// side.
std::optional<XfsCandidate> xfs_consider(const XfsScanState& s, const XfsVolume& v, uint64_t ino, ByteSpan inode,
                                         bool freed_chunk, uint64_t& lost);
// Marks a candidate that a newer deleted file wrote over, once the claims
// are settled.
void xfs_settle(const XfsScanState& s, XfsCandidate& c);
// A freed inode whose literal area still reads as a short-form directory.
bool xfs_freed_shortform_inode(const XfsVolume& v, ByteSpan inode, bool freed_chunk);
// Where a candidate's stored data starts on the source.
uint64_t xfs_data_start(const XfsCandidate& c);
// Sizes candidates reading their heads in the order they lie on the disk
// (with `heads_only`, only tells the directories among them).
void xfs_size_in_disk_order(const XfsScanState& s, std::vector<XfsCandidate*>& order, bool heads_only = false);

}  // namespace zelto
