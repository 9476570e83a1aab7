#pragma once
// The current piece's own MCUs, decoded once for a run of its cluster
// boundaries. Judging how well the piece's own next bytes meet it at each
// boundary decodes those bytes from the boundary's seam state, and the
// canvases decode the rows before each boundary: boundaries a cluster apart
// decode and render the same MCUs two or three times over. Every one of
// those decodes starts from a state of the one decode of the bytes held from
// the picture's start (its checkpoints, or a state a decode from one reached
// well before the end of the bytes it had), so each MCU it completes, and
// each state it passes well before the end of its bytes, is that decode's.
// Here that decode is made once, with the state after every MCU and every
// MCU's tile; only the last MCUs before the end of a shorter decode's bytes
// are decoded again, to see where it stops.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "defrag/block_decode.hpp"
#include "defrag/search_state.hpp"

namespace zelto::reassembly {

class OwnDecode {
 public:
  explicit OwnDecode(const Search& s) : s_(s) {}
  // Makes `from` (a state of the decode of the bytes held) one of those
  // held, starting again from it when it is not.
  void start_at(const DecoderState& from);
  // Whether the states after MCUs up to `end` are held, decoding on as far
  // as needed; false when the decode stops first.
  bool reach(uint32_t end);
  // What a decode from `from` over the bytes held up to `end_pos` only,
  // stopping after MCU `limit` − 1, gives: the same stop, position and MCU
  // count. `from` is held (start_at).
  SeamDecode decode_to(const DecoderState& from, uint64_t limit, uint64_t end_pos);
  // For MCUs held: the state before MCU m (after m − 1), its tile, and the
  // tile's pixel sum.
  const DecoderState& state_at(uint32_t m) const { return states_[m - first_]; }
  const Tile& tile(uint32_t m) const { return tiles_[m - first_]; }
  uint64_t sum(uint32_t m) const { return sums_[m - first_]; }
  // Whether the state before MCU m is held.
  bool holds(uint32_t m) const { return !states_.empty() && m >= first_ && m - first_ < states_.size(); }
  // Forgets the MCUs before m (no later boundary looks at them).
  void drop_before(uint32_t m);

 private:
  // Decodes on by up to `mcus` MCUs; false when nothing more can be decoded.
  bool decode_on(uint32_t mcus);

  const Search& s_;
  uint32_t first_ = 0;                // the MCU of states_[0]
  std::deque<DecoderState> states_;   // [k]: the state before MCU first_ + k
  std::deque<Tile> tiles_;            // [k]: MCU first_ + k; one fewer than states_
  std::deque<uint64_t> sums_;
  std::vector<Tile> spare_;  // tiles dropped, their pixel buffers reused
  bool stopped_ = false;  // the decode stopped (or the frame ended) after the last state held
};

}  // namespace zelto::reassembly
