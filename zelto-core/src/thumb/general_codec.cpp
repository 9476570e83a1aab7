// PNG, GIF, BMP and WebP, recognised by their content, decoded whole to RGBA
// and flattened onto light grey. Each decoder's header is read first; a
// picture above limits::kMaxThumbDecodePixels is refused before its pixels
// are allocated.

#include <cstring>

#include <gif_lib.h>
#include <png.h>
#include <stb_image.h>
#include <webp/decode.h>

#include "limits.hpp"
#include "thumb/thumbnail.hpp"

namespace zelto {

namespace {

// The product is taken in 64 bits: sides of 65536 by 65536 give 4294967296, where 32 bits would
// wrap to 0 and pass.
bool area_ok(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w * h <= limits::kMaxThumbDecodePixels; }

struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes px;  // 4 bytes a pixel
};

std::optional<Rgba> decode_png(ByteSpan b) {
  png_image image;
  // libpng expects the structure zeroed apart from the version before a read begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) return std::nullopt;
  if (!area_ok(image.width, image.height)) {
    // A successful begin holds decoder state that must be released when the read is given up.
    png_image_free(&image);
    return std::nullopt;
  }
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from the format; it also
  // makes libpng convert palette, grey and 16-bit pictures to RGBA.
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, top row first. On success libpng releases its own
  // state.
  if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<Rgba> decode_webp(ByteSpan b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h) || !area_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h)))
    return std::nullopt;
  Rgba out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), Bytes(size_t(w) * size_t(h) * 4)};
  // The stride is w * 4 bytes, matching the packed buffer allocated above.
  if (!WebPDecodeRGBAInto(b.data(), b.size(), out.px.data(), out.px.size(), w * 4)) return std::nullopt;
  return out;
}

std::optional<Rgba> decode_bmp(ByteSpan b) {
  int w = 0, h = 0, comp = 0;
  const int len = static_cast<int>(b.size());
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp) || !area_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h)))
    return std::nullopt;
  // The final 4 forces RGBA output whatever the file holds; comp only receives the file's own
  // channel count.
  unsigned char* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 4);
  if (!px) return std::nullopt;
  // The pixels are copied because stb owns its buffer, which has to go back through
  // stbi_image_free.
  Rgba out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), Bytes(px, px + size_t(w) * size_t(h) * 4)};
  stbi_image_free(px);
  return out;
}

// Read cursor handed to giflib as user data; it lives in decode_gif's frame and so outlasts the
// decoder handle.
struct GifInput {
  ByteSpan data;
  size_t pos = 0;
};

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* in = static_cast<GifInput*>(g->UserData);
  // pos never passes the end of the data, so the subtraction cannot wrap. Near the end fewer bytes
  // than asked are returned, which giflib takes as a read failure.
  const size_t take = std::min<size_t>(static_cast<size_t>(n < 0 ? 0 : n), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

// The first picture of a GIF drawn on a transparent canvas of the logical
// screen's size (the picture's own size when the screen is given as 0).
std::optional<Rgba> decode_gif(ByteSpan b) {
  GifInput input{b, 0};
  int error = 0;
  GifFileType* g = DGifOpen(&input, gif_read, &error);
  if (!g) return std::nullopt;
  std::optional<Rgba> result;
  // -1 equals no colour index, so without a graphics control block no pixel is skipped as
  // transparent.
  int transparent = -1;
  bool done = false;
  while (!done) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) break;
      // ext[0] is the block's length and the data starts at ext + 1.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      bool bad = false;
      // The remaining sub-blocks must be read before the next record can be found; ext becomes
      // null at the end of the extension.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) {
          bad = true;
          break;
        }
      }
      if (bad) break;
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) break;
      const GifImageDesc& d = g->Image;
      // A picture's own colour table takes precedence over the one shared by the file.
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
      const uint32_t fw = static_cast<uint32_t>(std::max(0, d.Width));
      const uint32_t fh = static_cast<uint32_t>(std::max(0, d.Height));
      uint32_t cw = static_cast<uint32_t>(std::max(0, g->SWidth));
      uint32_t ch = static_cast<uint32_t>(std::max(0, g->SHeight));
      if (cw == 0 || ch == 0) {
        cw = fw;
        ch = fh;
      }
      // Both areas are checked because they are independent: the canvas sizes the output, the
      // picture sizes the line buffer and the row list.
      if (!map || !area_ok(cw, ch) || !area_ok(fw, fh)) break;
      Rgba out{cw, ch, Bytes(size_t{cw} * ch * 4, 0)};
      std::vector<GifPixelType> line(fw);
      // Row order of an interlaced picture: four passes.
      std::vector<uint32_t> rows;
      rows.reserve(fh);
      if (d.Interlace) {
        for (uint32_t start : {0u, 4u, 2u, 1u}) {
          // For ten rows the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9.
          const uint32_t step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
          for (uint32_t y = start; y < fh; y += step) rows.push_back(y);
        }
      } else {
        for (uint32_t y = 0; y < fh; ++y) rows.push_back(y);
      }
      size_t drawn = 0;
      for (uint32_t y : rows) {
        if (DGifGetLine(g, line.data(), static_cast<int>(fw)) == GIF_ERROR) break;
        ++drawn;
        const int64_t cy = int64_t{d.Top} + y;
        // The picture may lie partly outside the canvas. Its row has already been read by then,
        // since the compressed rows come strictly in sequence.
        if (cy < 0 || cy >= ch) continue;
        for (uint32_t x = 0; x < fw; ++x) {
          const int64_t cx = int64_t{d.Left} + x;
          if (cx < 0 || cx >= cw) continue;
          const int idx = line[x];
          // Skipped pixels keep the canvas's zero alpha; the bound also keeps an index past the
          // colour table from being looked up.
          if (idx == transparent || idx >= map->ColorCount) continue;
          uint8_t* p = out.px.data() + (size_t(cy) * cw + size_t(cx)) * 4;
          p[0] = map->Colors[idx].Red;
          p[1] = map->Colors[idx].Green;
          p[2] = map->Colors[idx].Blue;
          p[3] = 255;
        }
      }
      // A picture cut short keeps the rows that were read.
      if (drawn > 0) result = std::move(out);
      // Set even when no row was read, so later pictures in the file are never tried.
      done = true;
    } else if (type == TERMINATE_RECORD_TYPE) {
      break;
    }
  }
  // Every way out of the loop comes through here; the colour tables belong to g and are not used
  // after it.
  DGifCloseFile(g, &error);
  return result;
}

bool starts(ByteSpan b, std::string_view magic, size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

std::optional<RgbPicture> decode_general(ByteSpan b) {
  std::optional<Rgba> rgba;
  // The content alone picks the decoder. For WebP the check skips bytes 4 to 7, the RIFF size
  // field, and looks for the second mark at 8.
  if (starts(b, "\x89PNG\r\n\x1a\n")) rgba = decode_png(b);
  else if (starts(b, "GIF87a") || starts(b, "GIF89a")) rgba = decode_gif(b);
  else if (starts(b, "BM")) rgba = decode_bmp(b);
  else if (starts(b, "RIFF") && starts(b, "WEBP", 8)) rgba = decode_webp(b);
  if (!rgba) return std::nullopt;
  RgbPicture out;
  out.width = rgba->width;
  out.height = rgba->height;
  const size_t n = size_t{out.width} * out.height;
  out.rgb.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    // Alpha weighs the pixel against grey 240: alpha 0 gives 240, alpha 255 keeps the colour, and
    // black at alpha 128 gives 127 * 240 / 255 = 119.
    const unsigned a = rgba->px[4 * i + 3];
    for (int c = 0; c < 3; ++c)
      out.rgb[3 * i + c] = static_cast<uint8_t>((rgba->px[4 * i + c] * a + (255 - a) * 240) / 255);
  }
  return out;
}

}  // namespace zelto
