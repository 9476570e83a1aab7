#pragma once
// Small Btrfs volumes built byte by byte, for the reader's edge cases: a
// superblock with its system chunk array, tree blocks with good checksums
// placed through one metadata chunk, and the items of the trees the reader
// reads. Real volumes come from mkfs.btrfs and the kernel; these let a test
// set one field at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

struct BtrfsTestItem {
  uint64_t id = 0;
  uint8_t type = 0;
  uint64_t offset = 0;
  Bytes data;
};

struct BtrfsTestPtr {
  uint64_t id = 0;
  uint8_t type = 0;
  uint64_t offset = 0;
  uint64_t child = 0;
};

class BtrfsImage {
 public:
  static constexpr uint32_t kNode = 4096;
  // One SYSTEM|METADATA chunk and one DATA chunk, at logical addresses that
  // differ from their places on the disk.
  static constexpr uint64_t kMetaLogical = 0x10000000, kMetaPhys = 1 << 20, kMetaLen = 1 << 20;
  static constexpr uint64_t kDataLogical = 0x20000000, kDataPhys = 2 << 20, kDataLen = 2 << 20;

  BtrfsImage();
  // The logical address of metadata block i.
  static uint64_t meta(unsigned i) { return kMetaLogical + uint64_t{i} * kNode; }
  // The disk offset of a data logical address.
  static uint64_t data_phys(uint64_t logical) { return kDataPhys + (logical - kDataLogical); }

  // A leaf or inner node at a metadata address, checksummed. `own` overrides
  // the address the block says it has.
  void leaf(uint64_t logical, uint64_t owner, uint64_t gen, const std::vector<BtrfsTestItem>& items,
            std::optional<uint64_t> own = std::nullopt);
  void node(uint64_t logical, uint64_t owner, uint64_t gen, uint8_t level, const std::vector<BtrfsTestPtr>& ptrs);
  // The superblock; the system chunk array holds `array` (key + chunk item
  // entries), its size field `array_size` when given.
  void super(uint64_t root, uint64_t chunk_root, const Bytes& array, uint16_t csum_type = 0,
             std::optional<uint32_t> array_size = std::nullopt);

  // A standard volume: chunk tree in block 0 (both chunks), root tree in
  // block 1 (extent tree in block 2, file tree 5 in block 3), the given
  // extent and current file-tree items; stale leaves are added by the caller
  // from block 4 on.
  void standard(const std::vector<BtrfsTestItem>& extent_items, const std::vector<BtrfsTestItem>& current);

  Bytes bytes;
  std::array<uint8_t, 16> fsid{};
};

Bytes btrfs_chunk(uint64_t len, uint64_t type, const std::vector<uint64_t>& stripes);
// One entry of the system chunk array: the key and the chunk item.
Bytes btrfs_array_entry(uint64_t logical, const Bytes& chunk);
// The array entry of the standard metadata chunk.
Bytes btrfs_meta_entry();
Bytes btrfs_root_item(uint64_t root, size_t size = 239);
Bytes btrfs_inode(uint64_t gen, uint64_t size, uint32_t mode, int64_t atime = 1000, int64_t ctime = 2000,
                  int64_t mtime = 3000, int64_t otime = 4000);
Bytes btrfs_inode_ref(const std::string& name);
// The body of a ROOT_REF or ROOT_BACKREF: the directory a subvolume sits in
// and its name there.
Bytes btrfs_root_ref(uint64_t dir, const std::string& name);
Bytes btrfs_inline(uint64_t gen, uint8_t compression, uint64_t ram_len, ByteSpan data);
Bytes btrfs_regular(uint64_t gen, uint8_t type, uint8_t compression, uint64_t disk, uint64_t disk_len, uint64_t skip,
                    uint64_t len, uint64_t ram_len);

}  // namespace zelto::test
