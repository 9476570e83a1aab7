#pragma once
// Spreading the independent pieces of one large request over a few cores.
// The calling thread works through the pieces itself; helper threads of one
// small process-wide set join in when they happen to be idle. A call never
// waits for a helper to come free, so nested calls and many callers at once
// cannot deadlock: whoever finds no idle helper does its pieces alone.

#include <cstddef>
#include <functional>

namespace zelto {

// Runs work(i) once for every i in [0, count) and returns when every piece
// that was started has finished (nothing of the call runs after it returns).
// Pieces are claimed in index order by the caller and by each helper that
// joins. When a piece throws, the pieces not yet claimed are skipped and the
// exception of the lowest-numbered failing piece is thrown again here: the
// one a loop over the pieces in order would have met first. work must be
// safe to call from several threads at once for different i.
void spread_pieces(size_t count, const std::function<void(size_t)>& work);

// The most helpers one call enlists from now on, at most the pool's size
// (the available cores less one, and limits::kMaxSpreadHelpers); 0 makes
// every call run on its caller alone. For measuring one thread beside many.
void set_spread_helpers(unsigned n);
// Helpers the pool has (started at the first call that can use one).
unsigned spread_pool_size();

}  // namespace zelto
