/*
 * Turns raw Btrfs tree blocks into checked nodes and feeds their items to callbacks. The walk maps
 * a logical address through the volume's chunk list, reads one node, parses it and recurses into
 * the children, so the chunks must be in place before a walk can reach anything. The item readers
 * at the end are pure decoders that a callback applies to each item, answering with no value when
 * the type or size does not fit. Parsed items are views into the block, so a callback must copy
 * what it keeps.
 */
#include "fs/btrfs/tree.hpp"

#include <algorithm>
#include <cstring>

#include "fs/btrfs/crc32c.hpp"
#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint8_t kExtentItemKey = 168;
constexpr uint8_t kMetadataItemKey = 169;
constexpr uint64_t kExtentTreeId = 2;

BtrfsKey key_at(ByteSpan b, size_t at) { return {le64(b, at), b[at + 8], le64(b, at + 9)}; }

}  // namespace

std::optional<BtrfsNode> btrfs_parse_node(uint32_t node_size, const std::array<uint8_t, 16>& fsid, ByteSpan block,
                                          uint64_t expected) {
  // Being longer than the header makes the fixed-offset reads below, up to byte 100, stay inside
  // the block.
  if (block.size() != node_size || block.size() <= kBtrfsHeaderBytes) return std::nullopt;
  if (std::memcmp(block.data() + 32, fsid.data(), fsid.size()) != 0 || le64(block, 48) != expected) return std::nullopt;
  // The sum covers the block from byte 32 on, because the first 32 bytes are the field that holds
  // the sum itself.
  if (crc32c(block.subspan(32)) != le32(block, 0)) return std::nullopt;
  const uint32_t count = le32(block, 96);
  // Bounds the reserve calls below before a count from disk is used. With 16384-byte nodes the
  // limit is 655.
  if (count > block.size() / kBtrfsItemHeaderBytes) return std::nullopt;
  BtrfsNode n;
  n.address = expected;
  n.generation = le64(block, 80);
  n.owner = le64(block, 88);
  n.level = block[100];
  n.leaf = n.level == 0;
  if (!n.leaf) {
    n.ptrs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = kBtrfsHeaderBytes + i * kBtrfsKeyPtrBytes;
      // Pointers are wider than item headers, so the count test above is not enough here: a
      // 16384-byte node holds 493 whole pointers, and a count of 494 to 655 is refused at this
      // line.
      if (!bin::fits(block.size(), at, kBtrfsKeyPtrBytes)) return std::nullopt;
      n.ptrs.push_back({key_at(block, at), le64(block, at + 17)});
    }
    return n;
  }
  n.items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kBtrfsHeaderBytes + i * kBtrfsItemHeaderBytes;
    if (!bin::fits(block.size(), at, kBtrfsItemHeaderBytes)) {
      // The header runs off the block: what lies past it reads as zero.
      uint8_t h[kBtrfsItemHeaderBytes] = {};
      // In a 16384-byte leaf, header 651 starts at byte 16376, so 8 bytes are copied and the rest
      // stay zero; header 652 starts past the end and is all zero.
      if (at < block.size()) std::memcpy(h, block.data() + at, block.size() - at);
      n.items.push_back({key_at(ByteSpan(h), 0), {}});
      continue;
    }
    // Data offsets count from the end of the block header, so a stored 16000 means byte 16101. The
    // sum is made in 64 bits so that a large stored offset cannot wrap past the bounds check.
    const uint64_t off = kBtrfsHeaderBytes + uint64_t{le32(block, at + 17)};
    const uint32_t len = le32(block, at + 21);
    if (!bin::fits(block.size(), off, len)) return std::nullopt;
    n.items.push_back({key_at(block, at), block.subspan(static_cast<size_t>(off), len)});
  }
  return n;
}

void btrfs_tree_walk(const BtrfsVolume& v, uint64_t address, const BtrfsItemFn& on_item,
                     std::unordered_set<uint64_t>& visited, const BtrfsBlockFn& on_block, unsigned depth) {
  // Depth is tested first, so an address refused for depth is not marked and can still be read by
  // a shorter path. Marking before the read stops loops and also means a block that failed is not
  // tried again.
  if (depth > limits::kMaxBtrfsTreeDepth || !visited.insert(address).second) return;
  const auto at = btrfs_map_logical(v, address);
  if (!at) return;
  // Owns the bytes that the node's items point into, and lives until this call returns; during
  // recursion one block per level is held.
  Bytes block;
  try {
    block = read_range(*v.source, *at, v.node_size);
  } catch (const CoreError&) {
    return;
  }
  const auto node = btrfs_parse_node(v.node_size, v.fsid, block, address);
  if (!node) return;
  if (on_block) on_block(*node);
  if (node->leaf) {
    if (on_item)
      for (const BtrfsItem& item : node->items) on_item(item);
    return;
  }
  for (const BtrfsKeyPtr& p : node->ptrs) btrfs_tree_walk(v, p.child, on_item, visited, on_block, depth + 1);
}

void btrfs_walk_tree_from(const BtrfsVolume& v, uint64_t root, const BtrfsItemFn& on_item) {
  std::unordered_set<uint64_t> visited;
  btrfs_tree_walk(v, root, on_item, visited, {}, 0);
}

std::optional<BtrfsChunk> btrfs_chunk_item(const BtrfsItem& item) {
  if (item.key.type != kBtrfsChunkItemKey) return std::nullopt;
  return btrfs_parse_chunk(item.data, item.key.offset);
}

bool btrfs_is_fs_tree(uint64_t id) {
  return id == kBtrfsFsTree || (id >= kBtrfsFirstSubvolume && id <= kBtrfsLastSubvolume);
}

std::optional<std::pair<uint64_t, BtrfsSubvolumePlace>> btrfs_root_ref(const BtrfsItem& item) {
  uint64_t child = 0, parent = 0;
  // Both item kinds carry the same pair with the key fields swapped: keys (257, 144, 5) and (5,
  // 156, 257) each give child 257 and parent 5.
  if (item.key.type == kBtrfsRootBackrefKey) {
    child = item.key.objectid;
    parent = item.key.offset;
  } else if (item.key.type == kBtrfsRootRefKey) {
    parent = item.key.objectid;
    child = item.key.offset;
  } else {
    return std::nullopt;
  }
  // The top subvolume hangs nowhere; a tree cannot hold itself.
  if (child == kBtrfsFsTree || !btrfs_is_fs_tree(child) || !btrfs_is_fs_tree(parent) || child == parent)
    return std::nullopt;
  const ByteSpan d = item.data;
  if (d.size() < kBtrfsRootRefHead) return std::nullopt;
  const uint16_t len = le16(d, 16);
  if (len == 0 || !bin::fits(d.size(), kBtrfsRootRefHead, len)) return std::nullopt;
  BtrfsSubvolumePlace p;
  p.parent_tree = parent;
  p.dir = le64(d, 0);
  p.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()) + kBtrfsRootRefHead, len));
  return std::make_pair(child, std::move(p));
}

void BtrfsRoots::take(const BtrfsItem& item) {
  // The first place found for a subvolume is kept, whereas a later root item for the extent tree
  // replaces the earlier one and file trees are appended without a duplicate check.
  if (auto ref = btrfs_root_ref(item)) {
    places.try_emplace(ref->first, std::move(ref->second));
    return;
  }
  if (item.key.type != kBtrfsRootItemKey || item.data.size() < kBtrfsMinRootItem) return;
  const uint64_t root = le64(item.data, kBtrfsRootItemRoot);
  if (item.key.objectid == kExtentTreeId) extent_root = root;
  else if (btrfs_is_fs_tree(item.key.objectid)) fs_trees.emplace_back(item.key.objectid, root);
}

std::optional<Extent> btrfs_extent_item(const BtrfsItem& item, uint32_t node_size) {
  // An extent item's key offset is its length in bytes. A metadata item's key offset is not a
  // length, so the range is one node long.
  if (item.key.type == kExtentItemKey) return Extent{item.key.objectid, item.key.offset, false};
  if (item.key.type == kMetadataItemKey) return Extent{item.key.objectid, node_size, false};
  return std::nullopt;
}

}  // namespace zelto
