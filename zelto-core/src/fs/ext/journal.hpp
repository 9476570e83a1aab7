#pragma once
// Older copies of inodes kept in an ext3/ext4 (JBD2) journal. Every metadata
// block a transaction changed was written to the journal whole, behind a
// descriptor naming its home block; copies of inode-table blocks written
// before a file was deleted still hold the file's inode as it was. The
// journal is only read, never replayed: a copy is taken whatever became of
// its transaction.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "fs/ext/volume.hpp"

namespace zelto {

// Inode number → its older records (each inode_size bytes as found), oldest
// first: by transaction sequence number, then tag order, then position.
using JournalCopies = std::unordered_map<uint64_t, std::vector<Bytes>>;

// The copies in the journal of the volume (empty without a usable journal).
// Polls `stop` every 4096 journal blocks of the scan; on true it goes on with
// the descriptors found so far. Never fails.
JournalCopies ext_journal_inodes(const ExtVolume& volume, const std::function<bool()>& stop);

// The same over a journal given as its physical block numbers in journal
// order (what the journal inode maps).
JournalCopies ext_journal_scan(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                               const std::function<bool()>& stop);

}  // namespace zelto
