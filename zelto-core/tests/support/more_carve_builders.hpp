#pragma once
// Byte builders of small files of the further carved formats, made field by
// field from their published layouts, for the formats no Debian tool writes
// and for the cases that bend one field of a format that a tool does write.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto::test {

// Raw deflate data of `data`, as in gzip members (zlib-framed data:
// zlib_compress in ewf_builder.hpp).
Bytes deflate_raw(ByteSpan data, int level = 6);
uint32_t crc32_of(ByteSpan data);

// A gzip member of `data` with a stored name and, when `extra` is not empty,
// an FEXTRA field holding it; a wrong trailer CRC when `bad_crc`.
Bytes gzip_member(ByteSpan data, std::string_view name, ByteSpan extra = {}, bool bad_crc = false);

// RAR archives holding stored members; all header CRCs correct.
struct RarMember {
  std::string name;
  Bytes data;
};
Bytes rar4_file(const std::vector<RarMember>& members, bool end_block = true);
Bytes rar5_file(const std::vector<RarMember>& members);

// An ELF header (64- or 32-bit, little-endian) with a section header table
// at `sh_offset` (`sh_count` entries of 64 or 40 bytes; 0 for none) and
// program headers of the given (file offset, file size), padded to `total`.
struct ElfSegment {
  uint64_t offset, size;
};
Bytes elf_file(bool wide, uint64_t sh_offset, uint16_t sh_count, const std::vector<ElfSegment>& segments,
               size_t total);

// A TIFF with its IFDs placed at chosen offsets (TiffBuilder in
// exif_builder.hpp lays out a fixed EXIF block instead): header, then for
// each IFD its entries (tag, type, count, value
// field) at the offsets given; out-of-line data as separate pieces.
struct TiffField {
  uint16_t tag, type;
  uint32_t count, value;
};
struct TiffDir {
  uint32_t at;
  std::vector<TiffField> entries;
  uint32_t next = 0;
};
struct TiffPiece {
  uint32_t at;
  Bytes bytes;
};
Bytes tiff_file(bool little, uint32_t first_ifd, const std::vector<TiffDir>& ifds,
                const std::vector<TiffPiece>& pieces = {}, size_t total = 0, std::string_view at8 = "");

// An icon whose directory lists images of the given lengths, laid one after
// the other; the first image starts with a PNG signature or a 40-byte bitmap
// header (or neither, when `first` is "other").
Bytes ico_file(const std::vector<uint32_t>& image_lengths, std::string_view first = "png");
// A registry hive: 4,096-byte base block with the hive-bins size, then
// `bins` bytes; the header checksum right or wrong.
Bytes regf_file(uint32_t bins, bool good_checksum = true);
// An event log file header of `chunks` chunks (the chunks themselves are
// not written).
// A cabinet of one folder holding one stored block of `data` bytes.
Bytes cab_file(size_t data);
Bytes evtx_header(uint16_t chunks, uint32_t header_size = 128);
// A whole event log: the header and that many chunks, each opening with its
// signature, the rest filled with `fill`.
Bytes evtx_file(uint16_t chunks, uint8_t fill = 0x2A);
// `n` transport-stream packets (sync byte 47, the rest counting bytes).
Bytes ts_packets(size_t n);
// An ar archive ("!<arch>\n") of members with the given sizes; size fields
// as given when not empty.
struct ArMember {
  std::string name;
  size_t size;
  std::string size_field;  // overrides the decimal size when not empty
};
Bytes ar_file(const std::vector<ArMember>& members);
// An ASF header object holding one File Properties object that states
// `file_size`, followed by data up to `total` bytes.
Bytes asf_file(uint64_t file_size, size_t total);
// An Outlook store header of `version` stating `size`, padded to `total`.
Bytes pst_file(uint16_t version, uint64_t size, size_t total);
// An FLV file: header with `data_offset`, `tags` audio tags of `payload`
// bytes, each followed by its previous-tag size.
Bytes flv_file(size_t tags, uint32_t data_offset = 9, size_t payload = 20);
// JPEG 2000: signature box, ftyp box, a header box, codestream box of
// `codestream` bytes (length field 0 when `open_length`).
Bytes jp2_file(size_t codestream, bool open_length = false);
// A standard MIDI file of `lengths.size()` tracks (header count `declared`
// when not negative).
Bytes midi_file(const std::vector<uint32_t>& lengths, int declared = -1);
// An AIFF ("AIFF") or AIFC ("AIFC") form of `body` bytes after the form type.
Bytes aiff_file(std::string_view form, size_t body);
// A zstd frame of raw blocks of the given sizes (and one RLE block), with or
// without the content checksum; a block type forced when `bad_type` >= 0.
Bytes zstd_frame(const std::vector<uint32_t>& raw_blocks, bool checksum, int bad_type = -1);
// A pcap capture in either byte order with records of the given captured
// lengths.
Bytes pcap_file(bool little, uint32_t snaplen, const std::vector<uint32_t>& captured);
// A pcapng capture: section header, interface description, then enhanced
// packet blocks with the given packet lengths.
Bytes pcapng_file(bool little, const std::vector<uint32_t>& packets);
// A Matroska file: EBML header with `doc_type`, a Segment (sized, or
// unsized with the 8-byte all-ones size) holding `clusters` sized clusters
// of `cluster_bytes` data.
Bytes matroska_file(std::string_view doc_type, bool sized, size_t clusters, size_t cluster_bytes = 100);
// An Ogg file: for each stream its pages (beginning, middle, end pages with
// `body` bytes each); streams interleaved page by page.
Bytes ogg_file(size_t streams, size_t pages_per_stream, size_t body = 300, bool end_pages = true);
// One Ogg page.
Bytes ogg_page(uint32_t serial, uint32_t sequence, uint8_t flags, size_t body);

}  // namespace zelto::test
