#pragma once
// Finding the geometry of RAID disks that carry no description of their
// array (a dead controller, a NAS, lost md metadata): every plausible level,
// chunk size, parity layout and disk order is built over in-memory copies of
// the disks' first bytes and ranked by how coherent its partitions and file
// systems read.

#include <cstdint>
#include <functional>
#include <vector>

#include "raid/raid_source.hpp"

namespace zelto {

struct RaidCandidate {
  std::vector<uint64_t> order;  // member numbers (indexes into the disks given) in array order
  uint64_t chunk = 0;           // bytes
  double score = 0;             // coherence; only candidates above 0 are kept
  RaidLayout layout = RaidLayout::LeftSymmetric;  // left-symmetric for levels without parity
  RaidLevel level = RaidLevel::R0;                // r0, r1, r5 or r6
};

// The best candidates first, at most 10. `stop` (may be empty) is asked before
// each candidate geometry is built; when it answers true the candidates found
// so far are ranked and returned. More disks than
// limits::kMaxRaidDiscoveryDisks are refused with a CoreError asking for the
// disk order (their orders alone would run for hours).
std::vector<RaidCandidate> detect_raid_params(const std::vector<SourcePtr>& members,
                                              const std::function<bool()>& stop);

// How coherent the volume's partitions and file systems look; 0 for nothing.
double score_raid_candidate(const SourcePtr& volume);

// By score, highest first, generation order kept among equal scores; the
// first 10.
std::vector<RaidCandidate> keep_best_candidates(std::vector<RaidCandidate> candidates);

// Every ordering of 0 … n − 1, in lexicographic order.
std::vector<std::vector<uint64_t>> member_orders(size_t n);

// The array parameters of a candidate over the given disks (in the
// candidate's order, data offset 0; near 2, far 1, no member limit).
RaidParams raid_params_with_members(const RaidCandidate& candidate, const std::vector<SourcePtr>& members);

}  // namespace zelto
