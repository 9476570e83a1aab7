#pragma once
// The probe's own cascade, in the order the formats are tried. Each row's test
// looks only at header bytes the caller already holds; the handler then reads
// the source. Order matters: the first row whose test holds decides, even when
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
      {"JPEG", "\xFF"sv, [](ByteSpan h) { return has(h, 0, "\xFF\xD8\xFF"sv); }, reads_source<size_jpeg>},
      {"PNG", "\x89"sv, [](ByteSpan h) { return has(h, 0, "\x89PNG\r\n\x1A\n"sv); }, reads_source<size_png>},
      {"GIF", "G"sv, [](ByteSpan h) { return has(h, 0, "GIF87a"sv) || has(h, 0, "GIF89a"sv); },
       reads_source<size_gif>},
      {"PDF", "%"sv, [](ByteSpan h) { return has(h, 0, "%PDF-"sv); }, reads_source<size_pdf>},
      {"ZIP", "P"sv, [](ByteSpan h) { return has(h, 0, "PK\x03\x04"sv); }, reads_source<size_zip_family>},
      // The box length in front of "ftyp" starts with 00 for any box under
      // 16 MiB; real "ftyp" boxes are a few dozen bytes.
      {"ISO-BMFF", "\x00"sv, [](ByteSpan h) { return has(h, 4, "ftyp"sv); }, reads_source<size_iso_bmff>},
      {"RIFF", "R"sv, [](ByteSpan h) { return has(h, 0, "RIFF"sv); }, reads_source<size_riff>},
      {"BMP", "B"sv, [](ByteSpan h) { return has(h, 0, "BM"sv); }, reads_source<size_bmp>},
      {"SQLite", "S"sv, [](ByteSpan h) { return has(h, 0, "SQLite format 3\0"sv); }, reads_source<size_sqlite>},
      {"7z", "7"sv, [](ByteSpan h) { return has(h, 0, "7z\xBC\xAF\x27\x1C"sv); }, reads_source<size_7z>},
      {"OLE", "\xD0"sv, [](ByteSpan h) { return has(h, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv); },
       reads_source<size_ole>},
      {"MP3", "I"sv, [](ByteSpan h) { return has(h, 0, "ID3"sv); }, reads_source<size_mp3>},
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
