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

TEST(HeaderFormats, RiffTable) {
  struct Case {
    std::string name;
    Bytes header;
    uint64_t max_size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"WAVE", riff_file("WAVE", 1000), 8ull << 30, "wav 1008 high"},
      {"WEBP", riff_file("WEBP", 36), 8ull << 30, "webp 44 high"},
      {"AVI", riff_file("AVI ", 500), 8ull << 30, "avi 508 high"},
      {"odd length gets its pad byte", riff_file("WAVE", 1001), 8ull << 30, "wav 1010 high"},
      {"any other form", riff_file("RMID", 1000), 8ull << 30, "none"},
      {"length below 8", riff_file("WAVE", 7), 8ull << 30, "none"},
      {"length 8", riff_file("WAVE", 8), 8ull << 30, "wav 16 high"},
      {"length + 8 at the largest size", riff_file("WAVE", 1000), 1008, "wav 1008 high"},
      {"length + 8 above the largest size", riff_file("WAVE", 1000), 1007, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteSpan h = ByteSpan(c.header).first(std::min<size_t>(128, c.header.size()));
    EXPECT_EQ(describe(size_riff(h, c.max_size)), c.want);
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
    cases.push_back({"info header " + std::to_string(info), b, 8ull << 30, "bmp " + std::to_string(b.size()) + " high"});
  }
  const Bytes b = bmp_file(40);  // 14 + 40 + 48 = 102 bytes
  cases.push_back({"info header 41", with_le32(b, 14, 41), 8ull << 30, "none"});
  cases.push_back({"reserved words not zero", with_le32(b, 6, 1), 8ull << 30, "none"});
  cases.push_back({"file size 25", with_le32(b, 2, 25), 8ull << 30, "none"});
  cases.push_back({"file size 26", with_le32(b, 2, 26), 8ull << 30, "bmp 26 high"});
  cases.push_back({"file size above the largest size", b, 101, "none"});
  cases.push_back({"header of 17 bytes", first(b, 17), 8ull << 30, "none"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteSpan h = ByteSpan(c.header).first(std::min<size_t>(128, c.header.size()));
    EXPECT_EQ(describe(size_bmp(h, c.max_size)), c.want);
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
      {"4096-byte pages", sqlite_header(4096, 10), 8ull << 30, "sqlite 40960 high"},
      {"page-size field 1 means 65536", sqlite_header(1, 3), 8ull << 30, "sqlite 196608 high"},
      {"512-byte pages", sqlite_header(512, 1), 8ull << 30, "sqlite 512 high"},
      {"page size 256", sqlite_header(256, 10), 8ull << 30, "none"},
      {"page size not a power of two", sqlite_header(3000, 10), 8ull << 30, "none"},
      {"page count 0", sqlite_header(4096, 0), 8ull << 30, "none"},
      {"change counter differs from version-valid-for", sqlite_header(4096, 10, 8, 7), 8ull << 30,
       "sqlite 40960 medium"},
      {"above the largest size", sqlite_header(4096, 10), 40959, "none"},
      {"largest page count", sqlite_header(1, 0xFFFFFFFF), UINT64_MAX, "sqlite 281474976645120 high"},
      {"header of 99 bytes", first(sqlite_header(4096, 10), 99),
       8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_sqlite(c.header, c.max_size)), c.want);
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
  const std::vector<Case> cases = {
      {"valid", sevenzip_file(100, 40), 8ull << 30, "7z 172 high"},
      {"empty archive", sevenzip_file(0, 0), 8ull << 30, "7z 32 high"},
      {"CRC field altered", bad_crc, 8ull << 30, "none"},
      {"start header altered", changed, 8ull << 30, "none"},
      {"offset at the largest allowed", sevenzip_file(UINT64_MAX - 32, 0), UINT64_MAX, "7z 18446744073709551615 high"},
      {"offset above it", sevenzip_file(UINT64_MAX - 31, 0), UINT64_MAX, "none"},
      {"sum overflows", sevenzip_file(UINT64_MAX - 40, 20), UINT64_MAX, "none"},
      {"above the largest size", sevenzip_file(100, 40), 171, "none"},
      {"header of 31 bytes", first(sevenzip_file(1, 1), 31), 8ull << 30,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_7z(c.header, c.max_size)), c.want);
  }
}

}  // namespace
}  // namespace zelto::test
