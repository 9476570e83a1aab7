#include "scan/readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fs/fat.hpp"
#include "types/codec.hpp"

namespace zelto {
namespace {

// Every kind a layout can carry (what detection answers, what a stored
// session decodes to) has a decision: its reader, or carving alone.
TEST(ScanReaders, EveryKindHasAReaderOrIsCarveOnly) {
  for (std::string_view name : EnumNames<FsKind>::names) {
    SCOPED_TRACE(std::string(name));
    const FsKind kind = decode_value<FsKind>(nlohmann::json(name));
    const VolumeReading r = volume_reading(kind);
    EXPECT_NE(r.reader != nullptr, r.carve_only);
    EXPECT_EQ(reader_for(kind), r.reader);
  }
  // A code no kind has (a damaged value in memory) is left to carving.
  for (unsigned code : {17u, 200u, 255u}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(volume_reading(static_cast<FsKind>(code)).carve_only);
    EXPECT_EQ(reader_for(static_cast<FsKind>(code)), nullptr);
  }
}

TEST(ScanReaders, WhichKindsAreReadToday) {
  // The three FAT widths share one reader, which is told the width.
  for (FsKind fat : {FsKind::Fat12, FsKind::Fat16, FsKind::Fat32}) EXPECT_EQ(reader_for(fat), &scan_fat);
  EXPECT_NE(reader_for(FsKind::Ntfs), nullptr);
  EXPECT_NE(reader_for(FsKind::Ntfs), &scan_fat);
  // Containers and unrecognised space hold no files of their own.
  for (FsKind none : {FsKind::Luks, FsKind::BitLocker, FsKind::CoreStorage, FsKind::Lvm, FsKind::Raid,
                      FsKind::Unknown}) {
    SCOPED_TRACE(std::string(EnumNames<FsKind>::names[static_cast<size_t>(none)]));
    EXPECT_TRUE(volume_reading(none).carve_only);
  }
}

}  // namespace
}  // namespace zelto
