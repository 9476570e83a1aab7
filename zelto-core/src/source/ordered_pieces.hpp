#pragma once
// Pieces of a long pass over a source (its windows) prepared on a few cores
// ahead of the caller and taken by the caller one after the other, in order.
// The helper threads live for the whole call, and the caller prepares the
// piece it needs next itself whenever no helper has claimed it, so the pass
// never waits for a helper that has not been given a core yet: on a busy
// machine it goes at least about as fast as the caller alone.

#include <cstddef>
#include <functional>

#include "limits.hpp"

namespace zelto {

// Runs prepare(i, slot) once for every i in [0, count) (on the caller or a
// helper; slot = i % slots, so that a caller keeping `slots` buffers finds
// piece i in buffer slot), and take(i, slot) on the caller, in index order,
// each after its prepare. At most `slots` pieces are prepared and not yet
// taken. take answering false ends the call: the pieces not taken are
// dropped, the helpers finish the piece they are on. An exception of
// prepare(i) is thrown again when piece i would be taken; one of take ends
// the call as false does and is thrown again. Nothing of the call runs after
// it returns. prepare must be safe to call from several threads at once for
// different slots. At most `most_helpers` helper threads join (and no more
// than spread_helper_count allows), never more than slots - 1.
void ordered_pieces(size_t count, size_t slots, const std::function<void(size_t i, size_t slot)>& prepare,
                    const std::function<bool(size_t i, size_t slot)>& take, unsigned most_helpers);

// Work a prepare hands out to be shared (the costly parts of one piece), so
// that the threads with no piece they may claim, because the pieces in
// flight wait for one slow piece to be taken, help with it instead of
// idling, and the thread that prepared a piece goes on to the next.
// `run_one` runs one unit of it and answers false when none is waiting; it
// must not throw (a unit keeps what it throws for the take). ordered_pieces
// sets the other three before any prepare runs and clears them before it
// returns: the prepare of the piece in `slot` calls hold(slot) before
// handing out its piece's work, then posted(), so that waiting threads look
// again; whoever finishes the piece's last unit calls release(slot). A held
// piece is taken only once released. Every unit handed out is run before
// the call returns, unless it ends early (its units are then dropped).
struct SharedWork {
  std::function<bool()> run_one;
  // Optional: runs one unit of the work of the piece in `slot` only, false
  // when none of it is waiting. Given, the caller waiting for a piece held
  // for its shared work runs that piece's units and no later piece's: it
  // alone takes the pieces, and a long unit of a later piece would keep the
  // piece it waits for, and every slot behind it, from being taken.
  std::function<bool(size_t slot)> run_one_of;
  std::function<void(size_t slot)> hold;
  std::function<void()> posted;
  std::function<void(size_t slot)> release;
};

// The same, with idle threads running `shared`'s work.
void ordered_pieces(size_t count, size_t slots, const std::function<void(size_t i, size_t slot)>& prepare,
                    const std::function<bool(size_t i, size_t slot)>& take, unsigned most_helpers,
                    SharedWork& shared);

}  // namespace zelto
