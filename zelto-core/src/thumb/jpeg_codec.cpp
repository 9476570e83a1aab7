// JPEG through libjpeg-turbo: scaled decoding and the thumbnail encoder.
//
// libjpeg reports fatal errors through a callback that must not return; it
// jumps back to the setjmp of the function that drives the library. Every
// object with a destructor in those functions is declared before the setjmp,
// so the jump skips none.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "limits.hpp"
#include "meta/exif.hpp"
#include "thumb/thumbnail.hpp"

namespace zelto {

namespace {

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void on_fatal(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }
// Warnings (a truncated stream among them) are not printed; the decoder goes
// on with what it has.
void on_message(j_common_ptr) {}

void init_errors(ErrorJump& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = on_fatal;
  e.mgr.output_message = on_message;
}

// Decodes at the scale chosen for `wanted`; fills `out` or answers false.
bool decode_scaled(ByteSpan bytes, uint32_t wanted, RgbPicture& out, Bytes& row) {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  init_errors(err);
  cinfo.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const uint64_t W = cinfo.image_width, H = cinfo.image_height;
  unsigned k = 8;
  for (unsigned s : {1u, 2u, 4u}) {
    if ((W * s + 7) / 8 >= wanted || (H * s + 7) / 8 >= wanted) {
      k = s;
      break;
    }
  }
  cinfo.scale_num = k;
  cinfo.scale_denom = 8;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&cinfo);
  const uint64_t ow = cinfo.output_width, oh = cinfo.output_height;
  // A header can declare a picture far larger than its file: refuse before
  // the decoder allocates anything for it.
  if (ow == 0 || oh == 0 || ow * oh > limits::kMaxThumbDecodePixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const unsigned comps = cmyk ? 4 : grey ? 1 : 3;
  out.width = static_cast<uint32_t>(ow);
  out.height = static_cast<uint32_t>(oh);
  out.rgb.assign(ow * oh * 3, 0);
  row.assign(ow * comps, 0);
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != static_cast<int>(comps) || cinfo.output_width != ow || cinfo.output_height != oh) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const size_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    uint8_t* d = out.rgb.data() + y * ow * 3;
    if (comps == 3) {
      std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(ow * 3), d);
    } else if (comps == 1) {
      for (size_t x = 0; x < ow; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = row[x];
    } else {
      for (size_t x = 0; x < ow; ++x) {
        const unsigned K = row[4 * x + 3];
        d[3 * x] = static_cast<uint8_t>(row[4 * x] * K / 255);
        d[3 * x + 1] = static_cast<uint8_t>(row[4 * x + 1] * K / 255);
        d[3 * x + 2] = static_cast<uint8_t>(row[4 * x + 2] * K / 255);
      }
    }
  }
  // A stream that ends early has already been padded by the decoder (with a
  // warning); what was read is kept.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encode(const RgbPicture& p, unsigned char*& mem, unsigned long& len) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  init_errors(err);
  cinfo.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &len);
  cinfo.image_width = p.width;
  cinfo.image_height = p.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  // 4:2:0: luma sampled 2 x 2, both chroma planes 1 x 1.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t{p.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(p.rgb.data() + cinfo.next_scanline * stride)};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<RgbPicture> decode_jpeg_scaled(ByteSpan bytes, uint32_t size) {
  MediaMetadata md;
  read_exif(bytes, md);
  RgbPicture pic;
  Bytes row;
  if (bytes.empty() || !decode_scaled(bytes, std::min<uint32_t>(size, 65535), pic, row)) return std::nullopt;
  if (pic.rgb.size() < size_t{pic.width} * pic.height * 3) return std::nullopt;
  return apply_orientation(resize_to_fit(pic, size), md.orientation);
}

std::optional<Bytes> encode_thumbnail_jpeg(const RgbPicture& p) {
  if (p.width == 0 || p.height == 0 || p.width > 640 || p.height > 640 ||
      p.rgb.size() < size_t{p.width} * p.height * 3)
    return std::nullopt;
  unsigned char* mem = nullptr;
  unsigned long len = 0;
  const bool ok = encode(p, mem, len);
  std::optional<Bytes> out;
  if (ok && mem && len > 0) out = Bytes(mem, mem + len);
  std::free(mem);
  return out;
}

}  // namespace zelto
