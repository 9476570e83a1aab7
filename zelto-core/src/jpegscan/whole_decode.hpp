#pragma once
// Whether a JPEG of a coding the stream scanner does not follow (progressive,
// arithmetic-coded, sequential in several scans) decodes whole: libjpeg-turbo
// reads every scan to the end marker without a single complaint (no corrupt
// data, no marker inside a scan, no bytes between a scan and the next
// marker), and that end marker is the last two bytes given. Such a file's
// end marker alone says little: a piece of one followed by another picture
// runs on to that picture's end marker.

#include <cstdint>

#include "source/binary.hpp"

namespace zelto {

enum class WholeDecode : uint8_t {
  Whole,
  Broken,     // libjpeg found something wrong, or no JPEG at all
  Unchecked,  // larger than limits::kMaxJpegCheckPixels, or more than
              // limits::kMaxJpegCheckScans scans: not decoded
};
WholeDecode jpeg_whole_decode(ByteSpan jpeg);

}  // namespace zelto
