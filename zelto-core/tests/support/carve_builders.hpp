#pragma once
// Byte builders of small files of every carved format, made field by field so
// that each test can bend exactly the field it is about, and helpers to state
// a probe answer as one short text ("jpg 1234 high", "none").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/carve_hit.hpp"
#include "source/byte_source.hpp"
#include "support/disk_builder.hpp"

namespace zelto::test {

// "ext size confidence" or "none".
std::string describe(const CarveAnswer& answer);

// Appends bytes to a buffer.
struct ByteWriter {
  Bytes b;
  ByteWriter& raw(std::string_view s);
  ByteWriter& raw(ByteSpan s);
  ByteWriter& fill(size_t n, uint8_t v);
  ByteWriter& le16(uint64_t v);
  ByteWriter& le32(uint64_t v);
  ByteWriter& le64(uint64_t v);
  ByteWriter& be16(uint64_t v);
  ByteWriter& be32(uint64_t v);
  ByteWriter& be64(uint64_t v);
  size_t size() const { return b.size(); }
};

// JPEG pieces: a marker segment (FF m, length, payload of zeros) and
// entropy-coded bytes without any FF.
Bytes jpeg_segment(uint8_t marker, size_t payload);
Bytes jpeg_entropy(size_t n, uint64_t seed);
// SOI, APP0, DQT, SOF0, DHT, SOS: everything up to the scan data.
Bytes jpeg_head();
// jpeg_head, `entropy` bytes of scan data (with stuffed FF 00 and a restart
// marker), FF D9.
Bytes jpeg_file(size_t entropy);

// A PNG chunk: length, type, `data_len` zero bytes, a CRC field.
Bytes png_chunk(std::string_view type, size_t data_len);
Bytes png_signature();
// Signature, IHDR, one IDAT of `idat` bytes, IEND.
Bytes png_file(size_t idat = 100);

// GIF89a with a 4-colour global table, a graphic-control extension, one
// image with a 2-colour local table and `data` bytes of sub-blocks (its
// pixels' LZW codes first, when there is room), trailer.
Bytes gif_file(size_t data = 300);

// A minimal one-page PDF ending in "%%EOF\n".
Bytes pdf_file();
// pdf_file with an incremental update appended (new objects, a new xref and
// trailer, a second "%%EOF\n").
Bytes pdf_updated();

// A ZIP archive of stored members, with an archive comment.
struct ZipMember {
  std::string name;
  Bytes data;
};
Bytes zip_file(const std::vector<ZipMember>& members, std::string_view comment = "");

// An ISO-BMFF box of `length` bytes (header included); a 64-bit length box
// when `large`.
Bytes iso_box(std::string_view type, uint64_t length, bool large = false);
Bytes iso_ftyp(std::string_view brand);
// ftyp, moov, mdat.
Bytes iso_file(std::string_view brand = "isom");

// A RIFF file of that form and declared length: the chunks the form needs
// (a format and a data chunk; a lossy picture; a header list and a stream
// data list), the last filling the length; zeros when it is too short.
Bytes riff_file(std::string_view form, uint32_t length);
Bytes bmp_file(uint32_t info_size = 40, uint32_t width = 4, uint32_t height = 4);
// A 100-byte database header: page-size field, page count, change counter and
// version-valid-for number.
Bytes sqlite_header(uint16_t page_field, uint32_t pages, uint32_t counter = 7, uint32_t valid_for = 7);
// A 7z signature header with a correct start-header CRC, then `body` bytes.
Bytes sevenzip_file(uint64_t next_offset, uint64_t next_size);
// A whole 7z archive: its start header, the packed bytes and the end header,
// with both CRCs right.
Bytes sevenzip_archive(const Bytes& packed, const Bytes& end_header);
// A whole database of that many pages: an empty schema table on page 1, every
// other page on the free list.
Bytes sqlite_file(uint16_t page_field, uint32_t pages);

// An OLE compound file with 512-byte sectors: one FAT sector at sector 0 whose
// entries 0..used-1 are in use, a directory holding the given stream names
// (UTF-16), padded to its full size.
Bytes ole_file(uint32_t used_sectors, const std::vector<std::string>& streams, uint16_t shift = 9);

// An MP3: ID3v2 tag with `tag_bytes` of content, `frames` MPEG-1 Layer III
// frames (128 kbit/s, 44.1 kHz), optionally an ID3v1 tag.
Bytes mp3_file(size_t frames, bool id3v1 = false, size_t tag_bytes = 20);
// One MPEG audio frame of the given 4-byte header, zero-filled to its length.
Bytes mp3_frame(uint8_t b1, uint8_t b2, size_t length);

// A PE file: MZ stub, PE header at 0x80, sections (raw pointer, raw size),
// characteristics; padded to the end of its last section.
struct PeSection {
  uint32_t pointer, size;
};
Bytes pe_file(const std::vector<PeSection>& sections, uint16_t characteristics = 0x0102);

// A source of `size` bytes that are zero except where bytes were put; large
// cases (many MiB) cost no memory.
class SparseSource final : public ByteSource {
 public:
  explicit SparseSource(uint64_t size) : size_(size) {}
  SparseSource& put(uint64_t at, ByteSpan bytes);
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  uint64_t size_;
  std::map<uint64_t, Bytes> pieces_;
};

// Probes `data` at `offset` with its first 128 header bytes there.
CarveAnswer probe_bytes(const ByteSource& src, uint64_t offset, uint64_t max_size = 8ull << 30);
CarveAnswer probe_bytes(const Bytes& data, uint64_t max_size = 8ull << 30);

Bytes concat(std::initializer_list<ByteSpan> parts);

}  // namespace zelto::test
