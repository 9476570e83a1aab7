#pragma once
// ext directory blocks: the live entries, and the deleted entries that still
// stand in the slack space behind a live entry's name.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

struct ExtDirEntry {
  std::string name;  // UTF-8, invalid sequences replaced
  uint64_t inode = 0;
  bool live = true;  // false: a deleted entry found in slack
  bool operator==(const ExtDirEntry&) const = default;
};

// Appends the entries of one directory block. A record with a bad length ends
// the block; entries pointing above `highest_inode` are not taken. "." and
// ".." are returned like any other name. A record whose inode is 0 (the
// block's first entry, deleted) is skipped whole unless `slack_of_unused`
// and it kept its name length: then the deleted entries merged into it
// since are looked for too.
void ext_dir_entries(ByteSpan block, uint64_t highest_inode, std::vector<ExtDirEntry>& out,
                     bool slack_of_unused = false);

// The same entries as they stand in the block: inode, the name's raw bytes
// (a view into the block) and whether the entry is live, for a caller that
// decodes only the names it keeps.
using ExtDirRecordFn = std::function<void(uint64_t inode, ByteSpan name, bool live)>;
void ext_dir_records(ByteSpan block, uint64_t highest_inode, bool slack_of_unused, const ExtDirRecordFn& fn);

}  // namespace zelto
