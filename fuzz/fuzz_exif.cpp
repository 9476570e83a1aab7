// Arbitrary bytes into the EXIF reader and the embedded-picture finder, as a
// JPEG and as bare TIFF data wrapped in one. Nothing may crash or read
// outside its input; an embedded picture always lies inside the input.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "meta/exif.hpp"
#include "fuzz_support.hpp"

namespace fuzz_exif_local {

using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_exif) {
  const zelto::ByteSpan in(data, size);
  zelto::MediaMetadata md;
  zelto::read_exif(in, md);
  if (auto pic = zelto::find_exif_segment(in)) check(pic->size() <= size);
  // The same bytes as the TIFF data of one EXIF segment, so that the IFD
  // walk is reached without the fuzzer first finding the segment layout.
  if (size <= 65000) {
    std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t((size + 8) >> 8), uint8_t(size + 8), 'E', 'x', 'i', 'f', 0, 0};
    j.insert(j.end(), data, data + size);
    zelto::MediaMetadata m2;
    zelto::read_exif(j, m2);
    if (auto pic = zelto::find_exif_segment(j)) check(pic->size() <= size);
    zelto::TiffData t{in, size > 0 && data[0] == 'M'};
    for (const auto& e : zelto::read_ifd(t, size > 1 ? data[1] : 0)) zelto::exif_ascii(t, e);
  }
  return 0;
}

}  // namespace fuzz_exif_local
