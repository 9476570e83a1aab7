#pragma once
// Spreading the independent pieces of one large request over a few cores.
// The calling thread works through the pieces itself, beside a few plain
// threads started for the call and joined before it returns (the core keeps
// no pool of threads). Nested calls and many callers at once cannot
// deadlock: every call's pieces are worked by threads of its own.

#include <cstddef>
#include <functional>

#include "limits.hpp"

namespace zelto {

// Runs work(i) once for every i in [0, count) and returns when every piece
// that was started has finished (nothing of the call runs after it returns).
// Pieces are claimed in index order by the caller and by each helper that
// joins. When a piece throws, the pieces not yet claimed are skipped and the
// exception of the lowest-numbered failing piece is thrown again here: the
// one a loop over the pieces in order would have met first. work must be
// safe to call from several threads at once for different i. At most
// `most_helpers` helper threads join (and no more than spread_helper_count
// allows).
void spread_pieces(size_t count, const std::function<void(size_t)>& work,
                   unsigned most_helpers = limits::kMaxSpreadHelpers);

// The most helper threads one call starts from now on, at most the
// available cores less one and the call's own cap; 0 makes every call run
// on its caller alone. For measuring one thread beside many.
void set_spread_helpers(unsigned n);
// The helper threads a call with enough pieces and this cap starts now.
unsigned spread_helper_count(unsigned most_helpers = limits::kMaxSpreadHelpers);

}  // namespace zelto
