#pragma once
// The candidates for the piece that continues a picture at a cut: the marked
// blocks of the block map near the picture, outside the runs of other files
// and the picture's own pieces, read through windows that move forward and
// scored on several cores; and whether the block before one on the disk
// runs on into it as one stream.

#include <cstdint>
#include <vector>

#include "defrag/block_decode.hpp"
#include "defrag/search_state.hpp"

namespace zelto::reassembly {

// The marked blocks a continuation of the cut may begin at, in disk order.
// Each counts against the pass's budget `counter`; past it, `exhausted` is
// set and no more are given.
std::vector<uint64_t> candidate_blocks(const Search& s, const CutPlan& plan, uint64_t& counter, bool& exhausted);

// The scores below `ceiling` of the candidates at `offsets` (ascending), in
// disk order. Each candidate is scored against the ceiling alone, so that
// its score, and the work it counts against the search's, do not depend on
// which candidates share its piece of work nor on the machine's cores.
std::vector<Scored> score_candidates(const Search& s, const CutPlan& p, const std::vector<uint64_t>& offsets,
                                     BlockDecodes& decodes, double ceiling);

// Whether the block before `o` on the disk runs on into it as one stream:
// decoded from inside that block, the entropy data goes on across the
// boundary without a stop, and the MCUs there meet each other as the MCUs
// around them do. Such a block lies inside a run of some file: it rarely
// begins the piece a picture goes on with, even when it meets the seam well
// (a picture of fine texture, or one like it, meets it about as well
// anywhere). A piece that begins after another file's data does not run on
// from it: the decode stops there, or the MCUs across the boundary do not
// meet. False when that cannot be told.
bool runs_on_from_block_before(const Search& s, uint64_t o);

}  // namespace zelto::reassembly
