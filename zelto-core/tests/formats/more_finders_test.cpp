// The further formats' finders on files built field by field: each case
// bends one field and states the answer the format's own layout gives.

#include "formats/more_finders.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include "formats/carve_notes.hpp"
#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/ewf_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/more_carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

constexpr uint64_t kAny = 8ull << 30;
using test::MiB;

std::string sized(const Bytes& b, const std::string& ext, const std::string& conf) {
  return ext + " " + std::to_string(b.size()) + " " + conf;
}

Bytes bzip2_of(ByteSpan data) {
  Bytes out(data.size() + data.size() / 100 + 700);
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Case {
  std::string name;
  Bytes data;
  uint64_t max_size;
  std::string want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(probe_bytes(c.data, c.max_size)), c.want);
  }
}

TEST(MoreFinders, CompressedStreamsTable) {
  const Bytes words = text(std::string(20000, 'a') + "Zeltó encontra arquivos apagados\n");
  const Bytes noise = random_bytes(200 << 10, 5);
  const Bytes gz = gzip_member(words, "notas.txt", text("AB\x04\x00teste"));
  Bytes cut_gz(gz.begin(), gz.end() - 30);
  Bytes long_name_gz = gzip_member(words, std::string(5000, 'n'));
  const Bytes bz = bzip2_of(words);
  const Bytes bz_noise = bzip2_of(noise);
  Bytes bz_corrupt = bz;
  bz_corrupt[bz.size() / 2] ^= 0x55;
  Bytes bz_no_block_magic = bz;
  bz_no_block_magic[4] = 0;
  const Bytes zlib = zlib_compress(words);
  const Bytes cws = concat({text("CWS\x0A"), Bytes{0, 0, 0, 0}, zlib});
  Bytes cws_right = cws;
  put_le32(cws_right, 4, words.size() + 8);
  Bytes cws_wrong = cws;
  put_le32(cws_wrong, 4, words.size() + 9);
  // An empty frame rectangle, the frame rate and count, then a shown frame,
  // one tag of a long length and the end tag, to exactly 100 bytes.
  ByteWriter fws_tags;
  fws_tags.fill(1, 0).le16(0x1800).le16(1).le16(1 << 6).le16((2 << 6) | 0x3F).le32(77).fill(77, 0x3F).le16(0);
  Bytes fws = concat({text("FWS\x0A"), Bytes(4, 0), fws_tags.b});
  put_le32(fws, 4, 100);
  Bytes fws_cut = fws;
  fws_cut[98] = 0x40;  // a shown frame where the end tag was
  Bytes fws41 = fws;
  fws41[3] = 41;
  Bytes fws_short = fws;
  put_le32(fws_short, 4, 21);
  const std::vector<Case> cases = {
      {"gzip with FEXTRA and a stored name", concat({gz, random_bytes(3000, 1)}), kAny, sized(gz, "gz", "high")},
      // The trailer checks every inflated byte: a mismatch is damage.
      {"gzip whose trailer CRC is wrong", gzip_member(words, "a", {}, true), kAny,
       sized(gzip_member(words, "a", {}, true), "gz", "low")},
      {"gzip cut by the end of the source", cut_gz, kAny, "none"},
      {"gzip whose name runs past the first 4 KiB", long_name_gz, kAny, "none"},
      {"gzip of 200 KiB of noise past an input limit of 100 KiB", gzip_member(noise, "r"), 100 << 10, "none"},
      {"gzip of 200 KiB of noise within the limit", gzip_member(noise, "r"), 300 << 10,
       sized(gzip_member(noise, "r"), "gz", "high")},
      {"bzip2, then noise", concat({bz, random_bytes(2000, 2)}), kAny, sized(bz, "bz2", "high")},
      {"bzip2 of noise over several reads", bz_noise, kAny, sized(bz_noise, "bz2", "high")},
      {"two bzip2 streams: the first one's size", concat({bz, bz_noise}), kAny, sized(bz, "bz2", "high")},
      {"bzip2 cut", Bytes(bz.begin(), bz.end() - 10), kAny, "none"},
      {"bzip2 corrupt", bz_corrupt, kAny, "none"},
      {"bzip2 past its limit", bz_noise, 100 << 10, "none"},
      {"\"BZh\" and a digit without the block magic falls through", bz_no_block_magic, kAny, "none"},
      {"compressed SWF whose length agrees", cws_right, kAny, sized(cws_right, "swf", "high")},
      {"compressed SWF whose length differs", cws_wrong, kAny, sized(cws_wrong, "swf", "medium")},
      {"uncompressed SWF", concat({fws, random_bytes(500, 3)}), kAny, "swf 100 high"},
      {"uncompressed SWF whose tags do not end at its length", concat({fws_cut, random_bytes(500, 3)}), kAny,
       "swf 100 low"},
      {"uncompressed SWF of version 41", fws41, kAny, "none"},
      {"uncompressed SWF shorter than 22", fws_short, kAny, "none"},
      {"uncompressed SWF beyond max_size", fws, 99, "none"},
  };
  run_cases(cases);
}

TEST(MoreFinders, ArchivesAndProgramsTable) {
  const std::vector<RarMember> members = {{"leia.txt", text("Zeltó\n")}, {"dados.bin", random_bytes(3000, 4)}};
  const Bytes rar4 = rar4_file(members);
  const Bytes rar5 = rar5_file(members);
  const Bytes rar5_long = rar5_file({{std::string(90, 'x') + ".txt", text("longo\n")}});
  Bytes rar_v2 = rar5;
  rar_v2[6] = 2;
  // A letter of the first member's name changed: its header's CRC fails.
  const auto renamed = [](Bytes b) {
    const std::string_view name = "leia";
    const auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
    if (at != b.end()) *at ^= 0x20;
    return b;
  };
  const Bytes elf64 = elf_file(true, 4000, 10, {{0, 3000}}, 4000 + 640);
  const Bytes elf32 = elf_file(false, 2000, 5, {{0, 1500}}, 2000 + 200);
  const Bytes elf_segments = elf_file(true, 0, 0, {{0, 1000}, {1000, 2500}}, 3500);
  const Bytes elf_tiny = elf_file(true, 0, 0, {{0, 64}}, 64);
  const Bytes elf_two = elf_file(true, 0, 0, {{0, 500}, {0, 5000}}, 0);
  Bytes elf_version2 = elf64;
  elf_version2[6] = 2;
  const Bytes deb = ar_file({{"debian-binary", 4, ""}, {"control.tar.xz", 301, ""}, {"data.tar.xz", 1000, ""}});
  const std::vector<Case> cases = {
      {"RAR 4 with its end block", concat({rar4, random_bytes(1000, 5)}), kAny, sized(rar4, "rar", "high")},
      {"RAR 4 without an end block", concat({rar4_file(members, false), Bytes(4096, 0)}), kAny, "none"},
      {"RAR 4 beyond max_size", rar4, rar4.size() - 1, "none"},
      {"RAR 5", concat({rar5, random_bytes(1000, 6)}), kAny, sized(rar5, "rar", "high")},
      {"RAR 5 with a block header longer than 64 bytes", rar5_long, kAny, sized(rar5_long, "rar", "high")},
      {"RAR of an unknown version", rar_v2, kAny, "none"},
      {"RAR 4 with a file header written over", renamed(rar4), kAny, "none"},
      {"RAR 5 with a file header written over", renamed(rar5), kAny, "none"},
      {"64-bit ELF with section headers", concat({elf64, random_bytes(800, 7)}), kAny, sized(elf64, "elf", "high")},
      {"32-bit ELF with section headers", elf32, kAny, sized(elf32, "elf", "high")},
      {"ELF without section headers: sized by its segments", elf_segments, kAny, sized(elf_segments, "elf", "medium")},
      {"ELF ending below 65 bytes", elf_tiny, kAny, "none"},
      // A program header table the source holds in part: its whole entries.
      {"ELF whose second program header is cut", Bytes(elf_two.begin(), elf_two.begin() + 64 + 56 + 10), kAny,
       "elf 500 medium"},
      {"ELF of version 2", elf_version2, kAny, "none"},
      {"ELF beyond max_size", elf64, elf64.size() - 1, "none"},
      {"ar archive of three members (one odd)", concat({deb, text("x")}), kAny, sized(deb, "deb", "medium")},
      {"ar archive of one member", ar_file({{"debian-binary", 4, ""}}), kAny, "none"},
      {"ar member size with letters", ar_file({{"a", 4, ""}, {"b", 4, "4x"}}), kAny, "none"},
      {"ar member size with a plus sign", ar_file({{"a", 4, ""}, {"b", 4, "+4"}}), kAny,
       sized(ar_file({{"a", 4, ""}, {"b", 4, ""}}), "deb", "medium")},
      {"ar member size negative", ar_file({{"a", 4, ""}, {"b", 4, "-4"}}), kAny, "none"},
      {"ar beyond max_size", deb, deb.size() - 1, "none"},
  };
  run_cases(cases);
}

// A length a header declares is high only when the parts it counts are
// there and whole; where they are not, low at that length.
TEST(MoreFinders, DeclaredLengthsCheckedTable) {
  Bytes bad_bin = regf_file(8192);
  bad_bin[4096] = 'x';
  Bytes bad_chunk = evtx_file(3);
  bad_chunk[4096 + 2 * 65536] = 'x';
  Bytes no_track_end = midi_file({300, 700});
  no_track_end[14 + 8 + 297] = 0;  // the event's FF
  const Bytes icon = ico_file({200, 300}, "png");
  Bytes second_not_image = icon;
  second_not_image[6 + 32 + 200] = 0;
  Bytes no_codestream_end = jp2_file(500, false);
  no_codestream_end[no_codestream_end.size() - 1] = 0;
  run_cases({
      {"registry hive whose bin is not one", bad_bin, kAny, "dat 12288 low"},
      {"event log whose third chunk is not one", bad_chunk, kAny, "evtx 200704 low"},
      {"MIDI track without its end event", no_track_end, kAny, "mid 1030 low"},
      {"icon whose second image is neither PNG nor bitmap", second_not_image, kAny,
       "ico " + std::to_string(icon.size()) + " low"},
      {"JPEG 2000 codestream without its end marker", no_codestream_end, kAny,
       "jp2 " + std::to_string(no_codestream_end.size()) + " low"},
  });
}

TEST(MoreFinders, HeaderLengthsTable) {
  const Bytes ico = ico_file({200, 300});
  const Bytes ico_bmp = ico_file({100}, "bmp");
  Bytes ico_none = ico;
  ico_none[1] = 0;  // bytes 0-3 no longer 00 00 01 00
  const Bytes regf = regf_file(8192);
  const Bytes cab = cab_file(4096 - 70);
  Bytes cab_cut = cab;  // its data block's size field overwritten
  put_le16(cab_cut, 62 + 4, 0xFFFF);
  Bytes cab_small = cab;
  put_le32(cab_small, 8, 36);
  const Bytes asf = asf_file(5000, 5000);
  const Bytes pst_unicode = pst_file(23, 2000, 2000);
  const Bytes pst_ansi = pst_file(14, 1500, 1500);
  Bytes pst_no_sm = pst_unicode;
  pst_no_sm[8] = 'X';
  const std::vector<Case> cases = {
      {"icon of two images, the first a PNG", ico, kAny, sized(ico, "ico", "high")},
      // A bitmap's pixels hold nothing to check.
      {"icon whose first image is a bitmap", ico_bmp, kAny, sized(ico_bmp, "ico", "medium")},
      {"icon whose first image is neither", ico_file({100}, "other"), kAny, "none"},
      {"icon beyond max_size", ico, ico.size() - 1, "none"},
      {"registry hive", concat({regf, random_bytes(600, 8)}), kAny, sized(regf, "dat", "high")},
      {"registry hive with a wrong header checksum", regf_file(8192, false), kAny, sized(regf, "dat", "medium")},
      {"registry hive with no bins", regf_file(0), kAny, "none"},
      {"event log of 3 chunks, whatever max_size", evtx_file(3), 1000, "evtx 200704 high"},
      // Its chunks are not there: the count stands unchecked.
      {"event log header alone", evtx_header(3), kAny, "evtx 200704 low"},
      {"event log with another header size", evtx_header(3, 129), kAny, "none"},
      {"event log of no chunks", evtx_header(0), kAny, "none"},
      {"cabinet", cab, kAny, "cab 4096 high"},
      {"cabinet whose data block runs past its size", cab_cut, kAny, "cab 4096 low"},
      {"cabinet header alone", Bytes(cab.begin(), cab.begin() + 60), kAny, "cab 4096 low"},
      {"cabinet shorter than 37", cab_small, kAny, "none"},
      {"cabinet beyond max_size", cab, 4095, "none"},
      // Sound samples hold nothing to check.
      {"AIFF", aiff_file("AIFF", 3000), kAny, "aif 3012 medium"},
      {"AIFC", aiff_file("AIFC", 3000), kAny, "aif 3012 medium"},
      {"FORM of another kind falls through", aiff_file("AIFX", 3000), kAny, "none"},
      {"AIFF beyond max_size", aiff_file("AIFF", 3000), 3011, "none"},
      {"ASF", asf, kAny, sized(asf, "wmv", "high")},
      {"ASF whose file size is below its header", asf_file(100, 5000), kAny, "none"},
      {"ASF beyond max_size", asf, 4999, "none"},
      {"Outlook store (Unicode)", pst_unicode, kAny, sized(pst_unicode, "pst", "medium")},
      {"Outlook store (ANSI)", pst_ansi, kAny, sized(pst_ansi, "pst", "medium")},
      {"Outlook store stating 512 bytes", pst_file(23, 512, 600), kAny, "none"},
      {"Outlook store without \"SM\"", pst_no_sm, kAny, "none"},
  };
  run_cases(cases);
}

TEST(MoreFinders, RecordWalksTable) {
  Bytes ts_bad16 = ts_packets(30);
  ts_bad16[15 * 188] = 0x46;
  const Bytes flv = flv_file(5);
  Bytes flv_offset5 = flv_file(5, 5);
  const Bytes jp2 = jp2_file(3000);
  const Bytes jp2_open = jp2_file(3000, true);
  const Bytes rtf = text("{\\rtf1\\ansi {\\b negrito} \\{ chave \\} aberta\\\\}");
  const Bytes midi = midi_file({100, 250});
  Bytes midi_bad_second = midi;
  std::copy_n("MTrx", 4, midi_bad_second.begin() + 14 + 8 + 100);
  const Bytes zst = zstd_frame({1000, 2000}, true);
  const Bytes zst_plain = zstd_frame({1000, 2000}, false);
  const Bytes pcap_le = pcap_file(true, 65535, {60, 1514, 42});
  const Bytes pcap_be = pcap_file(false, 65535, {60, 1514, 42});
  const Bytes pcap_long = pcap_file(true, 100, {60, 90, 200, 50});
  const Bytes pcapng = pcapng_file(true, {60, 1514, 43});
  const Bytes pcapng_be = pcapng_file(false, {60, 1514, 43});
  Bytes pcapng_bad_copy = pcapng;
  pcapng_bad_copy[pcapng.size() - 1] ^= 1;  // last block's trailing length
  const std::vector<Case> cases = {
      {"20 transport packets, then noise", concat({ts_packets(20), Bytes(188, 0x11)}), kAny, "ts 3760 medium"},
      {"a transport stream whose 16th packet lacks its sync byte", ts_bad16, kAny, "none"},
      {"transport stream of 15 packets", ts_packets(15), kAny, "none"},
      {"FLV of 5 tags", concat({flv, Bytes(100, 0)}), kAny, sized(flv, "flv", "medium")},
      {"FLV of 3 tags", flv_file(3), kAny, "none"},
      {"FLV whose data offset is 5 starts its tags at 9", flv_offset5, kAny, sized(flv_offset5, "flv", "medium")},
      {"FLV beyond max_size", flv, flv.size() - 10, "none"},
      {"JPEG 2000", concat({jp2, random_bytes(500, 9)}), kAny, sized(jp2, "jp2", "high")},
      {"JPEG 2000 codestream of open length", jp2_open, kAny,
       "jp2 " + std::to_string(jp2_open.size() - 3000 - 8 + 4 * MiB + 8) + " low"},
      {"RTF with escaped braces", concat({rtf, text("} resto")}), kAny, sized(rtf, "rtf", "high")},
      // The line end behind the last brace is the document's own.
      {"RTF ending its line with CR LF", concat({rtf, text("\r\n} resto")}), kAny,
       "rtf " + std::to_string(rtf.size() + 2) + " high"},
      {"RTF ending its line with LF", concat({rtf, text("\n\n")}), kAny, "rtf " + std::to_string(rtf.size() + 1) + " high"},
      {"RTF with a 00 byte", concat({text("{\\rtf1 a"), Bytes{0}, text("b}")}), kAny, "none"},
      {"RTF never closed", concat({text("{\\rtf1 {a}"), Bytes(70000, 'x')}), kAny, "none"},
      {"MIDI of 2 tracks", concat({midi, random_bytes(100, 10)}), kAny, sized(midi, "mid", "high")},
      {"MIDI whose second chunk is not MTrk", midi_bad_second, kAny, "none"},
      {"MIDI of no tracks", midi_file({}, 0), kAny, "mid 14 high"},
      {"MIDI declaring more tracks than it holds", midi_file({100}, 2), kAny, "none"},
      {"zstd with the checksum bit", concat({zst, random_bytes(100, 11)}), kAny, sized(zst, "zst", "medium")},
      {"zstd without it", zst_plain, kAny, sized(zst_plain, "zst", "medium")},
      {"zstd with a reserved block type", zstd_frame({1000}, false, 3), kAny, "none"},
      {"zstd cut", Bytes(zst.begin(), zst.begin() + 1500), kAny, "none"},
      {"pcap, little-endian", concat({pcap_le, Bytes(20, 0xFF)}), kAny, sized(pcap_le, "pcap", "medium")},
      {"pcap, big-endian", pcap_be, kAny, sized(pcap_be, "pcap", "medium")},
      {"pcap ends before a record longer than its snapshot length", pcap_long, kAny,
       "pcap " + std::to_string(24 + 16 + 60 + 16 + 90) + " medium"},
      {"pcap without records", pcap_file(true, 65535, {}), kAny, "none"},
      // Zeroed slack after the last record reads as records of no bytes on
      // the wire, which no capture holds: the walk ends there.
      {"pcap followed by zeroed slack", concat({pcap_be, Bytes(400, 0)}), kAny, sized(pcap_be, "pcap", "medium")},
      {"pcap of snapshot length 0", pcap_file(true, 0, {60}), kAny, "none"},
      {"pcapng", concat({pcapng, Bytes(64, 0)}), kAny, sized(pcapng, "pcapng", "medium")},
      {"pcapng, big-endian", pcapng_be, kAny, sized(pcapng_be, "pcapng", "medium")},
      {"pcapng whose last trailing length differs ends before it", pcapng_bad_copy, kAny,
       sized(pcapng_file(true, {60, 1514}), "pcapng", "medium")},
      {"a section header block alone", Bytes(pcapng.begin(), pcapng.begin() + 28), kAny, "none"},
  };
  run_cases(cases);
  // The codestream box of open length reaches 4 MiB + 8 past its start
  // whatever max_size is above that, and less with a smaller one.
  EXPECT_EQ(describe(size_jp2(MemorySource(jp2_open), 0, MiB)),
            "jp2 " + std::to_string(jp2_open.size() - 3000 - 8 + MiB + 8) + " low");
  // A MIDI header of 10 bytes at the very end of the source.
  const Bytes midi10(midi.begin(), midi.begin() + 10);
  EXPECT_EQ(describe(size_midi(MemorySource(midi10), 0, kAny)), "mid 14 high");
}

// Strips (or tiles) reached through the directory chain and the sub-IFDs.
TEST(MoreFinders, TiffWalkTable) {
  // IFD at 8 with 4 entries, strips after it.
  const auto strips_after = [](bool little, std::string_view at8 = "") {
    const uint32_t ifd = at8.empty() ? 8 : 16;
    return tiff_file(little, ifd,
                     {{ifd, {{256, 3, 1, 16}, {257, 3, 1, 16}, {273, 4, 2, 200}, {279, 4, 2, 208}}}},
                     {{200, Bytes(16, 0)}}, 0, at8);
  };
  auto le = strips_after(true);
  // Strip offsets at 200 (values 300, 900), counts at 208 (values 500, 1000).
  for (auto [at, v] : {std::pair{200, 300}, {204, 900}, {208, 500}, {212, 1000}}) put_le32(le, at, v);
  le.resize(1900, 0x55);
  auto be = strips_after(false);
  for (auto [at, v] : {std::pair{200, 300}, {204, 900}, {208, 500}, {212, 1000}}) put_be32(be, at, v);
  be.resize(1900, 0x55);
  auto cr2 = strips_after(true, std::string_view("CR\x02\x00\x00\x00\x00\x00", 8));
  for (auto [at, v] : {std::pair{200, 300}, {204, 900}, {208, 500}, {212, 1000}}) put_le32(cr2, at, v);
  cr2.resize(1900, 0x55);
  const Bytes one_strip = tiff_file(true, 8, {{8, {{273, 4, 1, 1000}, {279, 4, 1, 2000}}}}, {}, 3000);
  // An IFD chain pointing back at the first IFD.
  const Bytes loop = tiff_file(true, 8, {{8, {{273, 4, 1, 100}, {279, 4, 1, 50}}, 40}, {40, {{305, 2, 30, 200}}, 8}},
                               {}, 230);
  // The Exif IFD reached from the first, at 600.
  const Bytes exif = tiff_file(true, 8, {{8, {{34665, 4, 1, 600}}, 0}, {600, {{33434, 5, 1, 700}}, 0}}, {}, 708);
  // Sub-IFDs hide the first IFD's next-IFD offset.
  const Bytes sub_hides_next =
      tiff_file(true, 8, {{8, {{330, 4, 1, 100}}, 900}, {100, {{273, 4, 1, 200}, {279, 4, 1, 20}}, 0},
                          {900, {{273, 4, 1, 2000}, {279, 4, 1, 20}}, 0}},
                {}, 950);
  const Bytes type0 = tiff_file(true, 8, {{8, {{256, 0, 1, 16}}}}, {}, 100);
  const Bytes type14 = tiff_file(true, 8, {{8, {{256, 14, 1, 16}}}}, {}, 100);
  std::vector<TiffField> many(5000, {300, 3, 1, 1});
  const Bytes too_many = tiff_file(true, 8, {{8, many}}, {}, 0);
  const std::vector<Case> cases = {
      {"little-endian TIFF with strips after its IFD", le, kAny, "tif 1900 medium"},
      {"big-endian TIFF with strips after its IFD", be, kAny, "tif 1900 medium"},
      {"\"CR\" at bytes 8-9: a CR2", cr2, kAny, "cr2 1900 medium"},
      {"one strip of 2,000 bytes at 1,000", one_strip, kAny, "tif 3000 medium"},
      {"first IFD offset 0", tiff_file(true, 0, {}, {}, 500), kAny, "none"},
      {"an IFD chain that loops stops at the repeat", loop, kAny, "tif 230 medium"},
      {"the Exif IFD's data counts", exif, kAny, "tif 708 medium"},
      {"an IFD that pushed sub-IFDs drops its own next offset", sub_hides_next, kAny, "tif 220 medium"},
      // A directory that does not hold: the file up to it, low.
      {"an entry of type 0", type0, kAny, "tif 26 low"},
      {"an entry of type 14", type14, kAny, "tif 26 low"},
      {"an IFD of 5,000 entries", too_many, kAny, "none"},
      {"a strip beyond max_size", one_strip, 2999, "none"},
  };
  run_cases(cases);
}

// A crafted directory asking for far more value bytes than any real strip
// table: the walk stops reading and answers no match, in moments.
TEST(MoreFinders, TiffValueBytesAreCapped) {
  // 20 strip-offset entries of 1,048,576 LONG values each: 80 MiB of tables.
  std::vector<TiffField> entries(20, {273, 4, 1048576, 4096});
  entries.push_back({279, 4, 1048576, 4096});
  const Bytes head = tiff_file(true, 8, {{8, entries}}, {}, 4096);
  EXPECT_EQ(describe(probe_bytes(head)), "none");
  // 15 such entries (60 MiB) stay within the cap: the tables lie past the
  // end of this small source, so every value is 0, and the end is the
  // farthest table.
  std::vector<TiffField> fewer(15, {273, 4, 1048576, 4096});
  EXPECT_EQ(describe(probe_bytes(tiff_file(true, 8, {{8, fewer}}, {}, 4096))),
            "tif " + std::to_string(4096 + 4 * MiB) + " medium");
}

TEST(MoreFinders, MatroskaAndOggTable) {
  const Bytes webm = matroska_file("webm", true, 3);
  const Bytes mkv_unsized = matroska_file("matroska", false, 3);
  const Bytes ogg = ogg_file(1, 3);
  const Bytes ogg2 = ogg_file(2, 3);
  const Bytes ogg_open = ogg_file(1, 3, 300, false);
  const Bytes ogg_one_page = ogg_file(1, 1);
  Bytes ogg_cut(ogg.begin(), ogg.begin() + 2 * 329);
  // A byte of a page's body changed (written over), and one of its header.
  Bytes ogg_body_hit = ogg_file(1, 4);
  ogg_body_hit[2 * 329 + 100] ^= 0x01;
  Bytes ogg_end_hit = ogg;
  ogg_end_hit[2 * 329 + 6] ^= 0x80;  // the end page's granule position
  Bytes ogg_second_hit = ogg;
  ogg_second_hit[329 + 328] ^= 0x10;
  Bytes webm_bad_segment = webm;
  const size_t segment_at = 4 + 1 + (webm[4] & 0x7F);
  webm_bad_segment[segment_at] = 0x19;
  const std::vector<Case> cases = {
      {"WebM with a sized segment", concat({webm, random_bytes(700, 12)}), kAny, sized(webm, "webm", "high")},
      {"Matroska with an unsized segment", concat({mkv_unsized, Bytes(512, 0)}), kAny,
       sized(mkv_unsized, "mkv", "low")},
      {"sized segment beyond max_size: its children walked", webm, webm.size() - 1,
       "webm " + std::to_string(webm.size() - 100 - 12) + " low"},
      {"no Segment after the header", webm_bad_segment, kAny, "none"},
      {"Ogg of one stream with its end page", concat({ogg, random_bytes(400, 13)}), kAny, sized(ogg, "ogg", "high")},
      {"Ogg of two streams, both ended", ogg2, kAny, sized(ogg2, "ogg", "high")},
      {"Ogg without an end page", ogg_open, kAny, sized(ogg_open, "ogg", "low")},
      {"Ogg cut before its last page", ogg_cut, kAny,
       "ogg " + std::to_string(2 * ogg_page(1, 0, 0, 300).size()) + " low"},
      {"a single Ogg page", ogg_one_page, kAny, "none"},
      {"Ogg whose third page's body was changed", ogg_body_hit, kAny, "ogg 658 low"},
      {"Ogg whose end page's header was changed", ogg_end_hit, kAny, "ogg 658 low"},
      {"Ogg whose second page's last byte was changed", ogg_second_hit, kAny, "none"},
      {"an Ogg page beyond max_size", ogg, ogg.size() - 1, "none"},
  };
  run_cases(cases);
}

// A page whose checksum does not match ends the file before it, and says so.
TEST(MoreFinders, OggPageChecksumMismatchIsNoted) {
  Bytes ogg = ogg_file(1, 5);
  ogg[3 * 329 + 40] ^= 0xFF;
  const CarveAnswer a = walk_ogg(MemorySource(ogg), 0, kAny);
  ASSERT_TRUE(a);
  EXPECT_EQ(describe(a), "ogg 987 low");
  EXPECT_EQ(a->note, carve_note::kChecksumMismatch);
}

// An Ogg Vorbis file ffmpeg wrote: whole, it ends at its last page; cut
// with zeros or another file's bytes behind the cut, the page the cut falls
// in fails its checksum and the file ends at a page boundary before the cut.
TEST(MoreFinders, OggFromARealEncoder) {
  const std::filesystem::path made =
      cached_fixture("sound.ogg", {"zelto-core/tests/formats/more_finders_test.cpp"},
                     [](const std::filesystem::path&, const std::filesystem::path& out) {
                       require_tool("ffmpeg");
                       run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i sine=frequency=440:duration=4 "
                           "-c:a libvorbis -f ogg " + shell_quoted(out));
                     });
  const Bytes ogg = read_file(made);
  Bytes whole = ogg;
  const Bytes noise = random_bytes(8192, 61);
  whole.insert(whole.end(), noise.begin(), noise.end());
  EXPECT_EQ(describe(walk_ogg(MemorySource(whole), 0, kAny)), sized(ogg, "ogg", "high"));
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int{fill});
    Bytes cut(ogg.begin(), ogg.begin() + static_cast<std::ptrdiff_t>(ogg.size() * 6 / 10));
    const size_t at = cut.size();
    cut.resize(ogg.size() + 4096, fill);
    const CarveAnswer a = walk_ogg(MemorySource(cut), 0, kAny);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->confidence, Confidence::Low);
    EXPECT_LE(a->size, at);
    EXPECT_GT(a->size + 8192, at);  // ffmpeg's pages hold about 4 KiB
    EXPECT_EQ(a->note, carve_note::kChecksumMismatch);
  }
}

// Cabinets gcab wrote, stored and MSZIP-compressed: whole, every data block
// passes its checksum; one byte of a block changed, or the file cut with
// random bytes behind the cut, a block fails and the cabinet is low.
TEST(MoreFinders, CabinetBlocksCheckedByTheirChecksums) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "MSZIP" : "stored");
    const std::string name = compressed ? "mszip.cab" : "stored.cab";
    const std::filesystem::path made = cached_fixture(
        name, {"zelto-core/tests/formats/more_finders_test.cpp"},
        [&](const std::filesystem::path& dir, const std::filesystem::path& out) {
          require_tool("gcab");
          write_file(dir / "ruido.bin", random_bytes(60000, 91));
          run("cd " + shell_quoted(dir) + " && gcab -c " + (compressed ? "-z " : "") + shell_quoted(out) + " ruido.bin");
        });
    const Bytes cab = read_file(made);
    EXPECT_EQ(describe(size_cab(MemorySource(concat({cab, random_bytes(4096, 92)})), 0, kAny)), sized(cab, "cab", "high"));
    Bytes changed = cab;
    changed[cab.size() - 100] ^= 0x01;
    EXPECT_EQ(describe(size_cab(MemorySource(changed), 0, kAny)), sized(cab, "cab", "low"));
    Bytes cut(cab.begin(), cab.begin() + static_cast<std::ptrdiff_t>(cab.size() * 6 / 10));
    const Bytes noise = random_bytes(cab.size(), 93);
    cut.insert(cut.end(), noise.begin(), noise.end());
    EXPECT_EQ(describe(size_cab(MemorySource(cut), 0, kAny)), sized(cab, "cab", "low"));
  }
}

// Each distinct stream of an Ogg walk is tracked until it ends; a crafted
// run of pages of ever new streams stops being tracked at 1,024 streams and
// ends the walk there, unconfirmed.
TEST(MoreFinders, OggStreamsTrackedAreCapped) {
  Bytes pages;
  for (uint32_t serial = 0; serial < 1100; ++serial) {
    const Bytes page = ogg_page(serial, 0, 0x02, 1);
    pages.insert(pages.end(), page.begin(), page.end());
  }
  const uint64_t page_bytes = ogg_page(0, 0, 0x02, 1).size();
  EXPECT_EQ(describe(probe_bytes(pages)), "ogg " + std::to_string(1024 * page_bytes) + " low");
  // 1,024 streams that all end are complete.
  Bytes ended;
  for (uint32_t serial = 0; serial < 1024; ++serial) {
    const Bytes page = ogg_page(serial, 0, 0x02, 1);
    ended.insert(ended.end(), page.begin(), page.end());
  }
  for (uint32_t serial = 0; serial < 1024; ++serial) {
    const Bytes page = ogg_page(serial, 1, 0x04, 1);
    ended.insert(ended.end(), page.begin(), page.end());
  }
  EXPECT_EQ(describe(probe_bytes(concat({ended, pages}))), sized(ended, "ogg", "high"));
}

// One sample of every further format, with its answer and a byte inside it
// that its finder must read.
struct Sample {
  std::string name;
  Bytes data;
  std::string want;
  uint64_t read_byte;
};

std::vector<Sample> samples() {
  const Bytes words = text(std::string(3000, 'q') + "fim");
  std::vector<Sample> s;
  const auto add = [&](std::string name, Bytes data, const std::string& ext, const std::string& conf, uint64_t read) {
    const std::string want = sized(data, ext, conf);
    s.push_back({std::move(name), std::move(data), want, read});
  };
  const Bytes gz = gzip_member(words, "a.txt");
  add("gzip", gz, "gz", "high", gz.size() - 2);
  const Bytes rar = rar4_file({{"a", words}});
  add("rar", rar, "rar", "high", rar.size() - 3);
  add("elf", elf_file(true, 2000, 4, {{0, 1000}}, 2256), "elf", "high", 70);
  Bytes tif = tiff_file(true, 8, {{8, {{273, 4, 1, 100}, {279, 4, 1, 900}}}}, {}, 1000);
  add("tiff", tif, "tif", "medium", 9);
  add("ico", ico_file({300}), "ico", "high", 6 + 16);
  add("regf", regf_file(4096), "dat", "high", 4000);
  add("evtx", evtx_file(1, 0), "evtx", "high", 4100);  // the chunk's signature
  add("ts", ts_packets(40), "ts", "medium", 188 * 30);
  add("deb", ar_file({{"a", 4, ""}, {"b", 100, ""}}), "deb", "medium", 8 + 64 + 10);
  add("asf", asf_file(3000, 3000), "wmv", "high", 80);
  add("pst", pst_file(23, 1000, 1000), "pst", "medium", 200);
  add("flv", flv_file(6), "flv", "medium", 9 + 35 * 5 + 6);
  add("jp2", jp2_file(500), "jp2", "high", 63);
  const Bytes rtf = text("{\\rtf1 " + std::string(300, 'r') + "}");
  add("rtf", rtf, "rtf", "high", rtf.size() - 1);
  add("midi", midi_file({100, 100}), "mid", "high", 14 + 108 + 2);
  add("zstd", zstd_frame({400}, true), "zst", "medium", 5 + 1 + 3 + 400 + 1);
  add("pcap", pcap_file(true, 65535, {100, 100}), "pcap", "medium", 24 + 116 + 8);
  add("pcapng", pcapng_file(true, {100}), "pcapng", "medium", 30);
  add("mkv", matroska_file("matroska", true, 2), "mkv", "high", 40);
  add("ogg", ogg_file(1, 3), "ogg", "high", 2 * 329 + 5);
  add("bzip2", bzip2_of(words), "bz2", "high", 20);
  Bytes swf = concat({text("CWS\x08"), Bytes(4, 0), zlib_compress(words)});
  put_le32(swf, 4, words.size() + 8);
  add("swf", swf, "swf", "high", 12);
  add("cab", cab_file(442), "cab", "high", 64);  // the data block's size
  add("aiff", aiff_file("AIFF", 500), "aif", "medium", 42);  // the sound chunk's size
  return s;
}

TEST(MoreFinders, EverySampleIsSizedBehindRandomBytes) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    const Bytes disk = concat({random_bytes(4096, 1), s.data, Bytes(512, 0), random_bytes(8192, 2)});
    EXPECT_EQ(describe(probe_bytes(MemorySource(disk), 4096)), s.want);
  }
}

// A read error on a byte the finder needs: no match.
TEST(MoreFinders, ReadErrorsGiveNoMatch) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    FaultySource src(s.data);
    src.fail_range(s.read_byte, 1);
    const ByteSpan head = ByteSpan(s.data).first(std::min<size_t>(s.data.size(), kProbeHeaderBytes));
    EXPECT_EQ(describe(probe_signature(src, 0, head, kAny)), "none");
    // Every read failing, after the header was taken.
    FaultySource dead(s.data);
    dead.fail_after_reads(0);
    EXPECT_EQ(describe(probe_signature(dead, 0, head, kAny)), "none");
  }
}

// Cut short at any length: no crash, no other extension, and an end that the
// data itself confirms (a stream's end, a closing brace) lies within the
// bytes present. The walks of length fields count a unit by its head alone.
TEST(MoreFinders, TruncatedFilesTable) {
  for (const auto& s : samples()) {
    const std::string ext = s.want.substr(0, s.want.find(' '));
    const bool end_found = s.name == "gzip" || s.name == "bzip2" || s.name == "swf" || s.name == "rtf";
    for (size_t cut = 0; cut < s.data.size(); cut += cut < 140 ? 1 : 97) {
      SCOPED_TRACE(s.name + " cut at " + std::to_string(cut));
      const Bytes part(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(cut));
      const CarveAnswer a = probe_bytes(part);
      if (cut < kMinProbeHeaderBytes) EXPECT_FALSE(a);
      if (!a) continue;
      EXPECT_EQ(a->ext, ext);
      if (end_found) EXPECT_LE(a->size, cut);
    }
  }
}

// Short reads (a few bytes per call) change no answer.
TEST(MoreFinders, ShortReadsChangeNothing) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    FaultySource src(s.data);
    src.cap_per_read(7);
    const ByteSpan head = ByteSpan(s.data).first(std::min<size_t>(s.data.size(), kProbeHeaderBytes));
    const std::string got = describe(probe_signature(src, 0, head, kAny));
    // Formats read in blocks of one read call each take a short block as
    // it comes; their answer may then only be no match.
    const bool one_read_blocks = s.name == "ts" || s.name == "rtf" || s.name == "pcap" || s.name == "gzip" ||
                                 s.name == "bzip2" || s.name == "swf";
    if (!one_read_blocks || got != "none") EXPECT_EQ(got, s.want);
  }
}

}  // namespace
}  // namespace zelto::test
