// Arbitrary bytes into the thumbnail decoders (scaled JPEG with its EXIF
// orientation and embedded picture, PNG, GIF, BMP, WebP) and the encoder.
// The first byte picks the size asked for; the content picks the decoder.
// Nothing may crash, and every picture keeps its declared shape.

#include <cstddef>
#include <cstdint>

#include "meta/exif.hpp"
#include "thumb/thumbnail.hpp"
#include "fuzz_support.hpp"

namespace fuzz_thumb_local {

using zelto::fuzz::check;

void check_picture(const zelto::RgbPicture& p) {
  check(p.rgb.size() == size_t{p.width} * p.height * 3);
}

ZELTO_FUZZ_TARGET(fuzz_thumb) {
  if (size < 1) return 0;
  const uint32_t side = 48 + data[0] * 2;
  const zelto::ByteSpan in(data + 1, size - 1);
  if (auto p = zelto::decode_jpeg_scaled(in, side)) {
    check_picture(*p);
    check(p->width <= side && p->height <= side);
    check(zelto::encode_thumbnail_jpeg(*p).has_value());
  }
  if (auto e = zelto::find_exif_segment(in))
    if (auto p = zelto::decode_jpeg_scaled(*e, side)) check_picture(*p);
  if (auto p = zelto::decode_general(in)) {
    check_picture(*p);
    auto fitted = zelto::resize_to_fit(*p, side);
    check_picture(fitted);
    check(fitted.width <= side && fitted.height <= side);
  }
  return 0;
}

}  // namespace fuzz_thumb_local
