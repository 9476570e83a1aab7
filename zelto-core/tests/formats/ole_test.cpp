#include <gtest/gtest.h>

#include "formats/carve_notes.hpp"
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
  // The builder's streams hold zeros: a Word document without its file
  // information block is broken (low); streams of the other kinds are empty,
  // so nothing was checked (medium).
  const std::vector<Case> cases = {
      {"WordDocument and Workbook: doc", concat({doc, random_bytes(1000, 1)}), 8ull << 30, "doc 3584 low"},
      {"Workbook: xls", ole_file(6, {"Workbook"}), 8ull << 30, "xls 3584 medium"},
      {"Book: xls", ole_file(4, {"Book"}), 8ull << 30, "xls 2560 medium"},
      {"PowerPoint Document: ppt", ole_file(6, {"PowerPoint Document", "Pictures"}), 8ull << 30, "ppt 3584 medium"},
      {"none of the names: ole", ole_file(6, {"Contents", "\x05SummaryInformation"}), 8ull << 30, "ole 3584 medium"},
      {"names in ASCII do not count", ascii, 8ull << 30, "ole 3584 medium"},
      {"4096-byte sectors", ole_file(3, {"WordDocument"}, 12), 8ull << 30, "doc 16384 low"},
      {"110 FAT sectors", fat110, 8ull << 30, "none"},
      {"0 FAT sectors", fat0, 8ull << 30, "none"},
      {"sector shift 10", shift10, 8ull << 30, "none"},
      {"size above the largest size", doc, 3583, "none"},
      {"header cut", Bytes(doc.begin(), doc.begin() + 511), 8ull << 30, "none"},
      // Its directory is gone with the rest: the FAT's length is unconfirmed.
      {"a short FAT read uses its whole entries", short_fat, 8ull << 30, "ole 3584 low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_ole(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// The highest used entry counts over every FAT sector in the header's list.
TEST(Ole, HighestEntryOverSeveralFatSectors) {
  Bytes f = ole_file(6, {"Contents"});
  // A second FAT sector (sector 5) whose entry 3 (index 128 + 3) ends the
  // root's chain: 2, 3, 4, 131.
  put_le32(f, 44, 2);
  put_le32(f, 80, 5);
  for (size_t i = 0; i < 128; ++i) put_le32(f, 512 * 6 + 4 * i, 0xFFFFFFFF);
  put_le32(f, 512 + 4 * 4, 131);
  put_le32(f, 512 + 4 * 5, 0xFFFFFFFD);
  put_le32(f, 512 * 6 + 12, 0xFFFFFFFE);
  put_le32(f, 2 * 512 + 120, 4 * 512);
  f.resize((131 + 2) * 512, 0);
  // Its tables hold; its one stream holds nothing to check.
  EXPECT_EQ(describe(size_ole(MemorySource(f), 0, 8ull << 30)), "ole " + std::to_string((131 + 2) * 512) + " medium");
  // Cut by the source's end before its last sector, it is not confirmed.
  f.resize(f.size() - 512);
  EXPECT_EQ(describe(size_ole(MemorySource(f), 0, 8ull << 30)), "ole " + std::to_string((131 + 2) * 512) + " low");
}

// An installer package msibuild wrote: its FAT, directory and mini FAT lie at
// its end, behind a large stream and small ones. Whole, its tables hold;
// every bent table, or the file cut and its tail overwritten, leaves it low.
TEST(Ole, TablesOfARealCompoundFile) {
  const std::filesystem::path made = cached_fixture(
      "package.msi", {"zelto-core/tests/formats/ole_test.cpp"},
      [](const std::filesystem::path& dir, const std::filesystem::path& out) {
        require_tool("msibuild");
        write_file(dir / "big.bin", random_bytes(20000, 81));
        write_file(dir / "small.bin", random_bytes(300, 82));
        const std::string msi = shell_quoted(out);
        run("msibuild " + msi + " -s Zelto Autor 'Intel;1033' '{11111111-2222-3333-4444-555555555555}'");
        run("msibuild " + msi + " -a Ruido " + shell_quoted(dir / "big.bin"));
        run("msibuild " + msi + " -a Pouco " + shell_quoted(dir / "small.bin"));
      });
  const Bytes msi = read_file(made);
  const std::string whole = "ole " + std::to_string(msi.size());
  // Its tables hold; its streams (an installer's tables) hold nothing to check.
  EXPECT_EQ(describe(size_ole(MemorySource(concat({msi, random_bytes(4096, 83)})), 0, 8ull << 30)), whole + " medium");

  // The directory's entries, along its chain in the FAT, and the one
  // describing each stream msibuild was given.
  const uint64_t fat_at = (uint64_t{le32(msi, 76)} + 1) * 512;
  std::vector<uint64_t> entries;
  for (uint32_t s = le32(msi, 48); s != 0xFFFFFFFE && entries.size() < 64; s = le32(msi, fat_at + 4 * s))
    for (uint64_t e = 0; e < 4; ++e) entries.push_back((uint64_t{s} + 1) * 512 + 128 * e);
  const uint64_t dir_at = entries.at(0);
  std::optional<uint64_t> large, small;
  for (const uint64_t at : entries) {
    const uint32_t bytes = le32(msi, at + 120);
    if (bytes == 20000) large = at;
    if (bytes == 300) small = at;
  }
  ASSERT_TRUE(large && small);
  struct Bend {
    std::string name;
    size_t at;
    uint32_t value;
  };
  const std::vector<Bend> bends = {
      {"the large stream one sector longer", *large + 120, 20000 + 512},
      {"the small stream one mini sector longer", *small + 120, 300 + 64},
      {"the large stream's chain ended early", fat_at + 4 * le32(msi, *large + 116), 0xFFFFFFFE},
      {"the root's store of small streams shorter", dir_at + 120, le32(msi, dir_at + 120) - 512},
      {"a mini FAT sector fewer", 64, le32(msi, 64) - 1},
  };
  for (const Bend& b : bends) {
    SCOPED_TRACE(b.name);
    Bytes bent = msi;
    put_le32(bent, b.at, b.value);
    const CarveAnswer a = size_ole(MemorySource(bent), 0, 8ull << 30);
    EXPECT_EQ(describe(a), whole + " low");
    if (a) EXPECT_EQ(a->note, carve_note::kPartsMismatch);
  }
  // Cut at 60 %, the rest zeros or random bytes: never high.
  for (const bool zeros : {true, false}) {
    Bytes cut(msi.begin(), msi.begin() + static_cast<std::ptrdiff_t>(msi.size() * 6 / 10));
    const Bytes tail = zeros ? Bytes(msi.size(), 0) : random_bytes(msi.size(), 84);
    cut.insert(cut.end(), tail.begin(), tail.end());
    const CarveAnswer a = size_ole(MemorySource(cut), 0, 8ull << 30);
    if (a) EXPECT_NE(a->confidence, Confidence::High) << describe(a);
  }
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
