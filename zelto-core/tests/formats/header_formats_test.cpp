#include <gtest/gtest.h>

#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

Bytes first(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes with_le32(Bytes b, size_t at, uint32_t v) {
  put_le32(b, at, v);
  return b;
}

// A finder over `file` held whole by a source.
std::string found(CarveAnswer (*finder)(const ByteSource&, uint64_t, uint64_t), const Bytes& file, uint64_t max_size) {
  const MemorySource src(file);
  return describe(finder(src, 0, max_size));
}

TEST(HeaderFormats, RiffTable) {
  struct Case {
    std::string name;
    Bytes header;
    uint64_t max_size;
    std::string want;
  };
  // Samples and a picture's coded data hold nothing the chunk walk checks:
  // whole, they are medium; an AVI's frames are walked one by one.
  const std::vector<Case> cases = {
      {"WAVE", riff_file("WAVE", 1000), 8ull << 30, "wav 1008 medium"},
      {"WEBP", riff_file("WEBP", 36), 8ull << 30, "webp 44 medium"},
      {"AVI", riff_file("AVI ", 500), 8ull << 30, "avi 508 high"},
      {"odd length gets its pad byte", riff_file("WAVE", 1001), 8ull << 30, "wav 1010 medium"},
      {"any other form", riff_file("RMID", 1000), 8ull << 30, "none"},
      {"length below 8", riff_file("WAVE", 7), 8ull << 30, "none"},
      // No room for a chunk: the walk stops at the form type.
      {"length 8", riff_file("WAVE", 8), 8ull << 30, "wav 12 low"},
      {"length + 8 at the largest size", riff_file("WAVE", 1000), 1008, "wav 1008 medium"},
      {"length + 8 above the largest size", riff_file("WAVE", 1000), 1007, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(size_riff, c.header, c.max_size), c.want);
  }
}

// The chunks must add up to the declared length, with printable ids and the
// chunks the form needs; where they do not, the file is not sure.
TEST(HeaderFormats, RiffWalkTable) {
  struct Case {
    std::string name;
    Bytes file;
    std::string want;
  };
  const Bytes wav = riff_file("WAVE", 1000);
  Bytes longer = wav;
  longer.resize(2000, 0x11);
  const Bytes avi = riff_file("AVI ", 500);
  Bytes cut_avi = avi;  // the frame chunk's head overwritten
  std::fill(cut_avi.begin() + 100, cut_avi.begin() + 108, 0xFF);
  Bytes webp = riff_file("WEBP", 36);
  webp[23] = 0;  // no key frame start code
  const std::vector<Case> cases = {
      {"declared length ends inside the data chunk", with_le32(wav, 4, 900), "wav 908 low"},
      {"chunks end before the declared length", with_le32(longer, 4, 1200), "wav 1008 low"},
      {"source ends inside the file", first(wav, 600), "wav 600 low"},
      {"id not printable", with_le32(wav, 12, 0x00746D66), "wav 12 low"},
      {"no data chunk", with_le32(wav, 36, 0x61746164 ^ 0x20), "wav 1008 low"},
      {"stream chunk overwritten", cut_avi, "avi 100 low"},
      {"picture without its start code", webp, "webp 44 low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(size_riff, c.file, 8ull << 30), c.want);
  }
}

TEST(HeaderFormats, BmpTable) {
  struct Case {
    std::string name;
    Bytes header;
    uint64_t max_size;
    std::string want;
  };
  std::vector<Case> cases;
  for (uint32_t info : {12u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    const Bytes b = bmp_file(info);
    // Rows that add up; their pixels hold nothing to check.
    cases.push_back({"info header " + std::to_string(info), b, 8ull << 30, "bmp " + std::to_string(b.size()) + " medium"});
  }
  const Bytes b = bmp_file(40);  // 14 + 40 + 48 = 102 bytes
  cases.push_back({"info header 41", with_le32(b, 14, 41), 8ull << 30, "none"});
  cases.push_back({"reserved words not zero", with_le32(b, 6, 1), 8ull << 30, "none"});
  cases.push_back({"file size 25", with_le32(b, 2, 25), 8ull << 30, "none"});
  // Smaller than its own pixel rows: the declared length is not sure.
  cases.push_back({"file size 26", with_le32(b, 2, 26), 8ull << 30, "bmp 26 low"});
  cases.push_back({"file size 4 bytes past the rows", with_le32(b, 2, 106), 8ull << 30, "bmp 106 low"});
  cases.push_back({"file size 3 bytes past the rows", with_le32(b, 2, 105), 8ull << 30, "bmp 105 medium"});
  cases.push_back({"run-length coded without a stored count", with_le32(b, 30, 1), 8ull << 30, "bmp 102 medium"});
  cases.push_back({"file size above the largest size", b, 101, "none"});
  cases.push_back({"header of 17 bytes", first(b, 17), 8ull << 30, "none"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(size_bmp, c.header, c.max_size), c.want);
  }
}

TEST(HeaderFormats, SqliteTable) {
  struct Case {
    std::string name;
    Bytes header;
    uint64_t max_size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"4096-byte pages", sqlite_file(4096, 10), 8ull << 30, "sqlite 40960 high"},
      {"page-size field 1 means 65536", sqlite_file(1, 3), 8ull << 30, "sqlite 196608 high"},
      {"512-byte pages", sqlite_file(512, 1), 8ull << 30, "sqlite 512 high"},
      // Only the header: the pages it counts are not there.
      {"header alone", sqlite_header(4096, 10), 8ull << 30, "sqlite 40960 low"},
      {"page size 256", sqlite_header(256, 10), 8ull << 30, "none"},
      {"page size not a power of two", sqlite_header(3000, 10), 8ull << 30, "none"},
      {"page count 0", sqlite_header(4096, 0), 8ull << 30, "none"},
      {"change counter differs from version-valid-for", sqlite_header(4096, 10, 8, 7), 8ull << 30,
       "sqlite 40960 medium"},
      {"above the largest size", sqlite_header(4096, 10), 40959, "none"},
      // Too many pages to check: the count stands unchecked.
      {"largest page count", sqlite_header(1, 0xFFFFFFFF), UINT64_MAX, "sqlite 281474976645120 medium"},
      {"header of 99 bytes", first(sqlite_header(4096, 10), 99),
       8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(size_sqlite, c.header, c.max_size), c.want);
  }
}

// Every page the header counts must be reached once, and be what it is
// reached as.
TEST(HeaderFormats, SqlitePageWalkTable) {
  struct Case {
    std::string name;
    Bytes file;
    std::string want;
  };
  const Bytes db = sqlite_file(512, 8);
  Bytes cut = db;
  std::fill(cut.begin() + 512 * 5, cut.end(), 0xFF);  // the free list's trunk still lists these pages
  Bytes bad_type = db;
  bad_type[100] = 7;
  Bytes short_list = db;
  short_list[512 + 7] = 5;  // the trunk lists 5 of the 6 free leaves
  Bytes twice = db;
  twice[512 + 8 + 3] = 4;  // page 4 listed twice, page 3 never
  const std::vector<Case> cases = {
      {"whole", db, "sqlite 4096 high"},
      {"free pages overwritten", cut, "sqlite 4096 high"},
      {"schema page of no b-tree type", bad_type, "sqlite 4096 low"},
      {"a page reached by nothing", short_list, "sqlite 4096 low"},
      {"a page reached twice", twice, "sqlite 4096 low"},
      {"source ends before the last page", first(db, 512 * 7), "sqlite 4096 low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(size_sqlite, c.file, 8ull << 30), c.want);
  }
}

TEST(HeaderFormats, SevenZipTable) {
  struct Case {
    std::string name;
    Bytes header;
    uint64_t max_size;
    std::string want;
  };
  Bytes bad_crc = sevenzip_file(100, 40);
  bad_crc[8] ^= 1;
  Bytes changed = sevenzip_file(100, 40);
  changed[12] ^= 1;  // the start header no longer matches its CRC
  Bytes end_header(40, 0x44);
  end_header[0] = 0x01;
  Bytes damaged = sevenzip_archive(Bytes(100, 0x33), end_header);
  damaged[150] ^= 1;
  Bytes other = end_header;
  other[0] = 0x02;
  const Bytes other_kind = sevenzip_archive(Bytes(100, 0x33), other);
  const std::vector<Case> cases = {
      // The end header is not there to be checked.
      {"start header alone", sevenzip_file(100, 40), 8ull << 30, "7z 172 low"},
      {"valid", sevenzip_archive(Bytes(100, 0x33), end_header), 8ull << 30, "7z 172 high"},
      {"end header damaged", damaged, 8ull << 30, "7z 172 low"},
      {"end header of another kind", other_kind, 8ull << 30, "7z 172 low"},
      {"empty archive", sevenzip_archive({}, {}), 8ull << 30, "7z 32 high"},
      // An empty end header after packed data proves nothing of that data.
      {"empty end header after data", sevenzip_archive(Bytes(100, 0x33), {}), 8ull << 30, "7z 132 medium"},
      {"CRC field altered", bad_crc, 8ull << 30, "none"},
      {"start header altered", changed, 8ull << 30, "none"},
      {"offset at the largest allowed", sevenzip_file(UINT64_MAX - 32, 0), UINT64_MAX, "7z 18446744073709551615 low"},
      {"offset above it", sevenzip_file(UINT64_MAX - 31, 0), UINT64_MAX, "none"},
      {"sum overflows", sevenzip_file(UINT64_MAX - 40, 20), UINT64_MAX, "none"},
      {"above the largest size", sevenzip_file(100, 40), 171, "none"},
      {"header of 31 bytes", first(sevenzip_file(1, 1), 31), 8ull << 30,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(size_7z, c.header, c.max_size), c.want);
  }
}

}  // namespace
}  // namespace zelto::test
