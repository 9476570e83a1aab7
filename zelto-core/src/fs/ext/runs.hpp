#pragma once
// Where an ext inode's data lies: an ext4 extent tree or an ext2/ext3 block
// map turned into runs of blocks, and runs turned into byte extents on the
// source. A damaged tree or map gives fewer runs (or none), never a walk
// without end: every tree level must be shallower than its parent, no node is
// read twice, and a block map never maps more logical blocks than the volume
// holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "fs/ext/volume.hpp"
#include "types/data_loc.hpp"

namespace zelto {

// An extent tree node's magic, and the depth an inode's root may declare.
inline constexpr uint16_t kExtExtentMagic = 0xF30A;
inline constexpr uint32_t kExtRootAllowance = 5;

struct ExtRun {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t length = 0;     // in blocks
  bool unwritten = false;  // preallocated: reads as zeros
  bool operator==(const ExtRun&) const = default;
};

// Where the walks below read a tree or map block by its number: the volume
// (when unset), or another place that knows the block as it was, such as
// the journal's older copy of it. An answer must be one whole block.
using ExtBlockFetch = std::function<std::optional<Bytes>(uint64_t block)>;

// Walks an extent tree node (the 60-byte root from the inode, or a block).
// Appends leaf runs; false when the node or any node below it is invalid (runs
// appended before the failure stay in the list: callers that see false drop
// it). `allowance` is the deepest depth this node may declare; a root with no
// entries is an empty tree unless `is_child`.
bool ext_extent_tree(const ExtVolume& volume, ByteSpan node, uint32_t allowance, std::vector<ExtRun>& runs,
                     bool is_child, const ExtBlockFetch& fetch = {});

// Appends the p pointers of block `a`, or p zeros when `a` is 0, not below
// blocks_count or cannot be read whole.
void ext_indirect_step(const ExtVolume& volume, uint64_t a, uint64_t p, std::vector<uint64_t>& out,
                       const ExtBlockFetch& fetch = {});

// The runs of a block map (15 pointers: 12 direct, single, double, triple
// indirect), for the first `count` logical blocks. The count is bounded here
// by what a block map can address; the map ends once it has placed as many
// blocks as the volume holds, and reads each indirect block at most once. A
// missing indirect block is one gap, however many blocks it would have
// mapped, so a large sparse file costs only what it stores.
std::vector<ExtRun> ext_block_map(const ExtVolume& volume, std::span<const uint8_t, 60> area, uint64_t count,
                                  const ExtBlockFetch& fetch = {});

// Runs sorted by logical block (stable) turned into extents for the first
// `size` bytes: gaps between runs become sparse extents (offset 0), unwritten
// runs sparse extents at their physical offset. Blocks past the last run are
// not represented.
std::vector<Extent> ext_runs_to_extents(const ExtVolume& volume, std::vector<ExtRun> runs, uint64_t size);

// The extents holding the first `size` bytes of an inode: through its extent
// tree (no extents at all when the tree is invalid), its block map, or none
// for inline data.
std::vector<Extent> ext_inode_runs(const ExtVolume& volume, const ExtInode& inode, uint64_t size,
                                   const ExtBlockFetch& fetch = {});

}  // namespace zelto
