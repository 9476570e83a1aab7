#pragma once
// The samples an MP4 or QuickTime file's index places in its media data,
// checked against the bytes there. The index ("moov") adds up by itself
// whatever lies in the media data, and in a file written for streaming it
// comes first: cut and written over, such a file still has a whole index.
// Each sample's bytes must begin as its coding says, and where the coding
// frames its data (the length-prefixed units of H.264 and H.265) the frames
// must fill the sample exactly.

#include <cstdint>

#include "source/byte_source.hpp"

namespace zelto {

struct SampleCheck {
  enum class Kind : uint8_t {
    Whole,      // every sample of every track checked and found as its coding says
    Broken,     // a sample whose bytes are not of its coding: the file ends before it
    Unchecked,  // a track of a coding the check does not know, or an index too large
  };
  Kind kind = Kind::Unchecked;
  // Broken: where the first sample that does not hold begins (from the
  // file's start).
  uint64_t broken_at = 0;
};

// `moov`: the index box's payload (after its 8-byte header), `file_end`: the
// file's length as its box walk gave it. Sample offsets are counted from
// `offset`, the file's start on the source. A read error is thrown.
SampleCheck check_samples(const ByteSource& src, uint64_t offset, ByteSpan moov, uint64_t file_end);

}  // namespace zelto
