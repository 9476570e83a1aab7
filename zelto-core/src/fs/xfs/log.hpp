#pragma once
// Logged copies of inodes in an XFS volume's internal log. Every transaction
// that changes an inode writes the inode's core, and its extent list while it
// is dirty, to the log; a file written and deleted before its inode was ever
// written back to its home leaves there the only record of where its blocks
// lie. The log is only read, never replayed: a copy is taken whatever became
// of its transaction.
//
// The log is a ring of 512-byte basic blocks holding log records: a header
// block (big-endian), further header blocks for records over 32 KiB, then the
// record's data, whose blocks each carry the record's cycle number in their
// first four bytes (the header keeps the words they replaced). The data is a
// run of operations (a 12-byte big-endian header, then its bytes); regions
// larger than what was left of a record continue in the next operation of the
// same transaction. A transaction's regions form items: each starts with a
// format region naming its type and how many regions it has; an inode item's
// format is followed by the inode core, then the data fork when it was
// logged. Item formats and the core are in the byte order of the machine
// that wrote them; extent records in the data fork are big-endian as on disk.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fs/xfs/volume.hpp"

namespace zelto {

// One logged copy of an inode, as it was when a transaction logged it.
struct XfsLogInode {
  uint64_t lsn = 0;  // cycle << 32 | block of the record that holds its core
  uint64_t order = 0;  // where its core came in the log, oldest first
  uint32_t tid = 0;    // of the checkpoint that logged it
  uint16_t mode = 0;
  uint32_t links = 0;
  uint64_t size = 0;
  std::optional<int64_t> accessed;
  std::optional<int64_t> modified;
  std::optional<int64_t> created;
  uint64_t modified_order = 0;     // as xfs_inode::modified_order counts
  std::vector<XfsExtent> extents;  // its data fork's extent list, whole
  // Or, for a file of more extents than its data fork holds, the root of
  // its extent B+tree as logged: a B+tree block header (72 bytes on format
  // 5 volumes, 24 before), keys and pointers to the blocks below. The list
  // is in those blocks (xfs_logged_tree_extents).
  Bytes btree_root;
  // The copy shows the file as it lived: a type and a size. Deleting a file
  // first sets its size to 0, then takes its extents away a few per
  // transaction; copies logged on the way list only what was left.
  bool lived() const { return mode != 0 && size != 0; }
};

// Inode number → its newest logged copy whose data fork still lists extents
// (or the root of their tree), a copy of the living file preferred to any
// newer one logged while it was being deleted, but never to a newer one of a
// later modification.
using XfsLogCopies = std::unordered_map<uint64_t, XfsLogInode>;

// Some copy shows what the inode held: a regular file, a directory, a link.
inline constexpr uint8_t kXfsLoggedTyped = 0x1;
// The newest copy shows the inode freed.
inline constexpr uint8_t kXfsLoggedFreed = 0x2;

// Inode number → flags, in one open-addressed table: a log holds hundreds of
// thousands of inode items, and a node per number would cost more than
// reading them.
class XfsLoggedInodes {
 public:
  // The flags of an inode, inserted as 0 when new; none when the table
  // already holds `cap` numbers.
  uint8_t* get(uint64_t ino, size_t cap);
  bool contains(uint64_t ino) const;
  size_t size() const { return used_; }
  // Calls f(ino, flags) for every number held.
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != kEmpty) f(keys_[i], flags_[i]);
    }
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;  // no inode has this number
  size_t slot(uint64_t ino) const;
  void grow();
  std::vector<uint64_t> keys_;
  std::vector<uint8_t> flags_;
  size_t used_ = 0;
};

// A logged block of an extent B+tree (format 5), as far as its item held it.
struct XfsLoggedTreeBlock {
  uint64_t order = 0;  // as XfsLogInode::order
  uint32_t tid = 0;
  Bytes bytes;
};

struct XfsLogScan {
  XfsLogCopies copies;
  // Basic block number on the volume → the logged copies of the tree block
  // there, oldest first.
  std::unordered_map<uint64_t, std::vector<XfsLoggedTreeBlock>> tree_blocks;
  size_t tree_block_count = 0;
  // Every inode the log holds a copy of, with extents or without: what its
  // copies show (kXfsLoggedTyped, kXfsLoggedFreed).
  XfsLoggedInodes logged;
  // A cap of limits.hpp cut the scan short: more copies may have been there.
  bool cut = false;
};

// The extent records below the logged B+tree root of a copy of inode
// `ino`: the tree's blocks as the log holds them at the copy's time (a file
// deleted before its blocks were written home has them nowhere else), else
// as they are on the volume; each block must name `ino` as its owner. Empty
// when the copy has no such root, or the volume's blocks carry no owner
// (format 4: a freed block could be any file's).
std::vector<XfsExtent> xfs_logged_tree_extents(const XfsVolume& v, const XfsLogScan& log, uint64_t ino,
                                               const XfsLogInode& copy);

// The copies in the volume's internal log (none when the log lies on another
// device or cannot be read). Polls `stop` every few MiB of log; on true it
// returns what it has. Never fails.
XfsLogScan xfs_log_inodes(const XfsVolume& v, const std::function<bool()>& stop);

// The same over a log of `bytes` bytes at `offset` of a source; `bytes` is
// cut to whole basic blocks and to the cap of limits.hpp.
XfsLogScan xfs_log_scan(const ByteSource& src, uint64_t offset, uint64_t bytes, const std::function<bool()>& stop);

}  // namespace zelto
