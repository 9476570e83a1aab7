#pragma once
// The second cascade: further formats, tried in their own order when no row
// of the probe's own cascade matched. Its rows add their first bytes to the
// probe's table of possible first bytes.
//
// The first row that matches decides, as in the probe's cascade. Above each
// row, the rule its handler gives confidence by. The rows of
// bzip2, icons and AIFF hold their whole condition in their test, so a header
// with only their leading magic ("BZh", 00 00 01 00, "FORM") goes on to the
// next row.

#include <array>
#include <string_view>

#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "signatures/cascade_row.hpp"

namespace zelto {
namespace more_formats_detail {

using namespace std::string_view_literals;
using carve::has;

template <CarveAnswer (*Finder)(const ByteSource&, uint64_t, uint64_t)>
constexpr CarveAnswer reads_source(const ByteSource& src, uint64_t offset, ByteSpan, uint64_t max_size) {
  return Finder(src, offset, max_size);
}
inline CarveAnswer evtx_row(const ByteSource& src, uint64_t offset, ByteSpan, uint64_t) {
  return size_evtx(src, offset);
}

}  // namespace more_formats_detail

inline constexpr std::array<CascadeRow, 24> kMoreFormatRows = [] {
  using namespace more_formats_detail;
  return std::array<CascadeRow, 24>{{
      // high: the member inflates to its end and its CRC and length hold;
      // low: they do not.
      {"gzip", "\x1F"sv, [](ByteSpan h) { return has(h, 0, "\x1F\x8B\x08"sv); }, reads_source<size_gzip>},
      // high: every block decompresses to the stream's end and its CRC.
      {"bzip2", "B"sv,
       [](ByteSpan h) { return has(h, 0, "BZh"sv) && h[3] >= '1' && h[3] <= '9' && has(h, 4, "\x31\x41\x59\x26\x53\x59"sv); },
       reads_source<size_bzip2>},
      // high: the sized segment's children and every cluster's blocks walked
      // to its end; else low, cut where the walk broke.
      {"Matroska", "\x1A"sv, [](ByteSpan h) { return has(h, 0, "\x1A\x45\xDF\xA3"sv); }, reads_source<walk_matroska>},
      // high: pages, each by its CRC, until every stream has ended; else low
      // at the last good page.
      {"Ogg", "O"sv, [](ByteSpan h) { return has(h, 0, "OggS"sv); }, reads_source<walk_ogg>},
      // high: the chain of block headers, each by its CRC, reaches the
      // end-of-archive block (the members' data is not decompressed).
      {"RAR", "R"sv, [](ByteSpan h) { return has(h, 0, "Rar!\x1A\x07"sv); }, reads_source<size_rar>},
      // high: section header table and segments within the size; medium: no
      // section table; else low with a note.
      {"ELF", "\x7F"sv, [](ByteSpan h) { return has(h, 0, "\x7F" "ELF"sv); }, reads_source<size_elf>},
      // medium: the farthest directory, value or strip (nothing marks the end).
      {"TIFF", "IM"sv, [](ByteSpan h) { return has(h, 0, "II*\x00"sv) || has(h, 0, "MM\x00*"sv); },
       reads_source<walk_tiff>},
      // high: the images the directory lists (PNG or bitmap) fill the file;
      // else low.
      {"ICO", "\x00"sv, [](ByteSpan h) { return has(h, 0, "\x00\x00\x01\x00"sv) && h[4] >= 1 && h[4] <= 63; },
       reads_source<size_ico>},
      // high: base block checksum holds and the hive bins chain to the
      // declared size; medium: checksum unmatched; else low.
      {"registry hive", "r"sv, [](ByteSpan h) { return has(h, 0, "regf"sv); }, reads_source<size_regf>},
      // high: every chunk the header counts opens with its signature; else low.
      {"event log", "E"sv, [](ByteSpan h) { return has(h, 0, "ElfFile\x00"sv); }, evtx_row},
      // medium: a run of packets, each with its sync byte (no end marker).
      {"MPEG-TS", "G"sv, [](ByteSpan) { return true; }, reads_source<size_mpeg_ts>},
      // high: each folder's data blocks pass their checksums and end exactly
      // at the declared size; medium: a cabinet of a set, or blocks without
      // checksums; else low.
      {"CAB", "M"sv, [](ByteSpan h) { return has(h, 0, "MSCF"sv); }, reads_source<size_cab>},
      // medium: its members' headers walked (their contents unchecked).
      {"deb", "!"sv, [](ByteSpan h) { return has(h, 0, "!<arch>\n"sv); }, reads_source<size_deb>},
      // high: tags walked to the end tag, or the compressed body inflates to
      // the declared size; medium: compressed, sizes differ; else low.
      {"SWF", "FC"sv, [](ByteSpan h) { return has(h, 0, "FWS"sv) || has(h, 0, "CWS"sv); }, reads_source<size_swf>},
      // high: top-level objects fill the size the header states; else low.
      {"ASF", "0"sv, [](ByteSpan h) { return has(h, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv); },
       reads_source<size_asf>},
      // medium: the header's length alone (the store's trees are not walked).
      {"PST", "!"sv, [](ByteSpan h) { return has(h, 0, "!BDN"sv); }, reads_source<size_pst>},
      // medium: tags with back-pointers walked (no end marker).
      {"FLV", "F"sv, [](ByteSpan h) { return has(h, 0, "FLV\x01"sv); }, reads_source<size_flv>},
      // high: boxes walked to a codestream closed by its end marker at the
      // box's end; else low.
      {"JPEG 2000", "\x00"sv, [](ByteSpan h) { return has(h, 0, "\x00\x00\x00\x0CjP  "sv); }, reads_source<size_jp2>},
      // high: the outermost group closes.
      {"RTF", "{"sv, [](ByteSpan h) { return has(h, 0, "{\\rtf"sv); }, reads_source<size_rtf>},
      // high: the tracks the header counts, each closed by its end-of-track
      // event; else low.
      {"MIDI", "M"sv, [](ByteSpan h) { return has(h, 0, "MThd"sv); }, reads_source<size_midi>},
      // as RIFF: chunks add up to the declared length with the form's own.
      {"AIFF", "F"sv,
       [](ByteSpan h) { return has(h, 0, "FORM"sv) && has(h, 8, "AIF"sv) && (h[11] == 'F' || h[11] == 'C'); },
       reads_source<size_aiff>},
      // medium: frame blocks walked to the last block (content unchecked).
      {"zstd", "("sv, [](ByteSpan h) { return has(h, 0, "\x28\xB5\x2F\xFD"sv); }, reads_source<size_zstd>},
      // medium: records walked while their lengths hold (no end marker).
      {"pcap", "\xA1\xD4"sv,
       [](ByteSpan h) { return has(h, 0, "\xA1\xB2\xC3\xD4"sv) || has(h, 0, "\xD4\xC3\xB2\xA1"sv); },
       reads_source<size_pcap>},
      // medium: blocks walked while their two lengths agree.
      {"pcapng", "\x0A"sv, [](ByteSpan h) { return has(h, 0, "\x0A\x0D\x0D\x0A"sv); }, reads_source<size_pcapng>},
  }};
}();

// Same inputs and contract as probe_signature; the header holds at least 12
// bytes.
CarveAnswer probe_more_formats(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t max_size);

}  // namespace zelto
