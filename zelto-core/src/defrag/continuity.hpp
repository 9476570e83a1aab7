#pragma once
// Whether a picture's MCUs go on with the rows above them as the picture's
// own rows do: the proof that bytes decoded past some point are still this
// picture's. A decoder that passes a seam proves nothing (another picture of
// the same tables decodes on without a flaw); the picture itself does. Two
// MCU rows of one picture meet with about the step their pixels take inside
// each row; a piece of another picture, placed where this one's rows go on,
// meets the row above with a step of its own: other shapes, another
// brightness (its DC values ride on this picture's predictors). Steps are
// taken between means of 4 × 4 pixels, so that sensor grain averages out
// and the picture's shapes stay, and judged by the median over a run of
// MCUs, so that a few hard edges along a row boundary do not count.
//
// A band of the picture itself (a horizon, the edge of a bar chart's bars,
// a strip of text) can begin right at an MCU row boundary, and then the MCUs
// below it meet the row above with a step of their own too. But a seam puts
// another picture's MCUs below two row boundaries at once: those of the
// seam's row right of it, and those of the next row left of it. A band edge
// runs along one. So a seam is proven only where both runs break away.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "jpegscan/jpegscan.hpp"

namespace zelto::reassembly {

// How an MCU meets the MCU above it, in grey levels per 4 × 4 cell: the
// step across their shared edge less the steps just inside each (the
// picture's own slope there), and those inner steps.
struct EdgeStep {
  float excess = 0;
  float within = 0;
};
// None when the tiles are not of one width or lower than 8 rows.
std::optional<EdgeStep> step_below(const Tile& up, const Tile& cur);

enum class Continuity : uint8_t {
  Continues,  // the MCUs meet the rows above as the picture's own rows do
  Breaks,     // they meet them with a step of their own
  Unknown,    // too few MCUs to tell, or only one run that breaks away
};

// Whether the steps of a run of MCUs (`run`) are the picture's own (`own`:
// those of MCUs of the picture itself).
Continuity judge_steps(const std::vector<EdgeStep>& run, const std::vector<EdgeStep>& own);

// MCUs a run is judged on: at most this many; fewer than the minimum (of a
// run or of the picture's own) cannot tell.
inline constexpr uint32_t kContinuityMcus = 16;
inline constexpr size_t kMinContinuitySteps = 8;
// MCUs of the picture's own left of the seam, on its row, that the runs are
// judged against (else those of the row above).
inline constexpr uint32_t kContinuityOwnMcus = 32;

// The tile of an MCU, or none where it is not at hand.
using TileAt = std::function<const Tile*(uint32_t mcu)>;

// Whether the MCUs from `c` on (another piece's, if the picture breaks
// there) go on with the picture's MCUs before `c`: the run right of `c` on
// its row and the run at the start of the next row, each against the
// picture's own MCUs just before `c`. Both must break away for Breaks; one
// run alone that breaks away is Unknown.
Continuity continues_at(const JpegHeader& h, const TileAt& tile, uint32_t c);
// MCUs after `c` that continues_at looks at: those up to this many past it.
uint32_t continuity_reach(const JpegHeader& h);

// The first answer of the DC test over `dc` that marks where the picture's
// bytes end: one with an MCU around it (from a row before it to the test's
// window after it) from which the picture's MCUs break away from the rows
// above, or where that cannot be told. An answer around which the picture
// goes on everywhere is a hard edge of its own (text, bars, a horizon in a
// grainy photo) and is passed over. `data` holds the picture from its SOI,
// `checkpoints` the states of a decode of it (the MCUs are rendered from the
// nearest one).
std::optional<uint32_t> confirmed_dc_break(const JpegHeader& h, ByteSpan data,
                                           const std::vector<DecoderState>& checkpoints,
                                           const std::vector<int32_t>& dc);

}  // namespace zelto::reassembly
