#pragma once
// What proves a discovered RAID geometry, and the ranking that follows from
// it: shared by the search (detect.cpp) and the choice (choose.cpp).
//
// The search ranks thousands of geometries by the structures they read
// over the disks' first bytes. The best of them then have their live files
// and their structures read through the whole disks, every read written
// down with what it proved (trace.hpp). Items that check themselves and
// name their own place (a file whose format checks it whole, a record or
// block carrying its own number or address) prove only the bytes they were
// read from: a geometry that places every read of such a proof on the same
// bytes of the same disks reads the very same content and gets the very
// same answers, and so is not told apart by it, whatever it does elsewhere.
// So each other geometry that reads the structures as well is followed
// along the reads of an evaluated one:
//   - it places them all on the same bytes: it reads what that one reads;
//   - the first read it places elsewhere, on other bytes, is an item that
//     proved a place: it reads that item wrong and is refuted;
//   - the first such read is anything else (the way to the items, or an
//     item that did not prove): it goes its own way, and is evaluated
//     itself.
// The best proven geometry is stated only when every other one is refuted,
// reads less of the content right, or is the same array.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raid_detect/detect.hpp"

namespace zelto {

// Items that read wrong which a proven geometry may have, per ten read: a
// file damaged on the disks reads wrong under every geometry.
inline constexpr uint64_t kRaidWrongPerTen = 1;

// Data chunks in one stripe of an array of this level with `slots` positions.
uint64_t raid_data_per_stripe(RaidLevel level, size_t slots);

// The order of the candidates (keep_best_candidates): proven first, by what
// their proof tells; then by their structures.
bool raid_ranks_before(const RaidCandidate& a, const RaidCandidate& b);
// Two proven candidates whose proofs tell nothing apart (as many items read
// right and wrong); unproven ones whose structures read alike.
bool raid_alike(const RaidCandidate& a, const RaidCandidate& b);

// The candidates of the search, ranked by their structures, proven as the
// header says; ranked again, geometries that read the same bytes as a
// better one dropped, the first 10 kept.
std::vector<RaidCandidate> prove_candidates(std::vector<RaidCandidate> found, const std::vector<SourcePtr>& disks);

}  // namespace zelto
