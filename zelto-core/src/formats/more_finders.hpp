#pragma once
// Size finders of the further formats, tried by the second cascade once a
// format's first bytes matched. Like the common finders they confirm the
// format with further structure, pick the exact extension, find the length
// and how sure it is, and never throw: a read error, a structure that does
// not hold or an exhausted limit is "no match".
//
// Sizes are counted from `offset`; `max_size` is the largest size the caller
// accepts for a file starting there.

#include <cstdint>
#include <optional>

#include "formats/carve_hit.hpp"
#include "limits.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// Compressed streams: gzip members (sized by inflating their deflate data),
// bzip2 (sized by decompressing its first stream) and Flash files (stored
// length, or the zlib stream of a compressed one).
CarveAnswer size_gzip(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_bzip2(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_swf(const ByteSource& src, uint64_t offset, uint64_t max_size);

// Archives and programs: RAR 4 and 5 by their block chains up to the end
// block, ELF by its section and program header tables, Debian packages by
// their ar members.
CarveAnswer size_rar(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_elf(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_deb(const ByteSource& src, uint64_t offset, uint64_t max_size);

// Formats whose length is a field of their header.
CarveAnswer size_cab(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_aiff(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_ico(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_regf(const ByteSource& src, uint64_t offset, uint64_t max_size);
// An event log's length is its chunk count; no largest size applies.
CarveAnswer size_evtx(const ByteSource& src, uint64_t offset);
CarveAnswer size_asf(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_pst(const ByteSource& src, uint64_t offset, uint64_t max_size);

// Walks over runs of records: transport-stream packets, FLV tags, JPEG 2000
// boxes, MIDI tracks, zstd blocks, pcap records and pcapng blocks; RTF by its
// outermost group.
CarveAnswer size_mpeg_ts(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_flv(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_jp2(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_rtf(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_midi(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_zstd(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_pcap(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer size_pcapng(const ByteSource& src, uint64_t offset, uint64_t max_size);

// Structure walks of formats that carry no length in their first bytes: TIFF
// and CR2 by their image file directories, Matroska and WebM by their EBML
// elements, Ogg by its pages.
CarveAnswer walk_tiff(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer walk_matroska(const ByteSource& src, uint64_t offset, uint64_t max_size);
CarveAnswer walk_ogg(const ByteSource& src, uint64_t offset, uint64_t max_size);

// Runs a deflate decompressor over the stream at `start` only to learn where
// it ends: compressed length, CRC-32 and length of the inflated bytes (which
// are dropped as they come). No value when a read fails, the source ends
// first, the data is corrupt, more than `input_limit` bytes were read or
// more than `output_limit` inflated without reaching the end.
enum class DeflateFraming { Raw, Zlib };
struct InflatedStream {
  uint64_t compressed = 0;
  uint32_t crc32 = 0;
  uint64_t inflated = 0;
  bool operator==(const InflatedStream&) const = default;
};
std::optional<InflatedStream> inflate_stream_length(const ByteSource& src, uint64_t start, uint64_t input_limit,
                                                    DeflateFraming framing,
                                                    uint64_t output_limit = limits::kMaxCarveInflatedBytes);
// The compressed length of the bzip2 stream at `start`, found the same way,
// with the same limits. When it fails and `stopped_at` is given, that holds
// the input the decompressor had used up to the failure.
std::optional<uint64_t> bzip2_stream_length(const ByteSource& src, uint64_t start, uint64_t input_limit,
                                            uint64_t output_limit = limits::kMaxCarveInflatedBytes,
                                            uint64_t* stopped_at = nullptr);

}  // namespace zelto
