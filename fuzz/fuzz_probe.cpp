// Arbitrary bytes into the header probe and every size finder. The first byte
// picks a format whose magic is laid over the data (so every finder is reached
// without the fuzzer having to guess it) and whether reads fail; the next
// bytes pick the probe offset and the largest size. Nothing may crash, throw,
// or answer an extension outside the vocabulary. The finders size their
// buffers by what the source holds, so an input costs what its own bytes
// cost, whatever largest size it picks: thousands of inputs a second.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "formats/more_finders.hpp"
#include "formats/size_finders.hpp"
#include "signatures/probe.hpp"
#include "fuzz_support.hpp"

namespace fuzz_probe_local {

using zelto::ByteSpan;
using zelto::Bytes;

using zelto::fuzz::check;

using FuzzSource = zelto::fuzz::FaultyMemorySource;

struct Magic {
  size_t at;
  std::string_view bytes;
};
constexpr std::array<Magic, 46> kMagics = {{
    {0, {}},
    {0, std::string_view("\xFF\xD8\xFF", 3)},
    {0, std::string_view("\x89PNG\r\n\x1A\n", 8)},
    {0, "GIF89a"},
    {0, "%PDF-"},
    {0, "PK\x03\x04"},
    {4, "ftyp"},
    // An image's type box, then its meta box holding an item location table
    // whose entries (and the mdat behind it) the fuzzer writes.
    {0, std::string_view("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic" "\0\0\x01\x00" "meta\0\0\0\0" "\0\0\0\xF4" "iloc", 44)},
    // An image whose item information types item 1 as an H.265 picture, so
    // that the units the location table places are walked.
    {0, std::string_view("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic" "\0\0\x01\x00" "meta\0\0\0\0"
                         "\0\0\0\x23" "iinf\0\0\0\0\0\x01" "\0\0\0\x15" "infe\x02\0\0\0\0\x01\0\0" "hvc1\0"
                         "\0\0\0\xC0" "iloc", 79)},
    {0, "RIFF"},
    // RIFF forms with the chunk each walk looks into first.
    {0, std::string_view("RIFF\xF0\x0F\x00\x00" "AVI LIST\x44\x00\x00\x00hdrl", 24)},
    {0, std::string_view("RIFF\xF0\x0F\x00\x00" "WAVEfmt \x10\x00\x00\x00", 20)},
    // A database of 512-byte pages whose schema page the fuzzer writes.
    {0, std::string_view("SQLite format 3\0\x02\x00\x01\x01\x00\x40\x20\x20\0\0\0\x01\0\0\0\x04", 32)},
    {0, "BM"},
    {0, std::string_view("SQLite format 3\0", 16)},
    {0, std::string_view("7z\xBC\xAF\x27\x1C", 6)},
    {0, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
    // A compound file of 512-byte sectors, its one FAT sector at 0 and its
    // directory at 1, no mini FAT: the fuzzer writes the tables.
    {0, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                         "\x3E\0\x03\0\xFE\xFF\x09\0\x06\0\0\0\0\0\0\0" "\0\0\0\0\x01\0\0\0\x01\0\0\0\0\0\0\0"
                         "\0\x10\0\0\xFE\xFF\xFF\xFF\0\0\0\0\xFE\xFF\xFF\xFF" "\0\0\0\0\0\0\0\0", 80)},
    {0, "ID3"},
    {0, "MZ"},
    // The further formats.
    {0, std::string_view("\x1F\x8B\x08", 3)},
    {0, std::string_view("BZh91AY&SY", 10)},
    {0, std::string_view("\x1A\x45\xDF\xA3", 4)},
    {0, "OggS"},
    {0, std::string_view("Rar!\x1A\x07\x00", 7)},
    {0, std::string_view("Rar!\x1A\x07\x01\x00", 8)},
    {0, std::string_view("\x7F" "ELF", 4)},
    {0, std::string_view("II*\x00", 4)},
    {0, std::string_view("MM\x00*", 4)},
    {0, std::string_view("\x00\x00\x01\x00\x02", 5)},
    {0, "regf"},
    {0, std::string_view("ElfFile\x00", 8)},
    {0, "G"},
    {0, "MSCF"},
    {0, "!<arch>\n"},
    {0, "CWS"},
    {0, std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8)},
    {0, "!BDN"},
    {0, "FLV\x01"},
    {0, std::string_view("\x00\x00\x00\x0CjP  ", 8)},
    {0, "{\\rtf"},
    {0, "MThd"},
    {0, "FORM"},
    {0, std::string_view("\x28\xB5\x2F\xFD", 4)},
    {0, std::string_view("\xD4\xC3\xB2\xA1", 4)},
    {0, std::string_view("\x0A\x0D\x0D\x0A", 4)},
}};

void check_answer(const zelto::CarveAnswer& a) {
  if (!a) return;
  check(std::find(zelto::kCarveExtensions.begin(), zelto::kCarveExtensions.end(), a->ext) !=
        zelto::kCarveExtensions.end());
}

ZELTO_FUZZ_TARGET(fuzz_probe) {
  if (size < 6) return 0;
  const uint8_t mode = data[0];
  const uint16_t off_pick = static_cast<uint16_t>(data[1] | (data[2] << 8));
  const uint16_t max_pick = static_cast<uint16_t>(data[3] | (data[4] << 8));
  Bytes body(data + 5, data + size);
  const size_t offset = body.empty() ? 0 : off_pick % std::min<size_t>(body.size(), 1024);
  const Magic& magic = kMagics[mode % kMagics.size()];
  if (!magic.bytes.empty() && magic.at + offset + magic.bytes.size() <= body.size())
    std::memcpy(body.data() + offset + magic.at, magic.bytes.data(), magic.bytes.size());

  // Largest sizes around the data's own length, plus 0 and "anything".
  uint64_t max_size = max_pick == 0xFFFF ? UINT64_MAX : max_pick == 0 ? 0 : uint64_t{max_pick} * 7;
  const bool failing = (mode / kMagics.size()) % 2 == 1;
  const uint64_t bad = failing ? offset + max_pick % (body.size() + 1) : UINT64_MAX;
  const size_t cap = (mode & 0x80) ? 1 + max_pick % 61 : SIZE_MAX;
  FuzzSource src(body, bad, cap);

  const ByteSpan all(body);
  const ByteSpan header = all.subspan(std::min(offset, body.size())).first(
      std::min<size_t>(zelto::kProbeHeaderBytes, body.size() - std::min(offset, body.size())));
  const auto a = zelto::probe_signature(src, offset, header, max_size);
  check_answer(a);
  // A first byte outside the derived table never matches.
  if (!header.empty() && !zelto::can_begin_match(header[0])) check(!a);

  // The finders on their own, at the same place.
  check_answer(zelto::size_zip_family(src, offset, max_size));
  check_answer(zelto::size_iso_bmff(src, offset, max_size));
  check_answer(zelto::size_ole(src, offset, max_size));
  check_answer(zelto::size_mp3(src, offset, max_size));
  check_answer(zelto::size_pe(src, offset, max_size));
  // The walks that read a file to its declared end answer high only where
  // the source holds it.
  const uint64_t held = body.size() - std::min(offset, body.size());
  for (auto f : {zelto::size_riff, zelto::size_sqlite, zelto::size_7z, zelto::size_aiff, zelto::size_png,
                 zelto::size_zip_family, zelto::walk_matroska, zelto::size_elf, zelto::size_pe, zelto::size_mp3,
                 zelto::size_ole, zelto::size_iso_bmff, zelto::walk_ogg}) {
    const auto w = f(src, offset, max_size);
    check_answer(w);
    if (w && w->confidence == zelto::Confidence::High) check(w->size <= held + 1);
  }
  check_answer(zelto::size_bmp(src, offset, max_size));
  check_answer(zelto::size_jpeg(src, offset, max_size));
  check_answer(zelto::size_png(src, offset, max_size));
  check_answer(zelto::size_gif(src, offset, max_size));
  check_answer(zelto::size_pdf(src, offset, max_size));
  using Finder = zelto::CarveAnswer (*)(const zelto::ByteSource&, uint64_t, uint64_t);
  for (Finder f : {zelto::size_cab, zelto::size_gzip, zelto::size_bzip2, zelto::size_swf, zelto::size_rar, zelto::size_elf,
                   zelto::size_deb, zelto::size_ico, zelto::size_regf, zelto::size_asf, zelto::size_pst,
                   zelto::size_mpeg_ts, zelto::size_flv, zelto::size_jp2, zelto::size_rtf, zelto::size_midi,
                   zelto::size_zstd, zelto::size_pcap, zelto::size_pcapng, zelto::walk_tiff, zelto::walk_matroska,
                   zelto::walk_ogg})
    check_answer(f(src, offset, max_size));
  check_answer(zelto::size_evtx(src, offset));
  // The deflate runner: a stream that ends lies within what was read.
  for (auto framing : {zelto::DeflateFraming::Raw, zelto::DeflateFraming::Zlib}) {
    const auto s = zelto::inflate_stream_length(src, offset, max_size, framing);
    if (s) check(s->compressed <= body.size() - std::min(offset, body.size()));
  }
  return 0;
}

}  // namespace fuzz_probe_local
