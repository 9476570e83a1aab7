#pragma once
// Where the current piece of a picture may end: the cluster boundaries a
// pass tries as cuts, the likeliest first, and how well the bytes the disk
// holds after each boundary go on with the picture.

#include <cstdint>
#include <optional>
#include <vector>

#include "defrag/search_state.hpp"

namespace zelto::reassembly {

// The cut positions of one pass, most likely first. First the cluster
// boundaries where the bytes that follow on the disk fit the picture worst:
// when a piece of another picture with the same Huffman tables follows, the
// decoder goes on through it (often to the last MCU) and the DC test may not
// answer, but that piece meets the picture across the seam far worse than
// the picture's own next cluster meets it anywhere else. Then the clusters
// just before where the decoder itself stops, then those before where the
// DC test puts the break. A piece followed by unrelated data stops the
// decoder within a few hundred bytes of the seam, so the second set holds
// it; the DC test answers on hard edges inside a sound picture too, so it
// comes last.
struct CutPosition {
  uint64_t rel;  // from the current fragment's start
  int set;       // 0: seam-like boundaries, 1: before the decoder's stop, 2: before the DC test's answer
};
// How well the bytes on the disk go on with the fragment at each cluster
// boundary: [i] is the seam score of the cluster after the boundary at
// (i + 1) clusters, none where it does not decode as part of the picture
// at all (foreign data, or the frame's end), or lies past the boundaries
// examined.
struct OwnFit {
  std::vector<std::optional<double>> at;
  double operator()(uint64_t rel) const {
    const uint64_t i = rel / kJpegBlock;
    return i >= 1 && i - 1 < at.size() && at[i - 1] ? *at[i - 1] : HUGE_VAL;
  }
};
struct Cuts {
  std::vector<CutPosition> positions;
  OwnFit own;
};
Cuts cut_positions(const Search& s, int pass);

}  // namespace zelto::reassembly
