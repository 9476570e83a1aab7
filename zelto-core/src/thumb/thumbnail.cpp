/*
 * Turns a found image into a small JPEG, in stages that each end the work without a thumbnail when
 * they yield nothing. Size and extension are checked before anything is read. The extension only
 * chooses the decoder: the JPEG one returns a picture already fitted and upright, the general one
 * a whole picture that is fitted here.
 */
#include "thumb/thumbnail.hpp"

#include "error/core_error.hpp"
#include "limits.hpp"
#include "meta/exif.hpp"
#include "recover/read_found.hpp"

namespace zelto {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The found file's bytes up to the first failing or empty read.
Bytes read_whole(const ByteSource& source, const Found& found) {
  Bytes buf(found.size, 0);
  size_t got = 0;
  // A read may deliver less than asked, so each goes on at got; what arrived before a failure is
  // kept.
  while (got < buf.size()) {
    size_t n = 0;
    try {
      n = read_found_bytes(source, found, got, std::span<uint8_t>(buf).subspan(got));
    } catch (const CoreError&) {
      break;
    }
    if (n == 0) break;
    got += n;
  }
  buf.resize(got);
  return buf;
}

}  // namespace

std::optional<Bytes> render_thumbnail(const ByteSource& source, const Found& found, uint32_t size) {
  if (found.size == 0 || found.size > limits::kMaxThumbFileBytes) return std::nullopt;
  const std::string ext = ascii_lower(found.ext);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  if (!jpeg && ext != "png" && ext != "gif" && ext != "bmp" && ext != "webp") return std::nullopt;
  const Bytes bytes = read_whole(source, found);
  if (bytes.empty()) return std::nullopt;
  std::optional<RgbPicture> pic;
  if (jpeg) {
    pic = decode_jpeg_scaled(bytes, size);
    if (!pic) {
      // Second chance: the bytes found in the EXIF data are decoded as a JPEG of their own.
      if (auto embedded = find_exif_segment(bytes)) pic = decode_jpeg_scaled(*embedded, size);
    }
  } else {
    pic = decode_general(bytes);
    if (pic) pic = resize_to_fit(*pic, size);
  }
  if (!pic) return std::nullopt;
  return encode_thumbnail_jpeg(*pic);
}

}  // namespace zelto
