/*
 * Tests the helpers that judge and tidy found files: whether the first bytes fit an extension,
 * whether bytes are text, which category an extension has, how lists of extents are merged or cut,
 * and how a name is cleaned. The first test links the carving probe to the content check by
 * building sample files, probing them and checking each against the extension the probe gave. The
 * others are mostly tables of input and expected result, with the edge cases as rows of their own.
 */
#include "types/found_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "formats/carve_hit.hpp"
#include "support/carve_builders.hpp"

namespace zelto {
namespace {

Bytes b(std::initializer_list<uint8_t> v) { return Bytes(v); }
// A plain literal converts to a string_view that ends at its first zero byte, so callers whose
// text contains a zero have to pass a string_view with an explicit length.
Bytes t(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 0x7F can have.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// A file that carving finds is named by what the probe read of its
// structure; the content check of that extension must agree with its first
// bytes, or every carved file of the format would be marked as overwritten.
TEST(CheckContent, WhatCarvingFindsPassesTheCheckOfItsExtension) {
  using namespace test;
  Bytes sqlite = sqlite_header(512, 3);
  // Grows the header with zeros to 1536 bytes, which is 512 * 3, the two numbers the header was
  // made with.
  sqlite.resize(1536, 0);
  // Each sample has to lead the probe to a different extension, which the count after the loop
  // relies on. Where a builder appears twice, its arguments make the difference, such as the entry
  // name in a ZIP or the brand in an ISO file. A new sample with an extension already present
  // fails that count.
  const std::vector<Bytes> files = {
      jpeg_file(2000), png_file(), gif_file(), pdf_file(),
      zip_file({{"word/document.xml", Bytes(30, 'w')}}), zip_file({{"xl/workbook.xml", Bytes(30, 'x')}}),
      zip_file({{"mimetype", t("application/vnd.oasis.opendocument.text")}}),
      zip_file({{"META-INF/MANIFEST.MF", Bytes(30, 'm')}}), zip_file({{"a.txt", Bytes(30, 'a')}}),
      iso_file("isom"), iso_file("qt  "), iso_file("heic"), iso_file("3gp4"), iso_file("M4A "),
      riff_file("WAVE", 1001), riff_file("WEBP", 1001), riff_file("AVI ", 1001), bmp_file(), sqlite,
      concat({sevenzip_file(100, 40), Bytes(140, 0)}), ole_file(6, {"WordDocument"}), ole_file(6, {"Workbook"}),
      mp3_file(25), pe_file({{0x400, 0x200}}), pe_file({{0x400, 0x200}}, 0x2102)};
  std::set<std::string> exts;
  for (const Bytes& f : files) {
    const CarveAnswer hit = probe_bytes(f);
    // Has to be an ASSERT, since the lines below read through `hit`.
    ASSERT_TRUE(hit) << describe(hit);
    const std::string ext(hit->ext);
    SCOPED_TRACE(ext);
    exts.insert(ext);
    // `first` requires at least 32 bytes, so a shorter sample can't be added without changing
    // this.
    const ByteSpan head = ByteSpan(f).first(32);
    EXPECT_EQ(check_content(ext, head), ContentCheck::Match);
    // The extension is matched without regard to case, because names on a disk may be written
    // either way.
    EXPECT_EQ(check_content(upper(ext), head), ContentCheck::Match);
    // No rule accepts a single byte, or bytes of another kind.
    EXPECT_EQ(check_content(ext, head.first(1)), ContentCheck::Mismatch);
    EXPECT_EQ(check_content(ext, Bytes(32, 0x55)), ContentCheck::Mismatch);
  }
  // The samples reached the variants they were made for.
  EXPECT_EQ(exts.size(), files.size());
}

// Names that file systems give and carving never does have rules too.
TEST(CheckContent, ExtensionsOfNamedFiles) {
  struct Case {
    std::string ext;
    Bytes head;
    ContentCheck want;
  };
  // A head that is shorter than its signature is a mismatch, not undecided: gz passes with two
  // bytes and fails with one, and "!<arch" falls short of the full archive mark. TIFF is accepted
  // in both byte orders. Text formats have no signature, so fitting bytes leave them Undecided
  // rather than Match, while binary bytes make them a Mismatch.
  const std::vector<Case> cases = {
      {"jpeg", b({0xFF, 0xD8, 0xFF, 0xE0}), ContentCheck::Match},
      {"tiff", b({0x4D, 0x4D, 0x00, 0x2A}), ContentCheck::Match},
      {"tif", b({0x49, 0x49, 0x2A, 0x00}), ContentCheck::Match},
      {"db", t(std::string_view("SQLite format 3\0", 16)), ContentCheck::Match},
      {"flac", t("fLaC"), ContentCheck::Match},
      {"opus", t("OggS"), ContentCheck::Match},
      {"wma", b({0x30, 0x26, 0xB2, 0x75}), ContentCheck::Match},
      {"gz", b({0x1F, 0x8B}), ContentCheck::Match},
      {"gz", b({0x1F}), ContentCheck::Mismatch},
      {"deb", t("!<arch"), ContentCheck::Mismatch},
      {"pcap", b({0xA1, 0xB2, 0xC3, 0xD4}), ContentCheck::Match},
      {"txt", t("hello"), ContentCheck::Undecided},
      // A text file whose bytes are no text holds another file's now.
      {"txt", b({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}), ContentCheck::Mismatch},
      {"CSV", b({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00}), ContentCheck::Mismatch},
      {"json", t("{\"a\": 1}\n"), ContentCheck::Undecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(check_content(c.ext, c.head), c.want);
  }
}

// Sits right at the boundaries of single rules, where an index or a length that is off by one
// would show.
TEST(CheckContent, FinerPointsOfTheRules) {
  struct Case {
    const char* name;
    std::string ext;
    Bytes head;
    ContentCheck want;
  };
  // An MP3 frame starts with 0xFF and a byte whose top three bits are set, so 0xDF just misses and
  // 0xE0 would be the lowest. The MP4 box name fills bytes 4 to 7, so 7 bytes are one too few.
  // JPEG needs three bytes: FF D8 fails, FF D8 FF passes. Without a head, a text or unknown
  // extension stays Undecided.
  const std::vector<Case> cases = {
      {"mp3 needs 2 bytes: ID alone is no tag and no frame", "mp3", t("ID"), ContentCheck::Mismatch},
      {"mp3 frame sync below E0", "mp3", b({0xFF, 0xDF}), ContentCheck::Mismatch},
      {"mp3 a single FF", "mp3", b({0xFF}), ContentCheck::Mismatch},
      {"mp4 box name only at bytes 4 to 7", "mp4", t("ftypabcd"), ContentCheck::Mismatch},
      {"mp4 with 7 bytes", "mov", t("abcdfty"), ContentCheck::Mismatch},
      {"sqlite text without its zero byte", "db", t("SQLite format 3x"), ContentCheck::Mismatch},
      {"zip with a spanned-archive marker", "zip", b({0x50, 0x4B, 0x07, 0x08}), ContentCheck::Mismatch},
      {"jpeg of 2 bytes", "jpg", b({0xFF, 0xD8}), ContentCheck::Mismatch},
      {"empty extension", "", t("anything"), ContentCheck::Undecided},
      {"text of a text file", "txt", t("hello"), ContentCheck::Undecided},
      {"a text file without a head", "txt", {}, ContentCheck::Undecided},
      {"unknown extension without a head", "xyz", {}, ContentCheck::Undecided},
      {"mixed-case extension", "JpEg", b({0xFF, 0xD8, 0xFF}), ContentCheck::Match},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_content(c.ext, c.head), c.want);
  }
}

// What text is: the encodings an editor writes, and none of the control
// bytes binary formats are full of.
TEST(TextVerdict, TextInTheEncodingsEditorsWrite) {
  struct Case {
    const char* name;
    Bytes bytes;
    TextVerdict want;
  };
  // Zero bytes are fine only as halves of UTF-16 units, with or without a mark; in other bytes
  // they mean NotText. An odd last byte is tolerated, since a head may be cut inside a unit.
  // Latin-1 passes although it is not valid UTF-8. Tab, line ends, form feed, 0x1A and escape are
  // allowed controls, 0x02 is not. Some literals are split, as in "abc\x02" "def", because the hex
  // escape would otherwise swallow the letters that follow.
  const std::vector<Case> cases = {
      {"nothing", {}, TextVerdict::Text},
      {"ASCII lines", t("linha 1\r\nlinha 2\tfim\n"), TextVerdict::Text},
      {"UTF-8 with a byte-order mark", t("\xEF\xBB\xBF" "a\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80"), TextVerdict::Text},
      {"Latin-1", t("a\xE7\xE3o"), TextVerdict::Text},
      {"form feed, end-of-file mark and escape", t("a\x0C\x1B[1mb\x1A"), TextVerdict::Text},
      {"UTF-16LE with its mark", b({0xFF, 0xFE, 'o', 0, 'i', 0, 0x0A, 0}), TextVerdict::Text},
      {"UTF-16BE with its mark", b({0xFE, 0xFF, 0, 'o', 0, 'i'}), TextVerdict::Text},
      {"UTF-16LE cut inside a unit", b({0xFF, 0xFE, 'o', 0, 'i'}), TextVerdict::Text},
      {"UTF-16LE without a mark", b({'o', 0, 'l', 0, 0xE1, 0}), TextVerdict::Text},
      {"UTF-16LE with a control", b({0xFF, 0xFE, 'o', 0, 0x01, 0}), TextVerdict::NotText},
      {"a zero byte", t(std::string_view("texto\0mais", 11)), TextVerdict::NotText},
      {"zeros", Bytes(16, 0), TextVerdict::NotText},
      {"a control byte", t("abc\x02" "def"), TextVerdict::NotText},
      {"a JPEG", test::jpeg_file(500), TextVerdict::NotText},
      {"a PNG", test::png_file(), TextVerdict::NotText},
      {"a ZIP", test::zip_file({{"a.txt", Bytes(30, 'a')}}), TextVerdict::NotText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_verdict(c.bytes), c.want);
  }
  // The match ignores case. An extension has to be on the list to count as text, so "log" and
  // "rtf" are refused although such files often hold readable characters.
  for (const char* ext : {"txt", "TXT", "csv", "md", "json", "xml", "html", "srt"}) EXPECT_TRUE(text_ext(ext)) << ext;
  for (const char* ext : {"", "jpg", "bin", "log", "dat", "pdf", "rtf"}) EXPECT_FALSE(text_ext(ext)) << ext;
}

// Every extension carving can give has a category of its own, except the
// programs, packet captures and unnamed compound files, which are "other".
TEST(CategoryOfExt, EveryCarvedExtensionHasItsCategory) {
  const std::set<std::string_view> other = {"exe", "dll", "elf", "ole", "pcap", "pcapng"};
  for (std::string_view ext : kCarveExtensions) {
    SCOPED_TRACE(std::string(ext));
    const Category c = category_of_ext(ext);
    // Comparing the two conditions checks both directions: an extension that falls to Other
    // without being listed above fails, and so does a listed one that gains a category.
    EXPECT_EQ(c == Category::Other, other.contains(ext));
    EXPECT_EQ(category_of_ext(upper(ext)), c);
  }
}

TEST(CategoryOfExt, SpotValuesAndWhatIsNoExtension) {
  struct Case {
    std::string ext;
    Category want;
  };
  // Apart from case, the whole extension has to match. A leading dot, a trailing space, a missing
  // letter or an extra one all lead to Other, so the caller has to remove the dot first.
  const Case cases[] = {
      {"jpg", Category::Image},    {"JPEG", Category::Image},       {"psd", Category::Image},
      {"pdf", Category::Document}, {"txt", Category::Document},     {"Md", Category::Document},
      {"mov", Category::Video},    {"mpeg", Category::Video},       {"flac", Category::Audio},
      {"m4a", Category::Audio},    {"tar", Category::Archive},      {"xz", Category::Archive},
      {"db", Category::Database},  {"accdb", Category::Database},   {"", Category::Other},
      {".jpg", Category::Other},   {"jpg ", Category::Other},       {"jp", Category::Other},
      {"jpgx", Category::Other},   {"markdown", Category::Other},   {"j\xc3\xa1", Category::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(category_of_ext(c.ext), c.want);
  }
}

TEST(NormalizeExtents, MergesSortsAndDrops) {
  struct Case {
    const char* name;
    std::vector<Extent> in, want;
  };
  // Runs are sorted by offset and joined when they touch or overlap, and the end is the larger of
  // the two: {0,10} and {8,10} end at 18, which gives {0,18}. The sort has to be stable, because
  // the first run of a merge supplies the sparse flag, even when the flags differ. In the last row
  // the second run would end past 2^64 - 1; its end has to stop there instead of wrapping, which
  // leaves a length of 10.
  const std::vector<Case> cases = {
      {"touching runs merge", {{0, 10}, {10, 5}}, {{0, 15}}},
      {"a run inside another disappears", {{0, 10}, {5, 2}}, {{0, 10}}},
      {"a run of length 0 disappears", {{0, 10}, {50, 0}}, {{0, 10}}},
      {"empty", {}, {}},
      {"only empty runs", {{5, 0}, {0, 0}}, {}},
      {"unsorted with a gap", {{100, 10}, {0, 10}, {50, 10}}, {{0, 10}, {50, 10}, {100, 10}}},
      {"overlap extends to the larger end", {{0, 10}, {8, 10}, {30, 1}}, {{0, 18}, {30, 1}}},
      {"a chain of overlaps", {{20, 10}, {0, 10}, {10, 10}, {25, 20}}, {{0, 45}}},
      {"a gap of one byte stays", {{0, 10}, {11, 1}}, {{0, 10}, {11, 1}}},
      {"a merged run keeps the flag of the run it started from", {{10, 5, true}, {0, 10, false}}, {{0, 15, false}}},
      {"equal offsets keep their order: the first one's flag wins", {{0, 4, true}, {0, 8, false}}, {{0, 8, true}}},
      {"a run reaching the top of the address space", {{UINT64_MAX - 10, 10}, {UINT64_MAX - 5, 100}},
       {{UINT64_MAX - 10, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_extents(c.in), c.want);
  }
}

// The size counts bytes of content, not a position on the disk, and the runs use it up in list
// order.
TEST(ClipExtents, CutsTheRunsToTheSize) {
  struct Case {
    const char* name;
    std::vector<Extent> in;
    uint64_t size;
    std::vector<Extent> want;
  };
  // With size 5000 the first run takes 4096 bytes and leaves 904 for the second, whatever their
  // offsets are. The list must not be sorted, since its order is the order of the content:
  // {500,10} comes before {0,10} and takes its 10 bytes first, leaving 5. Nothing is kept once the
  // size is used up, but an empty run before that point stays.
  const std::vector<Case> cases = {
      {"the last kept run shortened", {{0, 4096}, {8192, 4096}}, 5000, {{0, 4096}, {8192, 904}}},
      {"runs after the size dropped", {{0, 100}, {200, 100}, {400, 100}}, 100, {{0, 100}}},
      {"size 0", {{0, 100}}, 0, {}},
      {"empty list", {}, 500, {}},
      {"size beyond the runs keeps them", {{0, 10}, {20, 10, true}}, 1000, {{0, 10}, {20, 10, true}}},
      {"sparse flag kept when cut", {{0, 10, true}, {20, 10}}, 15, {{0, 10, true}, {20, 5}}},
      {"runs are not reordered", {{500, 10}, {0, 10}}, 15, {{500, 10}, {0, 5}}},
      {"an empty run is kept while size remains", {{0, 0}, {5, 10}}, 4, {{0, 0}, {5, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_extents(c.in, c.size), c.want);
  }
}

// The cleaned name is never empty in these rows: when trimming leaves nothing, "arquivo" takes its
// place.
TEST(SanitizeName, SafeNames) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Replacement comes before trimming, so a tab at the end becomes "_" and stays. White space is
  // then trimmed once and dots once, in that order: ". x ." keeps its inner spaces as " x ". For
  // "../../etc/passwd" the slashes become "_" and then only the leading dots go, giving
  // "_.._etc_passwd". A character gives one "_" however many bytes it has, as with the two-byte C1
  // controls. Invalid bytes are kept, but a lone lead byte must not swallow the control after it.
  const std::vector<Case> cases = {
      {"reserved characters", "a:b?.txt", "a_b_.txt"},
      {"white space, then dots", " ..hidden.. ", "hidden"},
      {"only dots", "...", "arquivo"},
      {"empty", "", "arquivo"},
      {"every reserved character", "\"*/:<>?\\|", "_________"},
      {"controls", std::string("a\x01\x1f\x7f", 4) + "b" + std::string(1, '\0'), "a___b_"},
      {"C1 controls", "a\xc2\x80\xc2\x9f" "b", "a__b"},
      {"U+00A0 is white space, U+00A1 is not", "\xc2\xa0x\xc2\xa1", "x\xc2\xa1"},
      {"tab at the ends is a control, so kept as _", "\tname\t", "_name_"},
      {"ideographic space and line separator trimmed", "\xe3\x80\x80nome\xe2\x80\xa8", "nome"},
      {"inner white space stays", "a  b.txt", "a  b.txt"},
      {"dots then spaces: only one trim of each", ". x .", " x "},
      {"accents kept", "ação.jpg", "ação.jpg"},
      {"only spaces", "   ", "arquivo"},
      {"bytes that are not UTF-8 kept", "a\xff\xc3.txt", "a\xff\xc3.txt"},
      {"a lone lead byte before a control", "\xc3\n", "\xc3_"},
      {"a path", "../../etc/passwd", "_.._etc_passwd"},
      // Bidirectional controls make a name read otherwise than it is: the
      // override turns "fotogpj.exe" into what looks like "fotoexe.jpg".
      {"right-to-left override", "foto\u202Egpj.exe", "foto_gpj.exe"},
      {"every bidirectional control",
       "a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u202Ei\u2066j\u2067k\u2068l\u2069m",
       "a_b_c_d_e_f_g_h_i_j_k_l_m"},
      {"their neighbours are kept", "\u200D\u2065\u206A\u061Bx", "\u200D\u2065\u206A\u061Bx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_name(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelto
