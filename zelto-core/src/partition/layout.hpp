#pragma once
// A source's partition map: MBR with its extended chain, GPT (primary header,
// else the backup), or one volume that fills the source without a table; each
// partition's volume kind; the unpartitioned gaps; on request the volumes
// that no table lists any more; and what the examiner should read about it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "partition/detect.hpp"
#include "partition/lost.hpp"
#include "source/byte_source.hpp"
#include "types/layout.hpp"

namespace zelto {

// Never fails: unreadable or damaged structures fall back (at worst to table
// "none" with no partitions) and leave warnings. Without the lost-partition
// search it reads a handful of sectors; with it, all unpartitioned space.
DiskLayout read_disk_layout(const ByteSource& source, bool search_lost);
// With the lost-partition search, asking `control` between its windows (a
// deep scan's): no value when it said stop.
std::optional<DiskLayout> read_disk_layout(const ByteSource& source, const LostSearchControl& control);

// What kind of volume begins at `offset`: the detection over up to 4 KiB
// there, then a Btrfs superblock at +64 KiB, then an md 1.2 superblock at
// +4 KiB. Nothing on a read error or when fewer than 1100 bytes are there.
std::optional<VolumeGuess> probe_volume(const ByteSource& source, uint64_t offset);

// What the examiner should read about these partitions (each named by its
// index): encrypted, APFS, or ending past a source of `size` bytes.
std::vector<std::string> partition_warnings(std::span<const PartInfo> parts, uint64_t size);

// Spaces longer than 1 MiB that no partition covers, in ascending order,
// never past `size` (a partition beyond the end bounds no gap beyond it).
// Overlapping and nested partitions are allowed.
std::vector<Gap> find_gaps(std::span<const PartInfo> partitions, uint64_t size);

}  // namespace zelto
