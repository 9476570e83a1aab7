#pragma once
// Disks holding JPEGs stored in several pieces, 4 KiB-aligned in random
// data, for the reassembly tests and benchmark.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "source/binary.hpp"
#include "types/data_loc.hpp"

namespace zelto::test {

struct FragmentedDisk {
  Bytes bytes;
  // Per picture: where each of its pieces lies, in file order.
  std::vector<std::vector<Extent>> pieces;
};

// One slot of the disk, in disk order: piece `piece` of picture `photo`, or
// (photo < 0) `piece` clusters of random bytes.
struct Slot {
  int photo;
  int piece;
};

// `cuts[p]`: the cluster counts of picture p's pieces but the last (which
// takes the rest, padded with random bytes to whole clusters).
FragmentedDisk fragmented_disk(const std::vector<Bytes>& photos, const std::vector<std::vector<uint32_t>>& cuts,
                               const std::vector<Slot>& slots, uint64_t seed);

// The bytes of a run list.
Bytes read_runs(ByteSpan disk, const std::vector<Extent>& runs);

}  // namespace zelto::test
