#pragma once
// APFS fixtures: B-tree nodes and file-system records written from the
// format's published layouts, and a planter that adds files to a real
// container made by mkapfs: live files in the volume's root leaf, deleted
// files in a stale leaf block whose data lies in free blocks, files that
// only a snapshot still holds (snapshot record, older volume superblock and
// an older object-map version of the root tree), and a second, encrypted
// volume. Every object it writes carries a valid checksum.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

// The object checksum of a block (bytes 8 on), computed word by word.
uint64_t apfs_fletcher(ByteSpan block);
// Stores the checksum in the first 8 bytes.
void apfs_seal(Bytes& block);

struct ApfsRecord {
  Bytes key, value;
};

// Node flags: 1 root, 2 leaf, 4 fixed-size entries. A root keeps 40 bytes of
// tree information at its end (zeros unless `info` is given).
Bytes apfs_node(uint32_t block_size, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype, uint16_t flags,
                uint16_t level, const std::vector<ApfsRecord>& records, ByteSpan info = {});

// File-system records. Times are nanoseconds.
struct ApfsInode {
  uint64_t id = 0, parent = 2, private_id = 0;
  uint64_t created = 0, modified = 0, accessed = 0;
  uint16_t mode = 0x81A4;
  uint64_t field_84 = 0;  // the uncompressed size of a compressed file
  uint32_t bsd_flags = 0;
  std::optional<std::string> name;
  std::optional<uint64_t> stream_size;  // a data-stream field
};
ApfsRecord apfs_inode(const ApfsInode& inode);
ApfsRecord apfs_drec(uint64_t parent, const std::string& name, uint64_t target, bool folder = false);
ApfsRecord apfs_extent(uint64_t stream, uint64_t logical, uint64_t length, uint64_t block, uint64_t crypto_id = 0);
// Sorted as the file-system tree keeps them.
void apfs_sort_records(std::vector<ApfsRecord>& records);

struct ApfsPlantedFile {
  uint64_t id = 0;
  std::string name;
  uint64_t parent = 2;
  Bytes data;
  bool compressed = false;       // the BSD compressed flag
  uint64_t crypto_id = 0;        // per-file encryption of its run
  bool directory_record = true;  // named by a directory record (else only by its inode)
  bool inode_name = true;        // the inode carries its name field
  bool folder = false;           // a folder (no data)
  uint64_t mtime_s = 1'600'000'000;
};

struct ApfsPlan {
  std::vector<ApfsPlantedFile> live;      // in the current root leaf (and the snapshot's)
  std::vector<ApfsPlantedFile> deleted;   // only in a stale leaf block
  std::vector<ApfsPlantedFile> snapshot;  // only in the snapshot's older root
  std::optional<std::string> encrypted_volume;  // a second volume of this name
};

// What the planter placed, for the tests to look for.
struct ApfsPlanted {
  uint32_t block_size = 0;
  uint64_t volume_block = 0;  // the (first) volume superblock
  uint64_t root_block = 0;    // the current root leaf
  uint64_t stale_block = 0;   // the stale leaf (0: none)
  // file id → the first block of its data
  std::vector<std::pair<uint64_t, uint64_t>> data_blocks;
};

// Plants the plan into the mkapfs container at `image` (changed in place).
ApfsPlanted apfs_plant(const std::filesystem::path& image, const ApfsPlan& plan);

// A fresh mkapfs container of `mib` MiB named `name`, cached in the build tree.
std::filesystem::path apfs_mkapfs_fixture(unsigned mib, const std::string& name);

}  // namespace zelto::test
