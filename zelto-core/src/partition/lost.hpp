#pragma once
// The search for volumes that no partition table lists any more: their boot
// sectors and superblocks usually survive a wiped or overwritten table.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "source/byte_source.hpp"
#include "types/layout.hpp"

namespace zelto {

// What a long search (a deep scan's) is told and asked between windows.
struct LostSearchControl {
  // True: give up now. Asked before every window.
  std::function<bool()> stop;
  // Bytes of the ranges passed so far (read or known to be holes) and their
  // total, after every window.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Walks each range in 4 MiB windows and tests every 512-byte offset with a
// cheap byte filter before the full volume detection. What the source knows
// to be holes (ByteSource::next_data) is passed over unread: no header lies
// in zeros, and a window goes on from just before where the data resumes, so
// that a header whose first bytes are zeros is still seen whole. A volume is accepted
// when its header states a size above 64 KiB that ends at most 1 MiB past the
// source, it overlaps no `known` partition, and it is no FAT12 under 512 KiB;
// nothing inside an accepted volume is examined again. Answers the volumes
// in the order found, marked lost, index 0 (the caller numbers them). Never
// fails: a read error or short read ends the search of its range only.
std::vector<PartInfo> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                           std::span<const PartInfo> known);
// The same, asking `control` between windows: no value when it said stop.
std::optional<std::vector<PartInfo>> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                                          std::span<const PartInfo> known,
                                                          const LostSearchControl& control);

}  // namespace zelto
