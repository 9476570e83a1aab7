#pragma once
// The probe's own cascade, in the order the formats are tried. Each row's test
// looks only at header bytes the caller already holds; the handler then reads
// the source. Above each row, the rule its handler gives confidence by: high
// only where the file's own structure was checked to its end. Order matters: the first row whose test holds decides, even when
// its handler answers no match.

#include <array>
#include <string_view>

#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"
#include "signatures/cascade_row.hpp"
#include "signatures/leading_formats.hpp"
#include "signatures/more_formats.hpp"

namespace zelto {
namespace cascade_detail {

using namespace std::string_view_literals;
using carve::has;

// Adapters giving every finder the row's handler signature.
template <CarveAnswer (*Finder)(const ByteSource&, uint64_t, uint64_t)>
constexpr CarveAnswer reads_source(const ByteSource& src, uint64_t offset, ByteSpan, uint64_t max_size) {
  return Finder(src, offset, max_size);
}

}  // namespace cascade_detail

inline constexpr std::array<CascadeRow, 13> kProbeRows = [] {
  using namespace cascade_detail;
  return std::array<CascadeRow, 13>{{
      // high: a sequential picture decoded whole by the carving check, or any
      // other's scans walked (stuffing, restarts, tables) to FF D9; else low.
      {"JPEG", "\xFF"sv, [](ByteSpan h) { return has(h, 0, "\xFF\xD8\xFF"sv); }, reads_source<size_jpeg>},
      // high: every chunk's CRC holds from IHDR to IEND; else low at the last
      // good chunk.
      {"PNG", "\x89"sv, [](ByteSpan h) { return has(h, 0, "\x89PNG\r\n\x1A\n"sv); }, reads_source<size_png>},
      // high: blocks and sub-block chains walked to the trailer; else low.
      {"GIF", "G"sv, [](ByteSpan h) { return has(h, 0, "GIF87a"sv) || has(h, 0, "GIF89a"sv); },
       reads_source<size_gif>},
      // high: an "%%EOF" that nothing of the file follows, its cross-reference
      // confirmed; medium: a remembered earlier end; else low with a note.
      {"PDF", "%"sv, [](ByteSpan h) { return has(h, 0, "%PDF-"sv); }, reads_source<size_pdf>},
      // high: end record, central directory and every member's local header
      // agree; medium: members unchecked; low: members overwritten.
      {"ZIP", "P"sv, [](ByteSpan h) { return has(h, 0, "PK\x03\x04"sv); }, reads_source<size_zip_family>},
      // high: boxes walked to the end with an index box, or an image whose
      // items end with its media data and whose H.265 units hold to their
      // end; medium: an image with no coded item to walk; else low.
      // The box length in front of "ftyp" starts with 00 for any box under
      // 16 MiB; real "ftyp" boxes are a few dozen bytes.
      {"ISO-BMFF", "\x00"sv, [](ByteSpan h) { return has(h, 4, "ftyp"sv); }, reads_source<size_iso_bmff>},
      // high: chunks with printable ids and sizes add up to the declared
      // length, with the form's own chunks (AVI frames walked too); else low.
      {"RIFF", "R"sv, [](ByteSpan h) { return has(h, 0, "RIFF"sv); }, reads_source<size_riff>},
      // high: the pixel rows the header describes end at the declared length;
      // medium: no rows to check them by; else low with a note.
      {"BMP", "B"sv, [](ByteSpan h) { return has(h, 0, "BM"sv); }, reads_source<size_bmp>},
      // high: pages of the header's size and count, b-tree pages well formed;
      // medium: pages that cannot be checked; else low with a note.
      {"SQLite", "S"sv, [](ByteSpan h) { return has(h, 0, "SQLite format 3\0"sv); }, reads_source<size_sqlite>},
      // high: the end header is where the start header says and its CRC
      // holds; medium: an end header too large to read; else low.
      {"7z", "7"sv, [](ByteSpan h) { return has(h, 0, "7z\xBC\xAF\x27\x1C"sv); }, reads_source<size_7z>},
      // high: FAT, directory, mini FAT and every stream's chain agree with
      // the sizes the directory gives, every used sector owned once; else low.
      {"OLE", "\xD0"sv, [](ByteSpan h) { return has(h, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv); },
       reads_source<size_ole>},
      // high: frames end where the encoder's Xing/Info frame says; medium:
      // no such frame; low: fewer frames than it counts.
      {"MP3", "I"sv, [](ByteSpan h) { return has(h, 0, "ID3"sv); }, reads_source<size_mp3>},
      // high: the section table holds together and its data (and signature)
      // lie within the source; else low with a note.
      {"PE", "M"sv, [](ByteSpan h) { return has(h, 0, "MZ"sv); }, reads_source<size_pe>},
  }};
}();

// Whether a header beginning with a byte can match any row of either
// cascade; built from the rows themselves.
inline constexpr std::array<bool, 256> kCarveFirstBytes = [] {
  std::array<bool, 256> table{};
  mark_first_bytes(table, kProbeRows);
  mark_first_bytes(table, kMoreFormatRows);
  return table;
}();

}  // namespace zelto
