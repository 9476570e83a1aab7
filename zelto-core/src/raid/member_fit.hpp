#pragma once
// Whether a disk that carries no md superblock (wiped, or torn) is the
// member an array lacks: the array's own redundancy tells. Under RAID 4, 5
// and 6 the blocks of every slot but a row's syndrome add up to zero by
// XOR, the disk standing in the empty slot; under RAID 1 the disk holds
// the same bytes as a copy present. Blocks are sampled at the start of the
// member's chunk rows and at rows spread over the whole member; only
// blocks where something is written count, and enough of them must. One
// that does not add up refuses the disk: a member that left the array
// before later writes holds stale data, which would read wrong.

#include <cstddef>

#include "raid/raid_source.hpp"

namespace zelto {

// `disk` read from the data offset of the array's present members fits
// the empty slot `slot` of `params` (levels without redundancy never do).
bool raid_member_fits(const RaidParams& params, size_t slot, const SourcePtr& disk);

}  // namespace zelto
