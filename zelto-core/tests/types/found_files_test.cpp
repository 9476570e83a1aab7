#include "types/found_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

Bytes b(std::initializer_list<uint8_t> v) { return Bytes(v); }
Bytes t(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes prefix(const Bytes& v, size_t n) { return Bytes(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(CheckContent, EveryKnownExtensionMatchesItsSignatureAndNeedsItsLength) {
  struct Case {
    std::vector<std::string> exts;
    std::vector<Bytes> good;  // each exactly as long as the rule needs
  };
  const std::vector<Case> cases = {
      {{"7z"}, {b({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})}},
      {{"gz"}, {b({0x1F, 0x8B})}},
      {{"db", "sqlite", "sqlite3"}, {t(std::string_view("SQLite format 3\0", 16))}},
      {{"jpg", "jpeg"}, {b({0xFF, 0xD8, 0xFF})}},
      {{"png"}, {b({0x89, 0x50, 0x4E, 0x47})}},
      {{"gif"}, {t("GIF8")}},
      {{"bmp"}, {t("BM")}},
      {{"pdf"}, {t("%PDF")}},
      {{"zip", "odt", "ods", "odp", "jar", "apk", "docx", "xlsx", "pptx", "epub"},
       {b({0x50, 0x4B, 0x03, 0x04}), b({0x50, 0x4B, 0x05, 0x06})}},
      {{"doc", "xls", "ppt"}, {b({0xD0, 0xCF, 0x11, 0xE0})}},
      {{"rar"}, {t("Rar!")}},
      {{"mp4", "mov", "m4v", "m4a", "3gp", "heic", "avif"},
       {t(std::string_view("\0\0\0\x18" "ftyp", 8)), t("abcdfree"), t("abcdwide"), t("abcdmdat"), t("abcdmoov")}},
      {{"avi", "wav", "webp"}, {t("RIFF")}},
      {{"mp3"}, {t("ID3"), b({0xFF, 0xFB}), b({0xFF, 0xE0})}},
      {{"ogg", "opus"}, {t("OggS")}},
      {{"mkv", "webm"}, {b({0x1A, 0x45, 0xDF, 0xA3})}},
      {{"exe", "dll"}, {t("MZ")}},
      {{"bz2"}, {t("BZh")}},
      {{"zst"}, {b({0x28, 0xB5, 0x2F, 0xFD})}},
      {{"cab"}, {t("MSCF")}},
      {{"deb"}, {t("!<arch>")}},
      {{"elf"}, {b({0x7F, 0x45, 0x4C, 0x46})}},
      {{"tif", "tiff"}, {b({0x49, 0x49, 0x2A, 0x00}), b({0x4D, 0x4D, 0x00, 0x2A})}},
      {{"ico"}, {b({0x00, 0x00, 0x01, 0x00})}},
      {{"rtf"}, {t("{\\rtf")}},
      {{"swf"}, {t("FWS"), t("CWS")}},
      {{"flv"}, {t("FLV")}},
      {{"pst"}, {t("!BDN")}},
      {{"mid"}, {t("MThd")}},
      {{"wmv", "wma"}, {b({0x30, 0x26, 0xB2, 0x75})}},
      {{"flac"}, {t("fLaC")}},
      {{"evtx"}, {t("ElfFile")}},
      {{"pcap"}, {b({0xD4, 0xC3, 0xB2, 0xA1}), b({0xA1, 0xB2, 0xC3, 0xD4})}},
  };
  const Bytes other(32, 0x55);
  for (const auto& c : cases) {
    for (const auto& ext : c.exts) {
      for (const auto& good : c.good) {
        SCOPED_TRACE(ext + " " + std::to_string(good.size()));
        EXPECT_EQ(check_content(ext, good), ContentCheck::Match);
        Bytes longer = good;
        longer.resize(32, 0xEE);
        EXPECT_EQ(check_content(ext, longer), ContentCheck::Match);
        std::string upper = ext;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(check_content(upper, good), ContentCheck::Match);
        // One byte short of what the rule needs.
        if (ext != "mp3" || good.size() == 2) {
          EXPECT_EQ(check_content(ext, prefix(good, good.size() - 1)), ContentCheck::Mismatch);
        }
      }
      EXPECT_EQ(check_content(ext, other), ContentCheck::Mismatch) << ext;
      EXPECT_EQ(check_content(ext, {}), ContentCheck::Mismatch) << ext;
    }
  }
}

TEST(CheckContent, FinerPointsOfTheRules) {
  struct Case {
    const char* name;
    std::string ext;
    Bytes head;
    ContentCheck want;
  };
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
      {"unknown extension", "txt", t("hello"), ContentCheck::Undecided},
      {"unknown extension without a head", "xyz", {}, ContentCheck::Undecided},
      {"mixed-case extension", "JpEg", b({0xFF, 0xD8, 0xFF}), ContentCheck::Match},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_content(c.ext, c.head), c.want);
  }
}

TEST(CategoryOfExt, EveryListedExtensionInAnyCase) {
  struct Case {
    Category category;
    std::vector<std::string> exts;
  };
  const std::vector<Case> cases = {
      {Category::Image,
       {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "psd", "svg", "ico", "cr2", "nef", "dng", "jp2", "webp",
        "heic", "avif"}},
      {Category::Document,
       {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "txt", "rtf", "csv", "xml", "swf",
        "epub", "html", "json", "md"}},
      {Category::Video, {"mp4", "mov", "m4v", "avi", "mkv", "wmv", "flv", "mpg", "mpeg", "3gp", "webm", "ts"}},
      {Category::Audio, {"mp3", "wav", "ogg", "m4a", "aac", "wma", "mid", "aif", "flac", "opus"}},
      {Category::Archive, {"zip", "rar", "tar", "bz2", "jar", "apk", "zst", "cab", "deb", "7z", "gz", "xz"}},
      {Category::Database, {"db", "sqlite", "sqlite3", "mdb", "accdb", "pst", "dat", "evtx"}},
      {Category::Other, {"", "exe", "elf", "pcap", "markdown", "jpgx", "jp", ".jpg", "jpg "}},
  };
  for (const auto& c : cases) {
    for (const auto& ext : c.exts) {
      SCOPED_TRACE(ext);
      EXPECT_EQ(category_of_ext(ext), c.category);
      std::string upper = ext;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(category_of_ext(upper), c.category);
    }
  }
}

TEST(NormalizeExtents, MergesSortsAndDrops) {
  struct Case {
    const char* name;
    std::vector<Extent> in, want;
  };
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

TEST(ClipExtents, CutsTheRunsToTheSize) {
  struct Case {
    const char* name;
    std::vector<Extent> in;
    uint64_t size;
    std::vector<Extent> want;
  };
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

TEST(SanitizeName, SafeNames) {
  struct Case {
    const char* name;
    std::string in, want;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_name(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelto
