/*
 * Checks how a volume's kind and size are told from the bytes at its start. Each case builds a
 * buffer with the disk builders, pads it with block() or patches it with edited(), runs it through
 * detect_fs_kind and compares the text from describe() with an expected string. The FAT rule is
 * also called alone, because the full detection lets other signatures win over it. The remaining
 * tests cover size arithmetic that overflows 64 bits and the scheme name given for encrypted
 * kinds.
 */
#include "partition/detect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/disk_builder.hpp"

namespace zelto {
namespace {

using test::put_le32;
using test::put_text;

// A 4 KiB block whose start holds `head`.
Bytes block(const Bytes& head, size_t size = 4096) {
  // Starting from zeros matters: bytes past the head cannot form a signature by chance, so a case
  // matches only on what its builder or edit put there.
  Bytes b(size, 0);
  // The min bounds the copy both ways: a 512-byte head leaves the rest zero, and a head longer
  // than the block is cut to its size instead of writing past the end.
  std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), size)), b.begin());
  return b;
}

// The buffer is taken by value, so an edit changes a private copy and a shared constant such as
// fat32 stays intact for the other cases.
Bytes edited(Bytes b, const std::function<void(Bytes&)>& edit) {
  edit(b);
  return b;
}

// Turns a guess into one comparable string: "none" for no match, "luks -" for a kind without a
// size, "ntfs 40960" for a size in bytes.
std::string describe(const std::optional<VolumeGuess>& g) {
  if (!g) return "none";
  // The name is looked up by the enum's numeric value, so the names table has to follow the order
  // of FsKind.
  std::string s(EnumNames<FsKind>::names[static_cast<size_t>(g->kind)]);
  // A missing size prints as a dash and not as 0, because 0 is a value the detection can really
  // return, as the wrapped NTFS size below shows.
  s += g->size ? " " + std::to_string(*g->size) : " -";
  return s;
}

// Goes in at offset 424 over a complete FAT32 boot sector, so the same bytes would also satisfy
// the FAT rule.
constexpr auto kToGoGuid = guid_bytes("92A84D3B-DD80-4D0E-9E4E-B1E3284EAED8");
// Goes in at the same offset 424, but on an otherwise zero block: the GUID is enough without the
// BitLocker name.
constexpr auto kBitLockerGuid = guid_bytes("4967D63B-2E29-4AD8-8399-F6A339E3D001");

// Beyond single signatures, the table pins the order of the tests where two could match: LUKS wins
// over an APFS magic at 32, APFS over ext, and the To Go GUID over FAT32. Moving a check in the
// detector can break these cases while the plain ones still pass.
TEST(DetectFsKind, EachTestAndItsEdges) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  // 100 << 20 is 104857600 bytes. The copies cut to 1100 and 1099 bytes fix the shortest buffer
  // the detection accepts.
  const Bytes ntfs = block(test::ntfs_boot(100 << 20));
  const Bytes fat32 = block(test::fat32_boot(65536));
  // FAT sizes are sectors times bytes per sector. In the 4084-cluster case, 1 reserved + 2 * 16
  // FAT + 32 root sectors + 4084 gives 4149 sectors, or 2124288 bytes, and is FAT12; one more
  // cluster makes it FAT16. Metadata larger than the volume still gives FAT12 with its 10 * 512
  // bytes. For ext, exponent 6 means 65536-byte blocks, and the 7 written at 1024 + 0x150 must not
  // change the size: 0xFFFFFFFF * 65536 = 281474976645120.
  Case cases[] = {
      {"ntfs", ntfs, "ntfs 104857600"},
      {"ntfs at 1100 bytes", Bytes(ntfs.begin(), ntfs.begin() + 1100), "ntfs 104857600"},
      {"ntfs at 1099 bytes", Bytes(ntfs.begin(), ntfs.begin() + 1099), "none"},
      {"ntfs 4096 bytes per sector", block(test::ntfs_boot(4096 * 10, 4096)), "ntfs 40960"},
      {"ntfs 520 bytes per sector", block(test::ntfs_boot(520 * 10, 520)), "none"},
      {"ntfs 256 bytes per sector", block(test::ntfs_boot(256 * 10, 256)), "none"},
      {"ntfs 0 sectors per cluster", block(test::ntfs_boot(1 << 20, 512, 0)), "none"},
      {"exfat shift 9", block(test::exfat_boot(1000, 9)), "exfat 512000"},
      {"exfat shift 12", block(test::exfat_boot(1000, 12)), "exfat 4096000"},
      // A real exFAT boot sector has zeros at 11-63: no later test matches.
      {"exfat shift 13", block(test::exfat_boot(1000, 13)), "none"},
      {"exfat shift 8", block(test::exfat_boot(1000, 8)), "none"},
      {"exfat name, bad shift, FAT fields",
       block(edited(test::fat16_boot(20000), [](Bytes& b) {
         put_text(b, 3, "EXFAT   ");
         // 13 is just past the largest accepted shift, 12, so the exFAT name alone does not
         // decide. The FAT16 fields underneath are still valid and give 20000 * 512 = 10240000.
         b[108] = 13;
       })),
       "fat16 10240000"},
      {"lvm label", edited(Bytes(4096, 0), [](Bytes& b) { put_text(b, 512, "LABELONE"); }), "lvm -"},
      {"xfs", edited(Bytes(4096, 0),
                     [](Bytes& b) {
                       put_text(b, 0, "XFSB");
                       // XFS fields are big-endian: block size at 4, block count at 8. Here 4096 *
                       // 76800 = 314572800.
                       test::put_be32(b, 4, 4096);
                       test::put_be64(b, 8, 76800);
                     }),
       "xfs 314572800"},
      {"xfs block size 65536", edited(Bytes(4096, 0),
                                      [](Bytes& b) {
                                        put_text(b, 0, "XFSB");
                                        // 65536 is the largest block size accepted here; twice
                                        // that is refused in a case below.
                                        test::put_be32(b, 4, 65536);
                                        test::put_be64(b, 8, 2);
                                      }),
       "xfs 131072"},
      {"xfs block size 3000", edited(Bytes(4096, 0),
                                     [](Bytes& b) {
                                       put_text(b, 0, "XFSB");
                                       test::put_be32(b, 4, 3000);
                                     }),
       "none"},
      // "XFSB" with a bad block size cannot be the md magic; the tests go on.
      {"xfs bad block size goes on", edited(Bytes(4096, 0),
                                            [](Bytes& b) {
                                              put_text(b, 0, "XFSB");
                                              // Refused as an XFS block size, which leaves the
                                              // later tests to run. The bytes set next form a Core
                                              // Storage header, whose size at 64 is little-endian
                                              // and already in bytes, hence 1000 unscaled.
                                              test::put_be32(b, 4, 131072);
                                              b[10] = 0x10;
                                              b[88] = 'C';
                                              b[89] = 'S';
                                              test::put_le64(b, 64, 1000);
                                            }),
       "corestorage 1000"},
      {"md magic at 0", edited(Bytes(4096, 0), [](Bytes& b) { put_le32(b, 0, 0xA92B4EFC); }), "raid -"},
      {"md magic at 4096 is not seen", edited(Bytes(8192, 0), [](Bytes& b) { put_le32(b, 4096, 0xA92B4EFC); }),
       "none"},
      {"refs", edited(Bytes(4096, 0),
                      [](Bytes& b) {
                        put_text(b, 3, "ReFS");
                        put_text(b, 16, "FSRS");
                        // Little-endian sector count at 24 and sector size at 32: 2048 * 4096 =
                        // 8388608.
                        test::put_le64(b, 24, 2048);
                        put_le32(b, 32, 4096);
                      }),
       "refs 8388608"},
      {"core storage", block(test::corestorage_header(5 << 20)), "corestorage 5242880"},
      {"bitlocker name", block(test::bitlocker_boot()), "bitlocker -"},
      {"bitlocker guid", edited(Bytes(4096, 0),
                                [](Bytes& b) { std::copy(kBitLockerGuid.begin(), kBitLockerGuid.end(), b.begin() + 424); }),
       "bitlocker -"},
      // BitLocker To Go hides behind a FAT32 boot sector; its GUID decides first.
      {"bitlocker to go", edited(fat32, [](Bytes& b) { std::copy(kToGoGuid.begin(), kToGoGuid.end(), b.begin() + 424); }),
       "bitlocker -"},
      {"luks", block(test::luks_header()), "luks -"},
      {"luks with NXSB at 32", edited(block(test::luks_header()), [](Bytes& b) { put_text(b, 32, "NXSB"); }),
       "luks -"},
      {"apfs", block(test::apfs_superblock(4096, 1000)), "apfs 4096000"},
      {"apfs before ext", edited(block(test::apfs_superblock(4096, 10)),
                                 [](Bytes& b) {
                                   // The ext magic, 56 bytes into the superblock at 1024. The
                                   // block now carries both signatures, and the APFS one must win
                                   // with 10 * 4096 bytes.
                                   b[1080] = 0x53;
                                   b[1081] = 0xEF;
                                 }),
       "apfs 40960"},
      {"hfs+", edited(Bytes(4096, 0), [](Bytes& b) { put_text(b, 1024, "H+"); }), "hfsplus -"},
      {"hfsx", edited(Bytes(4096, 0), [](Bytes& b) { put_text(b, 1024, "HX"); }), "hfsplus -"},
      {"hfs+ in an hfs wrapper", edited(Bytes(4096, 0), [](Bytes& b) { put_text(b, 1024, "BD"); put_text(b, 1148, "H+"); }),
       "hfsplus -"},
      {"plain hfs", edited(Bytes(4096, 0), [](Bytes& b) { put_text(b, 1024, "BD"); }), "none"},
      {"an hfs wrapper cut before its embedded signature",
       edited(Bytes(1149, 0), [](Bytes& b) { put_text(b, 1024, "BD"); b[1148] = 'H'; }), "none"},
      {"an hfs wrapper holding a plain hfs volume's signature",
       edited(Bytes(4096, 0), [](Bytes& b) { put_text(b, 1024, "BD"); put_text(b, 1148, "BD"); }), "none"},
      {"ext 4 KiB blocks", block(test::ext_volume(2560, 2)), "ext 10485760"},
      {"ext exponent 6", block(test::ext_volume(3, 6)), "ext 196608"},
      {"ext exponent 7", block(test::ext_volume(3, 7)), "none"},
      {"ext low 32 bits of the block count", edited(block(test::ext_volume(0xFFFFFFFF, 6)),
                                                    [](Bytes& b) { put_le32(b, 1024 + 0x150, 7); }),
       "ext 281474976645120"},
      {"fat16 4084 clusters is fat12", block(test::fat_boot({.per_cluster = 1,
                                                               .reserved = 1,
                                                               .fats = 2,
                                                               .root_entries = 512,
                                                               .total16 = 1 + 2 * 16 + 32 + 4084,
                                                               .per_fat16 = 16})),
       "fat12 2124288"},
      {"fat16 4085 clusters", block(test::fat_boot({.per_cluster = 1,
                                                      .reserved = 1,
                                                      .fats = 2,
                                                      .root_entries = 512,
                                                      .total16 = 1 + 2 * 16 + 32 + 4085,
                                                      .per_fat16 = 16})),
       "fat16 2124800"},
      {"fat32 with few clusters", block(test::fat32_boot(2000)), "fat32 1024000"},
      {"fat32 total in 32 bits", fat32, "fat32 33554432"},
      {"fat with 3 FATs", block(test::fat_boot({.fats = 3, .total16 = 5000, .per_fat16 = 20})), "none"},
      {"fat with 1 FAT", block(test::fat_boot({.fats = 1, .total16 = 5000, .per_fat16 = 20})), "fat16 2560000"},
      {"fat with 0 reserved sectors", block(test::fat_boot({.reserved = 0, .total16 = 5000, .per_fat16 = 20})),
       "none"},
      {"fat with 3 sectors per cluster", block(test::fat_boot({.per_cluster = 3, .total16 = 5000, .per_fat16 = 20})),
       "none"},
      {"fat with 0 sectors", block(test::fat_boot({.per_fat16 = 20})), "none"},
      {"fat with 0 sectors per FAT", block(test::fat_boot({.total16 = 5000, .per_fat16 = 0, .per_fat32 = 0})),
       "none"},
      {"fat with 1024 bytes per sector",
       block(test::fat_boot({.bytes_per_sector = 1024, .total16 = 5000, .per_fat16 = 20})), "fat16 5120000"},
      {"fat with 8192 bytes per sector",
       block(test::fat_boot({.bytes_per_sector = 8192, .total16 = 5000, .per_fat16 = 20})), "none"},
      {"fat without 55 AA", edited(block(test::fat16_boot(20000)), [](Bytes& b) { b[511] = 0; }), "none"},
      {"fat metadata larger than the volume", block(test::fat_boot({.total16 = 10, .per_fat16 = 20})),
       "fat12 5120"},
      {"zeros", Bytes(4096, 0), "none"},
      {"too short", Bytes(1099, 0xFF), "none"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(detect_fs_kind(c.bytes)), c.want);
  }
}

TEST(DetectFsKind, FatRuleAlone) {
  EXPECT_EQ(describe(fat_kind_from_boot(test::fat16_boot(20000))), "fat16 10240000");
  // The rule needs the whole boot sector; a shorter buffer is no FAT.
  const Bytes fat = test::fat16_boot(20000);
  EXPECT_EQ(describe(fat_kind_from_boot(ByteSpan(fat).first(511))), "none");
  // The rule alone does not see other signatures first.
  Bytes togo = test::fat32_boot(65536);
  // The same edit makes detect_fs_kind answer BitLocker; called directly, the FAT rule still
  // reports 65536 * 512 bytes.
  std::copy(kToGoGuid.begin(), kToGoGuid.end(), togo.begin() + 424);
  EXPECT_EQ(describe(fat_kind_from_boot(togo)), "fat32 33554432");
}

// Sizes come from unchecked disk fields, so the product is taken modulo 2^64 and the volume is
// still recognised. A caller cannot take a guessed size as plausible.
TEST(DetectFsKind, SizesWrapWithoutFailing) {
  Bytes b(4096, 0);
  put_text(b, 0, "XFSB");
  test::put_be32(b, 4, 65536);
  // (2^64 - 1) * 65536 wraps to 2^64 - 65536, the number expected below.
  test::put_be64(b, 8, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(describe(detect_fs_kind(b)), "xfs 18446744073709486080");
  EXPECT_EQ(describe(detect_fs_kind(test::ntfs_boot(0))), "none");  // 512 bytes: too short
  Bytes n = block(test::ntfs_boot(512));
  // The NTFS sector count at 40 gets one added before it is multiplied: 2^64 - 1 becomes 0, and so
  // does the size. Without that addition the result would be 2^64 - 512.
  test::put_le64(n, 40, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(describe(detect_fs_kind(n)), "ntfs 0");
}

TEST(DetectFsKind, EncryptionSchemes) {
  EXPECT_EQ(encryption_scheme(FsKind::BitLocker), "BitLocker");
  EXPECT_EQ(encryption_scheme(FsKind::Luks), "LUKS");
  EXPECT_EQ(encryption_scheme(FsKind::CoreStorage), "FileVault 2");
  // Kinds without a scheme give nullopt, not an empty name, and that includes Unknown.
  for (FsKind k : {FsKind::Ntfs, FsKind::Apfs, FsKind::Lvm, FsKind::Raid, FsKind::Unknown}) {
    EXPECT_EQ(encryption_scheme(k), std::nullopt);
  }
}

}  // namespace
}  // namespace zelto
