#pragma once
// A Btrfs volume as the reader sees it: the superblock's facts and the chunk
// map that turns the trees' logical addresses into offsets on the source.
// Only one device is read: every chunk is taken at its first stripe (the
// first mirror of DUP and RAID1 chunks); striped profiles are refused by the
// reader before their data is looked at.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

inline constexpr uint64_t kBtrfsSuperOffset = 64 * 1024;
inline constexpr size_t kBtrfsSuperBytes = 4096;

// Chunk type flags.
inline constexpr uint64_t kBtrfsChunkData = 0x1;
inline constexpr uint64_t kBtrfsChunkSystem = 0x2;
inline constexpr uint64_t kBtrfsChunkMetadata = 0x4;
// The profiles whose data is spread over several devices in stripes: no one
// device holds a whole tree block or file extent.
inline constexpr uint64_t kBtrfsStriped = 0x8 | 0x40 | 0x80 | 0x100;  // RAID0, RAID10, RAID5, RAID6

// The key of a chunk item.
inline constexpr uint8_t kBtrfsChunkItemKey = 228;
// A chunk item without its stripes, and one stripe.
inline constexpr size_t kBtrfsChunkHead = 48;
inline constexpr size_t kBtrfsStripeBytes = 32;
inline constexpr uint16_t kBtrfsMaxStripes = 32;

struct BtrfsChunk {
  uint64_t start = 0;  // logical
  uint64_t len = 0;
  uint64_t type = 0;
  std::vector<uint64_t> stripes;  // byte offset of each stripe on its device
  bool operator==(const BtrfsChunk&) const = default;
};

struct BtrfsVolume {
  SourcePtr source;
  uint64_t part_start = 0;
  uint32_t node_size = 0;
  uint32_t sector_size = 0;
  std::array<uint8_t, 16> fsid{};
  uint64_t root_tree = 0;   // logical address of the root tree's root block
  uint64_t chunk_tree = 0;  // logical address of the chunk tree's root block
  Bytes superblock;         // the 4096 bytes read
  std::vector<BtrfsChunk> chunks;  // sorted by logical start
};

// The superblock at part_start + 64 KiB: its magic, its checksum (checked only
// when the checksum type is CRC-32C), a node size that is a power of two from
// 4 KiB to 64 KiB and a sector size that is a power of two. No value when
// anything fails or the read does.
std::optional<BtrfsVolume> btrfs_check_superblock(SourcePtr source, uint64_t part_start);

// One chunk item's fields: at least the head, 1 to 32 stripes that all fit.
// `logical_start` is the key offset.
std::optional<BtrfsChunk> btrfs_parse_chunk(ByteSpan item, uint64_t logical_start);

// Fills the chunk map from the superblock's system chunk array and then the
// chunk tree (an array entry wins over the tree's entry for the same start).
// No value when the array holds a damaged chunk.
std::optional<BtrfsVolume> btrfs_build_chunk_map(BtrfsVolume volume);

// The byte offset on the source of a logical address, through the first
// stripe of the chunk holding it; no value when no chunk does.
std::optional<uint64_t> btrfs_map_logical(const BtrfsVolume& volume, uint64_t logical);

}  // namespace zelto
