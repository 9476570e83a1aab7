#pragma once
// What proves a discovered RAID geometry, and the ranking that follows from
// it: shared by the search (detect.cpp) and the choice (choose.cpp).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raid_detect/detect.hpp"

namespace zelto {

// Data chunks in one stripe of an array of this level with `slots` positions.
uint64_t raid_data_per_stripe(RaidLevel level, size_t slots);

// The candidates of the search, ranked by their structures; the best of
// them then read their live files whole through the disks, which decides
// what each proves (RaidCandidate's proof fields); ranked again, geometries
// that read the same bytes as a better one dropped, the first 10 kept.
std::vector<RaidCandidate> prove_candidates(std::vector<RaidCandidate> found, const std::vector<SourcePtr>& disks);

}  // namespace zelto
