#include <gtest/gtest.h>

#include "formats/size_finders.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

TEST(Ole, StreamNamesAndSizeTable) {
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  const Bytes doc = ole_file(6, {"WordDocument", "Workbook"});  // (5 + 2) * 512
  Bytes fat110 = doc;
  put_le32(fat110, 44, 110);
  Bytes fat0 = doc;
  put_le32(fat0, 44, 0);
  Bytes shift10 = doc;
  put_le16(shift10, 30, 10);
  Bytes short_fat = ole_file(6, {"Book"});
  short_fat.resize(512 + 100);  // the FAT sector is cut after 25 entries
  Bytes ascii = ole_file(6, {"Contents"});
  std::copy_n("Workbook WordDocument", 21, ascii.begin() + 1600);
  const std::vector<Case> cases = {
      {"WordDocument and Workbook: doc", concat({doc, random_bytes(1000, 1)}), 8ull << 30, "doc 3584 high"},
      {"Workbook: xls", ole_file(6, {"Workbook"}), 8ull << 30, "xls 3584 high"},
      {"Book: xls", ole_file(4, {"Book"}), 8ull << 30, "xls 2560 high"},
      {"PowerPoint Document: ppt", ole_file(6, {"PowerPoint Document", "Pictures"}), 8ull << 30, "ppt 3584 high"},
      {"none of the names: ole", ole_file(6, {"Contents", "\x05SummaryInformation"}), 8ull << 30, "ole 3584 high"},
      {"names in ASCII do not count", ascii, 8ull << 30, "ole 3584 high"},
      {"4096-byte sectors", ole_file(3, {"WordDocument"}, 12), 8ull << 30, "doc 16384 high"},
      {"110 FAT sectors", fat110, 8ull << 30, "none"},
      {"0 FAT sectors", fat0, 8ull << 30, "none"},
      {"sector shift 10", shift10, 8ull << 30, "none"},
      {"size above the largest size", doc, 3583, "none"},
      {"header cut", Bytes(doc.begin(), doc.begin() + 511), 8ull << 30, "none"},
      {"a short FAT read uses its whole entries", short_fat, 8ull << 30, "ole 3584 high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_ole(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// The highest used entry counts over every FAT sector in the header's list.
TEST(Ole, HighestEntryOverSeveralFatSectors) {
  Bytes f = ole_file(6, {"WordDocument"});
  // A second FAT sector (sector 5) whose entry 3 is in use: index 128 + 3.
  put_le32(f, 44, 2);
  put_le32(f, 80, 5);
  for (size_t i = 0; i < 128; ++i) put_le32(f, 512 * 6 + 4 * i, 0xFFFFFFFF);
  put_le32(f, 512 * 6 + 12, 0xFFFFFFFE);
  EXPECT_EQ(describe(size_ole(MemorySource(f), 0, 8ull << 30)), "doc " + std::to_string((131 + 2) * 512) + " high");
}

TEST(Ole, ReadErrorsGiveNoMatch) {
  const Bytes doc = ole_file(6, {"WordDocument"});
  for (uint64_t at : {uint64_t{100}, uint64_t{600}, uint64_t{3000}}) {
    SCOPED_TRACE(at);
    FaultySource src(doc);
    src.fail_range(at, 1);
    EXPECT_EQ(describe(size_ole(src, 0, 8ull << 30)), "none");
  }
}

}  // namespace
}  // namespace zelto::test
