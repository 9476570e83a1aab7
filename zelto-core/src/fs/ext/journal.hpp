#pragma once
// Older copies of inodes kept in an ext3/ext4 (JBD2) journal. Every metadata
// block a transaction changed was written to the journal whole, behind a
// descriptor naming its home block; copies of inode-table blocks written
// before a file was deleted still hold the file's inode as it was. The
// journal is only read, never replayed: a copy is taken whatever became of
// its transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "fs/ext/volume.hpp"

namespace zelto {

// Inode number → its older records (each inode_size bytes as found), oldest
// first: by transaction sequence number, then tag order, then position.
using JournalCopies = std::unordered_map<uint64_t, std::vector<Bytes>>;

// Which records a caller wants kept (all when unset): a journal holds a copy
// of every inode of every inode-table block it logged, and a caller that
// only ever uses some of them need not hold the rest.
using JournalKeep = std::function<bool(ByteSpan record)>;

// The copies in the journal of the volume (empty without a usable journal).
// Polls `stop` every 4096 journal blocks of the scan; on true it goes on with
// the descriptors found so far. Never fails.
JournalCopies ext_journal_inodes(const ExtVolume& volume, const std::function<bool()>& stop,
                                 const JournalKeep& keep = {});

// One block tag of a descriptor: the home block of the copy it announces and
// where that copy lies in the journal (an index into the journal's blocks).
struct JournalTag {
  uint32_t sequence = 0;         // of the descriptor's transaction
  uint64_t descriptor = 0;       // journal index of the descriptor block
  uint64_t home = 0;             // block number on the volume
  uint64_t data_index = 0;       // journal index of the copy
  uint32_t flags = 0;            // 0x1 escaped, 0x2 same UUID, 0x4 deleted, 0x8 last
  bool operator==(const JournalTag&) const = default;
};

// Every tag of every descriptor block of the journal, by sequence number
// (ascending, equal numbers in their order in the journal), then tag order.
// Empty when the journal superblock is unreadable, has a wrong magic or a
// block size other than the volume's, or the journal has fewer than 4 blocks.
std::vector<JournalTag> ext_journal_tags(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                                         const std::function<bool()>& stop);

// The physical block numbers of the volume's journal in journal order (the
// first 1 GiB of it), or none without a journal.
std::vector<uint64_t> ext_journal_blocks(const ExtVolume& volume);

// The same over a journal given as its physical block numbers in journal
// order (what the journal inode maps).
JournalCopies ext_journal_scan(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                               const std::function<bool()>& stop, const JournalKeep& keep = {});

// What a caller learns beside the kept copies, transaction by transaction in
// sequence order: every inode record that is not blank (kept or not), then
// the end of its transaction with all the transaction's tags.
struct JournalWatch {
  std::function<void(uint64_t inode, uint32_t sequence, ByteSpan record)> record;
  std::function<void(std::span<const JournalTag> tags)> transaction;
};

// The copies over tags already read (ext_journal_tags).
JournalCopies ext_journal_copies(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                                 const std::vector<JournalTag>& tags, const JournalKeep& keep = {},
                                 const JournalWatch& watch = {});

// A journal block's copy of its home block as it was logged: one whole
// block, with the magic its escaped first bytes stood for put back; nothing
// when it cannot be read.
std::optional<Bytes> ext_journal_copy(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                                      const JournalTag& tag);
// The same into a buffer the caller keeps (resized to one block); false when
// it cannot be read.
bool ext_journal_copy_into(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks, const JournalTag& tag,
                           Bytes& out);

}  // namespace zelto
