#pragma once
// How well a candidate meets the picture across a seam: the pixels of its
// first MCUs against those of the picture above and to the left of them,
// against how the picture's own tiles meet, plus how far the bytes it spends
// per MCU are from the picture's.

#include <cmath>
#include <cstdint>
#include <optional>

#include "defrag/block_decode.hpp"
#include "defrag/continuity.hpp"
#include "defrag/own_decode.hpp"
#include "defrag/search_state.hpp"

namespace zelto::reassembly {

// Summed absolute differences of the pixels that meet where `cur` touches
// the tile on its left, or the tile above it.
uint64_t left_edge_difference(const Tile& left, const Tile& cur);
uint64_t top_edge_difference(const Tile& up, const Tile& cur);

// The picture's tiles rendered in order, MCU after MCU, the last two rows
// kept: the canvases of the cluster boundaries of one piece, taken in order,
// then cost one decode of the piece between them instead of two MCU rows
// each (a wide, grainy picture spends a megabyte on two rows).
// With `own`, the MCUs come from the piece's own decode where they can
// (the same tiles, and the same work counted as decoding them here).
class TileRoll {
 public:
  explicit TileRoll(const Search& s, OwnDecode* own = nullptr);
  // Whether tiles [first, end) are at hand, decoding on (or from the
  // checkpoint nearest `first`) as needed; false when the bytes end first.
  bool reach(uint32_t first, uint32_t end);
  const Tile& at(uint32_t m) const { return ring_[m % ring_.size()]; }
  // The sum of the tile's pixels, taken once when it was painted (the
  // canvases of neighbouring boundaries share most of their tiles).
  uint64_t sum_at(uint32_t m) const { return sums_[m % sums_.size()]; }

 private:
  const Search& s_;
  std::vector<Tile> ring_;
  std::vector<uint64_t> sums_;
  OwnDecode* own_;
  DecoderState state_;
  bool whole_mcus_ = false;  // state_ is a state of the decode of the bytes held, after a whole MCU
  bool started_ = false;
  uint32_t kept_from_ = 0;  // the first MCU of the ring's tiles
};

// The plan of cutting the current fragment `rel` bytes after its start: the
// state to resume from, the MCUs before the cut, the tiles the seam is
// judged against; none in a later pass without a checkpoint before the cut.
// With `roll`, the tiles come from it.
std::optional<CutPlan> plan_cut(const Search& s, int pass, uint64_t rel, TileRoll* roll = nullptr);

// The seam score of the candidate `block` at disk `offset`, continuing the
// picture at the plan's cut; none when it does not decode as this picture
// or gives too few pixels to compare.
// `enough`: a candidate whose score is sure to be above it is not scored
// to the end (none is given).
// `continuity`: where given, whether the candidate's MCUs meet the rows
// above the cut as the picture's own rows meet (Unknown when it was not
// turned into pixels).
std::optional<double> score_candidate(const Search& s, const CutPlan& p, ByteSpan block, uint64_t offset,
                                      ScoreScratch& scratch, double enough = HUGE_VAL,
                                      Continuity* continuity = nullptr);
// The same for the piece's own next `length` bytes behind the plan's cut
// (held in the bytes assembled), from the piece's own decode: the same score,
// and the same work counted.
std::optional<double> score_own_bytes(const Search& s, const CutPlan& p, uint64_t length, OwnDecode& own,
                                      ScoreScratch& scratch);

}  // namespace zelto::reassembly
