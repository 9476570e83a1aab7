#pragma once
// Names of files whose folder is gone, from the journal. A folder removed
// whole leaves nothing on the volume that names its files, but every
// transaction that changed one of the folder's blocks logged the block whole
// in the journal, together with the folder's inode (its times changed) and
// the inode of every file whose entry was added or removed. A name is taken
// only where the journal proves it, within one transaction:
//   - the block is the folder's: the folder's inode logged in the same
//     transaction maps it (through its extent tree or block map, whose inner
//     blocks are read as the journal last logged them up to then), or, where
//     that inode's map cannot be read, the block is the folder's first one
//     and its own "." and ".." say so;
//   - the entry's inode was logged in the same transaction, alive for a live
//     entry and unlinked for a deleted one (found in a record's slack), and
//     its generation ties the name to that life of the inode number.
// Names are then asked for by (inode, generation), so a number that was used
// again for another file never gets the older file's name.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/ext/journal.hpp"
#include "fs/ext/volume.hpp"

namespace zelto {

// The generation an inode record carries (bytes 100 to 103): a new number
// for every file the inode number is given to. 0 for a record too short.
uint32_t ext_inode_generation(ByteSpan record);

struct ExtJournalName {
  std::string name;
  uint64_t parent = 0;             // the folder's inode number
  uint32_t parent_generation = 0;  // and its generation then
};

class ExtJournalNames {
 public:
  // `journal_blocks` and `tags` are the journal's (ext_journal_blocks,
  // ext_journal_tags) and must outlive this object. `stop` is polled every
  // few hundred transactions; on true no more names are gathered. Names of
  // inodes in lives `needless` answers true for (live files, which their
  // folders already name; an older life of the same number is another file)
  // are not kept.
  ExtJournalNames(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                  const std::vector<JournalTag>& tags, std::function<bool()> stop = {},
                  std::function<bool(uint64_t inode, uint32_t generation)> needless = {});

  // What the journal's inode scan hands over (JournalWatch).
  void record(uint64_t inode, uint32_t sequence, ByteSpan record);
  void transaction(std::span<const JournalTag> tags);
  JournalWatch watch();

  // The name inode `n` had in its life of generation `generation`: the
  // newest live entry that named it, else the newest deleted one when only
  // one name was left at that time. Nothing when the journal does not prove
  // one.
  const ExtJournalName* find(uint64_t n, uint32_t generation) const;
  size_t size() const { return names_.size(); }

 private:
  struct Stamp {
    uint32_t generation = 0;
    uint16_t links = 0;
    uint16_t mode = 0;
  };
  struct Best {
    ExtJournalName name;
    uint32_t sequence = 0;
    bool live = false;
    bool ambiguous = false;
  };
  struct Hash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const noexcept {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };

  void take(uint64_t inode, ByteSpan name, bool live, uint64_t parent, uint32_t parent_generation, uint32_t sequence);
  std::optional<Bytes> block_as_of(uint64_t block, uint32_t sequence) const;
  const Stamp* stamp(uint64_t inode) const;

  const ExtVolume& v_;
  const std::vector<uint64_t>& blocks_;
  std::function<bool()> stop_;
  std::function<bool(uint64_t, uint32_t)> needless_;
  bool stopped_ = false;
  uint64_t transactions_ = 0;
  // Every logged copy of a block: (sequence, index into tags), in sequence order.
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, size_t>>> logged_;
  const std::vector<JournalTag>& tags_;
  // The transaction being read: its inodes, and the records of its folders.
  // Open addressing by inode (0 marks a free slot; inode 0 does not exist),
  // sized when the transaction ends: no allocation per record.
  std::vector<std::pair<uint64_t, Stamp>> stamps_;  // as logged
  std::vector<std::pair<uint64_t, Stamp>> table_;
  std::vector<std::pair<uint64_t, Bytes>> folders_;
  Bytes block_;  // the directory block copy being read
  std::unordered_map<std::pair<uint64_t, uint32_t>, Best, Hash> names_;
};

}  // namespace zelto
