/*
 * Reads one partitioned disk image twice, whole and through a slice that ends early, and compares
 * the layout, gaps and warnings with what mmls reports or with fixed values. The protective entry
 * check needs no disk: it takes a bare sector, so its cases are built in memory.
 */
#include "partition/mbr.hpp"

#include <gtest/gtest.h>

#include "partition/layout.hpp"
#include "support/disk_builder.hpp"
#include "support/disk_images.hpp"
#include "support/json_checks.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;

// A disk made by sfdisk and mkfs: the same partitions as mmls reads, each
// with its volume kind and FAT label.
TEST(MbrTable, RealDiskWithThreeLogicalPartitionsMatchesMmls) {
  const auto image = test::mbr_disk_image();
  const auto src = open_file_source(image.string());
  const DiskLayout layout = read_disk_layout(*src, false);
  const auto mmls = test::mmls_partitions(image);

  // Both loops below index by position, so a wrong count has to stop the test here.
  ASSERT_EQ(mmls.size(), 4u);
  ASSERT_EQ(layout.partitions.size(), mmls.size()) << test::compact(layout);
  for (size_t i = 0; i < mmls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(layout.partitions[i].start, mmls[i].start);
    EXPECT_EQ(layout.partitions[i].len, mmls[i].len);
    EXPECT_EQ(layout.partitions[i].index, i);
  }
  struct Want {
    FsKind fs;
    std::optional<std::string> label;
    std::string table_type;
  };
  // Only the first partition is primary; the logical ones carry "lógica" in their table type. A
  // volume without a FAT label gives no value, not an empty string.
  const Want want[] = {{FsKind::Fat16, "PRIMARIA", "MBR 0x06"},
                       {FsKind::Ext, std::nullopt, "MBR lógica 0x83"},
                       {FsKind::Ntfs, std::nullopt, "MBR lógica 0x07"},
                       {FsKind::Fat12, "LOGICA", "MBR lógica 0x01"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(layout.partitions[i].fs, want[i].fs);
    EXPECT_EQ(layout.partitions[i].label, want[i].label);
    EXPECT_EQ(layout.partitions[i].table_type, want[i].table_type);
    EXPECT_FALSE(layout.partitions[i].lost);
    EXPECT_EQ(layout.partitions[i].encrypted, std::nullopt);
  }
  EXPECT_EQ(layout.table, "mbr");
  EXPECT_EQ(layout.size, 64 * MiB);
  // The free space runs to the end of the disk: 48 + 16 = 64 MiB.
  EXPECT_EQ(layout.gaps, (std::vector<Gap>{{48 * MiB, 16 * MiB}}));
  EXPECT_TRUE(layout.warnings.empty()) << test::compact(layout);
}

// The same disk cut short at 40 MiB: the NTFS logical partition runs past the
// end, and the chain's last record lies beyond it.
TEST(MbrTable, RealDiskCutShort) {
  const auto image = test::mbr_disk_image();
  const SourcePtr file = open_file_source(image.string());
  const SliceSource cut(file, 0, 40 * MiB);
  const DiskLayout layout = read_disk_layout(cut, false);
  ASSERT_EQ(layout.partitions.size(), 3u) << test::compact(layout);
  // Start and length stay as the table gives them: 27 + 16 = 43 MiB, 3 MiB past the cut. Byte
  // 45088768 in the first warning is that same 43 MiB, where the next chain record would be.
  EXPECT_EQ(layout.partitions[2].start, 27 * MiB);
  EXPECT_EQ(layout.partitions[2].len, 16 * MiB);
  // The comparison covers order too: the chain's warning comes before the partition's. Messages
  // count partitions from 1, so "Partição 3" is partitions[2].
  EXPECT_EQ(layout.warnings,
            (std::vector<std::string>{
                "A cadeia de partições lógicas aponta além do fim do disco (byte 45088768); a leitura parou ali.",
                "Partição 3 termina além do fim do disco; o que passa do fim não pode ser lido."}));
}

TEST(MbrTable, ProtectiveEntry) {
  struct Case {
    const char* name;
    Bytes sector;
    bool want;
  };
  // Byte 511 is the second half of the boot signature. The 0xEE entry stays intact, so only the
  // signature can turn the answer to false.
  Bytes unsigned_ee = test::mbr_sector({{0xEE, 1, 100}});
  unsigned_ee[511] = 0;
  Case cases[] = {
      {"EE in slot 1", test::mbr_sector({{0xEE, 1, 100}}), true},
      {"EE in slot 4", test::mbr_sector({{0x83, 1, 1}, {}, {}, {0xEE, 1, 100}}), true},
      {"EE with no sectors", test::mbr_sector({{0xEE, 1, 0}}), false},
      {"no EE", test::mbr_sector({{0x83, 1, 100}}), false},
      {"no boot signature", unsigned_ee, false},
      {"short sector", Bytes(100, 0xEE), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_protective_entry(c.sector), c.want);
  }
}

}  // namespace
}  // namespace zelto
