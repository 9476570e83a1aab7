#pragma once
// Btrfs tree blocks: the check and parse of one block, the bounded walk of a
// tree from its root, and the item readers the walks feed (chunks, tree
// roots, allocated extents).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/btrfs/volume.hpp"
#include "types/data_loc.hpp"

namespace zelto {

inline constexpr size_t kBtrfsHeaderBytes = 101;
inline constexpr size_t kBtrfsItemHeaderBytes = 25;
inline constexpr size_t kBtrfsKeyPtrBytes = 33;

struct BtrfsKey {
  uint64_t objectid = 0;
  uint8_t type = 0;
  uint64_t offset = 0;
  bool operator==(const BtrfsKey&) const = default;
};

// One leaf item; `data` points into the block it was parsed from and lives
// as long as that block's bytes.
struct BtrfsItem {
  BtrfsKey key;
  ByteSpan data;
};

struct BtrfsKeyPtr {
  BtrfsKey key;
  uint64_t child = 0;  // logical address
};

struct BtrfsNode {
  bool leaf = false;
  std::vector<BtrfsItem> items;    // a leaf's
  std::vector<BtrfsKeyPtr> ptrs;   // an inner node's
  uint64_t address = 0;
  uint64_t generation = 0;
  uint64_t owner = 0;
  uint8_t level = 0;
};

// Checks and parses one tree block reached at `expected` (its own address
// field must say so): exactly node_size bytes, the volume's id, a good
// CRC-32C, an item count the block can hold, and items whose data lies inside
// it. Item header bytes past the block read as zero, and such an item is
// empty. No value for anything that fails.
std::optional<BtrfsNode> btrfs_parse_node(uint32_t node_size, const std::array<uint8_t, 16>& fsid, ByteSpan block,
                                          uint64_t expected);

using BtrfsItemFn = std::function<void(const BtrfsItem&)>;
using BtrfsBlockFn = std::function<void(const BtrfsNode&)>;

// Walks the tree below `address` depth first, in key order: on_block sees
// every valid block before its items or children, on_item every leaf item.
// A block that does not map, read or parse is skipped with its subtree;
// blocks already in `visited` are not read again; nothing below depth
// limits::kMaxBtrfsTreeDepth is read.
void btrfs_tree_walk(const BtrfsVolume& volume, uint64_t address, const BtrfsItemFn& on_item,
                     std::unordered_set<uint64_t>& visited, const BtrfsBlockFn& on_block, unsigned depth);
// The same from a root, with a fresh visited set and no block callback.
void btrfs_walk_tree_from(const BtrfsVolume& volume, uint64_t root, const BtrfsItemFn& on_item);

// A CHUNK_ITEM that holds a whole chunk.
std::optional<BtrfsChunk> btrfs_chunk_item(const BtrfsItem& item);

// The root tree (its id), and the items by which it names every other
// tree's root block: a ROOT_ITEM holds the root's logical address at
// kBtrfsRootItemRoot and must reach past it and the fields after it.
inline constexpr uint64_t kBtrfsRootTreeId = 1;
inline constexpr uint8_t kBtrfsRootItemKey = 132;
inline constexpr size_t kBtrfsRootItemRoot = 176;
inline constexpr size_t kBtrfsMinRootItem = 239;

// Where a subvolume (or snapshot) hangs: the file tree holding it, the
// directory of that tree it sits in, and its name there.
struct BtrfsSubvolumePlace {
  uint64_t parent_tree = 0;
  uint64_t dir = 0;
  std::string name;
  bool operator==(const BtrfsSubvolumePlace&) const = default;
};
// The root tree's ROOT_BACKREF (key: subvolume, parent) and ROOT_REF (key:
// parent, subvolume) items both say where a subvolume hangs: directory
// inode u64 at 0, a sequence u64 at 8, the name's length u16 at 16 and the
// name from 18.
inline constexpr uint8_t kBtrfsRootBackrefKey = 144;
inline constexpr uint8_t kBtrfsRootRefKey = 156;
inline constexpr size_t kBtrfsRootRefHead = 18;
// (subvolume tree id, its place) from either item, when both trees are file
// trees, they differ and the item holds the whole name.
std::optional<std::pair<uint64_t, BtrfsSubvolumePlace>> btrfs_root_ref(const BtrfsItem& item);

// What the root tree says: the extent tree's root block, every file tree
// (the top subvolume, 5, and subvolumes and snapshots, 256 up to 2^48 - 1)
// with its root block, in the order found, and where each subvolume hangs
// (the first item naming it wins).
struct BtrfsRoots {
  std::optional<uint64_t> extent_root;
  std::vector<std::pair<uint64_t, uint64_t>> fs_trees;  // (tree id, root address)
  std::map<uint64_t, BtrfsSubvolumePlace> places;      // subvolume tree id -> where it hangs
  void take(const BtrfsItem& item);
};

inline constexpr uint64_t kBtrfsFsTree = 5;
inline constexpr uint64_t kBtrfsFirstSubvolume = 256;
inline constexpr uint64_t kBtrfsLastSubvolume = (1ull << 48) - 1;
bool btrfs_is_fs_tree(uint64_t id);

// An EXTENT_ITEM or METADATA_ITEM: the logical range it allocates.
std::optional<Extent> btrfs_extent_item(const BtrfsItem& item, uint32_t node_size);

}  // namespace zelto
