#pragma once
// Small JPEG pictures of found images for the results explorer: the found
// file read through its data location, decoded (JPEG at a reduced scale,
// PNG, GIF, BMP and WebP whole), turned upright by its EXIF orientation,
// fitted into a square without enlarging, and encoded as baseline JPEG.
// Any failure yields no thumbnail and no message.

#include <cstdint>
#include <optional>

#include "source/binary.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto {

// 8-bit RGB, rows top to bottom, each exactly width * 3 bytes.
struct RgbPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes rgb;
};

// The whole pipeline. Only files of 1 byte to limits::kMaxThumbFileBytes are
// read; the bytes read before a failing read are what is decoded.
std::optional<Bytes> render_thumbnail(const ByteSource& source, const Found& found, uint32_t size);

// A JPEG decoded at the smallest of 1/8, 1/4 and 1/2 (else whole) whose
// width or height reaches min(size, 65535), fitted to `size` and turned
// upright by the orientation found in these same bytes. Nothing when it does
// not decode or would be larger than limits::kMaxThumbDecodePixels at that
// scale.
std::optional<RgbPicture> decode_jpeg_scaled(ByteSpan bytes, uint32_t size);

// PNG, GIF (first picture), BMP or WebP, recognised by content, flattened
// onto grey 240 by its alpha. Nothing for other content, a decode failure or
// a picture above limits::kMaxThumbDecodePixels.
std::optional<RgbPicture> decode_general(ByteSpan bytes);

// Fits the picture into size x size (never enlarging) with a separable
// triangle filter, vertical pass first.
RgbPicture resize_to_fit(const RgbPicture& picture, uint32_t size);

// Turns a picture by an EXIF orientation code (2 to 8; others unchanged).
RgbPicture apply_orientation(RgbPicture picture, uint16_t orientation);

// Baseline JPEG, quality 80, 4:2:0, standard Huffman tables, JFIF 1.02 with
// no density unit and no other application segment. Nothing for an empty
// picture, a short sample buffer, a side above 640, or an encoder failure.
std::optional<Bytes> encode_thumbnail_jpeg(const RgbPicture& picture);

}  // namespace zelto
