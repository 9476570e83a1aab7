#pragma once
// Counting the macroblocks an H.264 intra slice codes, by reading its CABAC
// slice data through to its stop bit. A slice header reads the same under
// any picture size an encoder's settings allow; its data does not: each
// macroblock's contexts come from the macroblocks to its left and above,
// which the picture's width places, and the slice must end, on the last
// macroblock it codes, exactly at its stop bit. Read under another picture
// size the data loses step within the first rows and fails, or ends on a
// count that does not fill the picture. The index rebuild uses this to prove
// that a donor's parameter sets have the video's picture size.

#include <cstdint>
#include <optional>

#include "mp4rebuild/slice_header.hpp"

namespace zelto {

struct IntraSliceSpan {
  uint32_t first_mb = 0;  // first_mb_in_slice
  uint32_t mbs = 0;       // macroblocks the slice codes
  uint32_t pic_mbs = 0;   // macroblocks in a picture of the SPS's size
};

// `unit`: a whole slice NAL unit, header byte included. Nothing when it is
// not an I slice of a progressive 4:2:0 or monochrome picture coded with
// CABAC, when its header does not read under `sets`, when it holds an I_PCM
// macroblock, or when its data does not parse to an end_of_slice_flag inside
// the picture just before the slice's stop bit.
std::optional<IntraSliceSpan> read_intra_slice(ByteSpan unit, const ParamSets& sets);

}  // namespace zelto
