#pragma once
// A long pass over a source in blocks held in a ring of buffers, its work
// split into steps that any thread of the pass may do: filling each block (the
// reading), chains that must see the blocks in order (one digest each),
// pieces of a block done in any order (its chunks compressed), and the
// caller's own taking of each block in order (writing it, polling the stop,
// telling progress). Whichever thread is free claims the next step, the
// caller too whenever it has nothing to take, so on a machine with no core to
// spare the pass never waits on a helper thread that has not been given one:
// it goes on at the pace of the threads that do run. Every step reads the
// block's buffer in place; nothing is copied from one step to the next.

#include <cstddef>
#include <functional>
#include <vector>

namespace zelto {

struct BlockPass {
  size_t blocks = 0;  // in the pass
  size_t slots = 2;   // blocks held at once; block i lives in slot i % slots
  // Fills block i into its slot: in index order, each after the one before
  // has returned and once the slot's former block is done with.
  std::function<void(size_t i, size_t slot)> fill;
  // Chains, each called for every block in index order, a block only after
  // the one before has returned: after the block's fill or, for a chain
  // marked in after_take, after its take. Different chains run at once.
  std::vector<std::function<void(size_t i, size_t slot)>> chains;
  std::vector<bool> after_take;  // per chain; a chain without an entry is false
  // piece(i, slot, p, hand) for every p < pieces_per_block of every block,
  // after the block's fill, in any order and at once on several threads;
  // `hand` is the calling thread's number in the pass (0 the caller, below
  // block_pass_hands), for state kept per thread.
  size_t pieces_per_block = 0;
  std::function<void(size_t i, size_t slot, size_t piece, unsigned hand)> piece;
  // On the caller, in index order, after the block's fill and all its
  // pieces. False ends the pass: nothing is filled, pieced or taken after
  // it, and every chain sees every block before this one before the pass
  // returns (never one it had not seen yet from here on).
  std::function<bool(size_t i, size_t slot)> take;
  // Helper threads beside the caller; no more than spread_helper_count
  // allows.
  unsigned most_helpers = 0;
};

// The hands (caller and helpers) a pass with this cap may use.
unsigned block_pass_hands(unsigned most_helpers);

// Runs the pass and returns when it has ended: nothing of it runs after.
// An exception of fill(i) or of a piece of block i is thrown again where
// take(i) would have run; one of a chain or of take is thrown again at once.
// Either ends the pass without waiting for the chains.
void run_block_pass(const BlockPass& pass);

// For tests: the helper threads of the passes (and of the other hand-overs
// that ask helper_threads_held) started from now on do no work until their
// call ends, as on a machine with no core to spare for them; the caller then
// does everything.
void hold_helper_threads(bool held);
bool helper_threads_held();

}  // namespace zelto
