#pragma once
// The object layer of the APFS reader: a container seen as equal blocks that
// hold checksummed objects, B-tree nodes, object maps flattened into an index
// of versions, virtual trees walked as of a transaction, and the file-system
// records of leaves gathered into file and extent tables. Nothing here
// reports an error: a block that cannot be read, fails its checksum or does
// not parse is absent, and every walk is bounded by a visited set and a depth.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "source/binary.hpp"
#include "source/byte_source.hpp"

namespace zelto {

struct ApfsContainer {
  const ByteSource* source = nullptr;
  uint64_t start = 0;        // the container's first byte on the source
  uint32_t block_size = 0;   // a power of two from 4096 to 65536
  uint64_t block_count = 0;  // block n lies at start + n * block_size
};

// The object checksum (Fletcher-64 over 32-bit words from byte 8 on), as it
// is stored in the first 8 bytes. Bytes past the last whole word are ignored.
uint64_t apfs_checksum(ByteSpan block);
bool apfs_checksum_ok(ByteSpan block);

// The block's bytes when it lies inside the container, reads whole and its
// checksum holds; no value otherwise (read errors are dropped).
std::optional<Bytes> apfs_read_object(const ApfsContainer& c, uint64_t block);

// One parsed B-tree node. Keys and values point into the bytes it was parsed
// from, which must outlive it.
struct ApfsNode {
  uint16_t flags = 0;
  uint16_t level = 0;  // 0 is a leaf
  uint64_t oid = 0;
  uint64_t xid = 0;
  std::vector<std::pair<ByteSpan, ByteSpan>> entries;  // key, value
};

// No value when an entry lies outside the block. The fixed sizes apply only
// to nodes that declare fixed-size entries (16, 16 for object-map and
// file-system trees). A key count larger than the block's table of contents
// could hold is cut to the entries whose table slots lie inside the block.
std::optional<ApfsNode> apfs_parse_node(ByteSpan bytes, uint32_t fixed_key, uint32_t fixed_value);

// Virtual object id → its versions (transaction id, physical block), each
// list ascending by transaction id, ties by block.
using OmapIndex = std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>;

// The index of the object map object at `block`; empty when unreadable.
OmapIndex apfs_build_omap(const ApfsContainer& c, uint64_t block);

// The block of the newest version of `id` whose transaction id is not above
// `limit`; no value when there is none.
std::optional<uint64_t> apfs_resolve(const OmapIndex& index, uint64_t id, uint64_t limit);

// Called for every entry of every leaf a walk reaches: key, value and the
// leaf's block number.
using ApfsVisitor = std::function<void(ByteSpan key, ByteSpan value, uint64_t leaf_block)>;

// Walks the virtual tree whose root is `root_id`, resolving every node id
// through `index` as of `limit` (UINT64_MAX: the newest). Leaves come in key
// order.
void apfs_walk_tree(const ApfsContainer& c, uint64_t root_id, const OmapIndex& index, uint64_t limit,
                    const ApfsVisitor& visitor);

struct ApfsFileEntry {
  std::optional<std::string> name;  // the inode's own name field
  uint64_t parent_id = 0;
  uint64_t private_id = 0;  // names the data stream
  uint64_t created = 0, modified = 0, accessed = 0;  // Unix seconds
  uint64_t size = 0;
  uint16_t mode = 0;
  bool inode_seen = false;
  bool compressed = false;
  // Parent folder id → the name a directory record of that folder gives.
  std::map<uint64_t, std::string> parent_links;
};
using ApfsFileTable = std::unordered_map<uint64_t, ApfsFileEntry>;

struct ApfsRun {
  uint64_t length = 0;     // bytes
  uint64_t block = 0;      // physical block; 0 is a hole
  uint64_t crypto_id = 0;  // non-zero: encrypted per file
};
// Data-stream id → logical byte offset → run.
using ApfsExtentTable = std::unordered_map<uint64_t, std::map<uint64_t, ApfsRun>>;

// Adds one file-system record (inode, file extent or directory record) to the
// tables; other records and records too short for their type are ignored.
void apfs_collect_record(ApfsFileTable& files, ApfsExtentTable& extents, ByteSpan key, ByteSpan value);

// The visitors the reader walks trees with: the current tree's notes every
// leaf block it reads (the stale-leaf pass skips those) before collecting;
// an older tree's only collects.
ApfsVisitor apfs_current_visitor(ApfsFileTable& files, ApfsExtentTable& extents,
                                 std::unordered_set<uint64_t>& leaves);
ApfsVisitor apfs_older_visitor(ApfsFileTable& files, ApfsExtentTable& extents);

}  // namespace zelto
