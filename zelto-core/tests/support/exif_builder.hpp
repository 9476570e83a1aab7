#pragma once
// EXIF blocks built field by field, in either byte order, wrapped in a JPEG
// segment list: what the EXIF reader and the thumbnailer are tested with
// where a tool cannot write the damage or the exact values wanted.

#include <cstdint>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  Bytes value;  // already in the block's byte order
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian) : be_(big_endian) {}
  bool big_endian() const { return be_; }

  TiffEntry ascii(uint16_t tag, const std::string& text) const;  // NUL added
  TiffEntry raw_text(uint16_t tag, const std::string& bytes) const;  // count = size, no NUL
  TiffEntry short_(uint16_t tag, uint16_t v) const;
  TiffEntry long_(uint16_t tag, uint32_t v) const;
  TiffEntry rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& v) const;

  std::vector<TiffEntry> ifd0, exif, gps;
  Bytes thumbnail;  // IFD1 with 513/514 when not empty

  // The TIFF data: header, IFD0 (with pointers to the Exif and GPS IFDs when
  // those have entries), the sub-IFDs, and IFD1 with the thumbnail.
  Bytes build() const;

  void put16(Bytes& b, uint16_t v) const;
  void put32(Bytes& b, uint32_t v) const;

 private:
  bool be_;
};

// FF D8, one APP1 "Exif\0\0" segment holding `tiff`, a baseline frame header
// of width x height when given, then FF D9.
Bytes jpeg_with_exif(const Bytes& tiff, uint16_t width = 0, uint16_t height = 0);

}  // namespace zelto::test
