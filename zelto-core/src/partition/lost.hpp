#pragma once
// The search for volumes that no partition table lists any more: their boot
// sectors and superblocks usually survive a wiped or overwritten table.

#include <span>
#include <vector>

#include "source/byte_source.hpp"
#include "types/layout.hpp"

namespace zelto {

// Walks each range in 4 MiB windows and tests every 512-byte offset with a
// cheap byte filter before the full volume detection. A volume is accepted
// when its header states a size above 64 KiB that ends at most 1 MiB past the
// source, it overlaps no `known` partition, and it is no FAT12 under 512 KiB;
// nothing inside an accepted volume is examined again. Answers the volumes
// in the order found, marked lost, index 0 (the caller numbers them). Never
// fails: a read error or short read ends the search of its range only.
std::vector<PartInfo> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                           std::span<const PartInfo> known);

}  // namespace zelto
