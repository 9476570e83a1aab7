/*
 * Checks read_disk_layout, probe_volume and find_gaps against sources put together in memory, one
 * fresh source per case. A layout case builds the source together with the complete layout
 * expected from it, and run_cases reads the source and compares the two as text, so partitions,
 * gaps, warnings and their order all count. The cases follow the reader's fallbacks: a GPT through
 * its primary or backup header, then an MBR with its logical chain, then a volume that fills the
 * source without a table. Expected positions are worked out from sector numbers, 2048 sectors
 * making 1 MiB. Partition indices count from 0, while the numbers in warnings count from 1.
 */
#include "partition/layout.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/disk_builder.hpp"
#include "support/json_checks.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MbrEntry;
using test::SparseDisk;

using test::MiB;
constexpr uint64_t S = 512;  // bytes per sector

// Type GUIDs in the byte form a GPT entry stores, ready to be handed to test::gpt_entry. kLuksType
// is here as a type the reader has no name for: its partition is expected to show as "GPT".
constexpr auto kEfiType = guid_bytes("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
constexpr auto kBasicType = guid_bytes("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
constexpr auto kReservedType = guid_bytes("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
constexpr auto kLinuxType = guid_bytes("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
constexpr auto kSwapType = guid_bytes("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
constexpr auto kHfsType = guid_bytes("48465300-0000-11AA-AA11-00306543ECAC");
constexpr auto kApfsType = guid_bytes("7C3457EF-0000-11AA-AA11-00306543ECAC");
constexpr auto kLuksType = guid_bytes("CA7D7CCB-63ED-4C53-861C-1742536059CC");

// Builds an expected partition with the rarely used fields last and defaulted. PartInfo is filled
// by position, so the order inside the braces must follow its members: `lost` comes before
// `encrypted` and `table_type` there, unlike in the parameters.
PartInfo part(uint64_t index, uint64_t start, uint64_t len, FsKind fs, std::optional<std::string> label,
              std::string table_type, std::optional<std::string> encrypted = std::nullopt, bool lost = false) {
  return PartInfo{index, start, len, fs, std::move(label), lost, std::move(encrypted), std::move(table_type)};
}

// The number is the partition's place in the sorted list counted from 1, so part(0, ...) goes with
// cipher_warning(1, ...). The same holds for the two helpers below. The text must match the
// reader's message byte for byte.
std::string cipher_warning(int n, const std::string& scheme) {
  return "Partição " + std::to_string(n) + " está cifrada com " + scheme +
         ": informe a senha, a chave de recuperação ou o arquivo de chave para abrir e varrer o conteúdo.";
}
// Expected for an APFS volume even though its `encrypted` field stays unset: the text only speaks
// of encryption as a possibility.
std::string apfs_warning(int n) {
  return "Partição " + std::to_string(n) +
         " é APFS: o mapa de espaço livre é lido do spaceman; se o volume estiver cifrado (FileVault), nada será "
         "encontrado sem a chave.";
}
// For a partition that is kept with its full length from the table although it runs past the last
// byte of the source.
std::string past_end_warning(int n) {
  return "Partição " + std::to_string(n) + " termina além do fim do disco; o que passa do fim não pode ser lido.";
}
// Expected only where the partitions really came from the backup header; a backup that is present
// but unused adds no warning.
const std::string kBackupWarning =
    "O cabeçalho GPT principal está danificado; as partições foram lidas do cabeçalho de reserva no fim do disco.";

// Writes a GPT header at `header_lba` and its entries at `array_lba`.
void put_gpt(SparseDisk& d, uint64_t header_lba, uint64_t array_lba, const std::vector<Bytes>& entries,
             uint32_t count = 128, uint32_t entry_size = 128) {
  // The header also records its own sector, which the reader checks for a header in the last
  // sector of the disk. Only this one header is written, so a case that wants both a primary and a
  // backup has to put each of them.
  d.put(header_lba * S, test::gpt_header(array_lba, count, entry_size, header_lba));
  // Entry i lies at array_lba * 512 + i * entry_size, so with another entry_size the entries must
  // be built to that same size. Slots from entries.size() up to `count` are left unwritten and
  // count as empty.
  for (size_t i = 0; i < entries.size(); ++i) d.put(array_lba * S + i * entry_size, entries[i]);
}

// The source and the layout expected from it are made in one place, so both can use the same sizes
// and sector numbers.
struct Built {
  std::shared_ptr<const ByteSource> source;
  DiskLayout want;
};

// A named scenario whose disk is built only when its turn comes. The builders in the larger tables
// capture the test's locals by reference, so the cases must be run before that test function
// returns.
struct Case {
  const char* name;
  std::function<Built()> build;
};

// Runs each case under its name, so a failure says which one broke. Comparing the compact text of
// whole layouts catches an extra warning or gap as well as a wrong partition.
void run_cases(const std::vector<Case>& cases, bool search_lost = false) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = c.build();
    const DiskLayout got = read_disk_layout(*b.source, search_lost);
    EXPECT_EQ(test::compact(got), test::compact(b.want));
  }
}

// A 64 MiB GPT disk: a FAT16 EFI partition labelled BOOT, an ext root, an NTFS
// data partition and an unknown type; entry 3 is empty.
std::vector<Bytes> sample_entries() {
  // First and last sector are both inclusive: 2048 to 34815 is 32768 sectors, or 16 MiB, and
  // 100352 to 102399 is 2048 sectors, or 1 MiB. The 128 zero bytes use up a slot in the array,
  // which pushes the last entry to slot 4.
  return {test::gpt_entry(kEfiType, 2048, 34815, u"EFI"), test::gpt_entry(kLinuxType, 34816, 67583, u"root"),
          test::gpt_entry(kBasicType, 67584, 100351, u"Dados"), Bytes(128, 0),
          test::gpt_entry(kLuksType, 100352, 102399, u"x")};
}
// Volumes go at the first sector of their entries and have the same 16 MiB size: 32768 sectors for
// FAT16, 4096 blocks of 4 KiB for ext. Nothing is written at sector 100352, so the last
// partition's kind stays unknown.
void put_sample_volumes(SparseDisk& d) {
  d.put(2048 * S, test::fat16_boot(32768, "BOOT       "));
  d.put(34816 * S, test::ext_volume(4096, 2));
  d.put(67584 * S, test::ntfs_boot(16 * MiB));
}
// What sample_entries and put_sample_volumes should give. The empty slot takes no index, so the
// entry in slot 4 becomes partition 3. The FAT label BOOT replaces the GPT name EFI, while the ext
// and NTFS partitions keep their GPT names. The LUKS type GUID alone neither marks the last
// partition as encrypted nor brings a warning, since no LUKS header lies there.
std::vector<PartInfo> sample_parts() {
  return {part(0, MiB, 16 * MiB, FsKind::Fat16, "BOOT", "EFI System"),
          part(1, 17 * MiB, 16 * MiB, FsKind::Ext, "root", "Linux filesystem"),
          part(2, 33 * MiB, 16 * MiB, FsKind::Ntfs, "Dados", "Microsoft basic data"),
          part(3, 49 * MiB, MiB, FsKind::Unknown, "x", "GPT")};
}

// Covers when a GPT is used, when its backup takes over, and when the reader drops it in favour of
// the MBR or of a volume at byte 0.
TEST(ReadDiskLayout, GptTables) {
  const uint64_t size = 64 * MiB;
  // 64 MiB holds 131072 sectors, so the last one, where the backup header belongs, is 131071.
  const uint64_t last_lba = size / S - 1;
  std::vector<Case> cases = {
      {"protective MBR and GPT: only the GPT partitions",
       [&] {
         // The protective entry starts at sector 1 and covers the other 131071 sectors. It must
         // not be listed beside the GPT partitions. The only gap runs from 50 MiB to the end,
         // because the space before the first partition is exactly 1 MiB and that is too small to
         // count.
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0xEE, 1, static_cast<uint32_t>(last_lba)}}));
         put_gpt(*d, 1, 2, sample_entries());
         put_sample_volumes(*d);
         return Built{d, {size, "gpt", sample_parts(), {{50 * MiB, 14 * MiB}}, {}}};
       }},
      {"damaged LBA 1: the backup header's own entry array",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0xEE, 1, static_cast<uint32_t>(last_lba)}}));
         // What the primary array says must not be used.
         d->put(2 * S, test::gpt_entry(kLinuxType, 2048, 4095, u"velha"));
         // The fill wipes out the header's signature. That is what makes the reader turn to the
         // backup; a header that keeps its signature but has bad counts does not, as two later
         // cases show.
         d->put(S, Bytes(512, 0xE5));
         // 128 entries of 128 bytes take 16384 bytes, or 32 sectors, so the backup's array fits
         // exactly between last_lba - 32 and the header.
         put_gpt(*d, last_lba, last_lba - 32, sample_entries());
         put_sample_volumes(*d);
         return Built{d, {size, "gpt", sample_parts(), {{50 * MiB, 14 * MiB}}, {kBackupWarning}}};
       }},
      {"a header in the last sector naming another sector as its own: no table of this disk",
       [&] {
         // As the combined space of an array's members ends with the array's
         // own backup header, whose sector numbers count from the array's
         // start.
         auto d = std::make_shared<SparseDisk>(size);
         // The header lies in sector 131071 but names 65535 as its own, so it is passed over
         // without a warning.
         d->put(last_lba * S, test::gpt_header(last_lba / 2 - 32, 128, 128, last_lba / 2));
         // A usable entry is placed where that header points. If the header were accepted, a
         // partition would appear and the case would fail.
         d->put((last_lba / 2 - 32) * S, sample_entries()[0]);
         return Built{d, {size, "none", {}, {{0, size}}, {}}};
       }},
      {"header at LBA 1 with 0 entries: the MBR, not the backup",
       [&] {
         // An MBR partition and a complete backup GPT are both on offer, so the result shows which
         // one wins. A header at LBA 1 with its signature but no entries counts as an invalid GPT:
         // the backup is not tried, and the MBR partition is listed with a warning.
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x83, 2048, 2048}}));
         d->put(S, test::gpt_header(2, 0));
         put_gpt(*d, last_lba, last_lba - 32, sample_entries());
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83")},
                       {{2 * MiB, 62 * MiB}},
                       {"O cabeçalho GPT é inválido (0 entradas de 128 bytes); a tabela GPT foi ignorada."}}};
       }},
      {"header at LBA 1 with 64-byte entries: the MBR",
       [&] {
         // The same choice as in the case above, reached through the entry size: 64 bytes is less
         // than the 128 bytes a GPT entry needs.
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x83, 2048, 2048}}));
         d->put(S, test::gpt_header(2, 128, 64));
         put_gpt(*d, last_lba, last_lba - 32, sample_entries());
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83")},
                       {{2 * MiB, 62 * MiB}},
                       {"O cabeçalho GPT é inválido (128 entradas de 64 bytes); a tabela GPT foi ignorada."}}};
       }},
      {"header with 1025 entries or 4097-byte entries is invalid",
       [&] {
         // One entry over the 1024 that the next case accepts. Sector 0 holds no MBR here, so
         // after the GPT is rejected there is no table at all and the whole disk is one gap.
         auto d = std::make_shared<SparseDisk>(size);
         d->put(S, test::gpt_header(2, 1025));
         return Built{d,
                      {size,
                       "none",
                       {},
                       {{0, size}},
                       {"O cabeçalho GPT é inválido (1025 entradas de 128 bytes); a tabela GPT foi ignorada."}}};
       }},
      {"1024 entries of 4096 bytes are read",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(S, test::gpt_header(2, 1024, 4096));
         // The entry goes into the very last slot, at byte 1024 + 1023 * 4096 = 4191232, so it is
         // found only if the full 4 MiB array is read. The array covers the partition's own range
         // from 1 to 2 MiB, and the reader does not object to that.
         d->put(2 * S + 1023 * 4096, test::gpt_entry(kSwapType, 2048, 4095, u"troca", 4096));
         return Built{d,
                      {size,
                       "gpt",
                       {part(0, MiB, MiB, FsKind::Unknown, "troca", "Linux swap")},
                       {{2 * MiB, 62 * MiB}},
                       {}}};
       }},
      {"entries out of order, reversed or past the end",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // With 131072 sectors on the disk, entry 3 ends at sector 131073 and is dropped, and
         // entry 4 ends at 131072 and is kept. Entry 5 ends so high that its byte offset does not
         // fit in 64 bits; it has to be dropped as past the end rather than wrap round to a small
         // offset.
         put_gpt(*d, 1, 2,
                 {test::gpt_entry(kHfsType, 8192, 10239, u"mac"), test::gpt_entry(kLinuxType, 5000, 4999, u"ao contrário"),
                  test::gpt_entry(kLinuxType, 8192, size / S + 1, u"longe"),
                  // last × 512 equals the size: kept, and warned about.
                  test::gpt_entry(kReservedType, 120000, size / S, u""),
                  test::gpt_entry(kApfsType, 2048, 0x7FFFFFFFFFFFFFFFull, u"enorme"),
                  test::gpt_entry(kApfsType, 2048, 4095, u"apfs")});
         d->put(2048 * S, test::apfs_superblock(4096, 256));
         // Partitions come out sorted by start, so the sixth entry is partition 0. The two kinds
         // of warning number differently: the dropped entries 2, 3 and 5 go by their slot in the
         // table, while the APFS and past-the-end warnings go by sorted position and follow after.
         // Partition 3 ends one sector past the disk and keeps that length, and its empty name
         // gives no label.
         return Built{d,
                      {size,
                       "gpt",
                       {part(0, MiB, MiB, FsKind::Apfs, "apfs", "Apple APFS"),
                        part(1, 4 * MiB, MiB, FsKind::Unknown, "mac", "Apple HFS+"),
                        part(2, 120000 * S, (size / S - 120000 + 1) * S, FsKind::Unknown, std::nullopt,
                             "Microsoft reserved")},
                       {{2 * MiB, 2 * MiB}, {5 * MiB, 120000 * S - 5 * MiB}},
                       {"A entrada 2 da tabela GPT termina antes de começar e foi ignorada.",
                        "A entrada 3 da tabela GPT termina além do fim do disco e foi ignorada.",
                        "A entrada 5 da tabela GPT termina além do fim do disco e foi ignorada.", apfs_warning(1),
                        past_end_warning(3)}}};
       }},
      {"names: surrogate pairs, lone surrogates and 36 units at most",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Neither surrogate has its partner next to it, because the "b" stands between them, so
         // each one turns into its own U+FFFD instead of the two forming a pair.
         std::u16string lone = u"a";
         lone += char16_t(0xD800);
         lone += u"b";
         lone += char16_t(0xDC00);
         // 256-byte entries leave room past the 36 units a name may have.
         put_gpt(*d, 1, 2,
                 {test::gpt_entry(kLinuxType, 2048, 4095, u"\U0001F4BE disco", 256),
                  test::gpt_entry(kLinuxType, 4096, 6143, lone, 256),
                  test::gpt_entry(kLinuxType, 6144, 8191, u"0123456789abcdefghijklmnopqrstuvwxyzEXTRA", 256)},
                 128, 256);
         // Ten digits and 26 letters make exactly 36 units, so EXTRA is cut off even though the
         // 256-byte entry has room for it. In the first name the emoji takes two units and is
         // joined into one character.
         return Built{d,
                      {size,
                       "gpt",
                       {part(0, MiB, MiB, FsKind::Unknown, "\U0001F4BE disco", "Linux filesystem"),
                        part(1, 2 * MiB, MiB, FsKind::Unknown, "a\uFFFDb\uFFFD", "Linux filesystem"),
                        part(2, 3 * MiB, MiB, FsKind::Unknown, "0123456789abcdefghijklmnopqrstuvwxyz",
                             "Linux filesystem")},
                       {{4 * MiB, 60 * MiB}},
                       {}}};
       }},
      {"a FAT label replaces the GPT name, NO NAME removes it",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         put_gpt(*d, 1, 2,
                 {test::gpt_entry(kEfiType, 2048, 34815, u"ESP"),
                  test::gpt_entry(kBasicType, 34816, 100351, u"Fotos")});
         // The FAT placeholder for a missing label removes the name altogether: the partition does
         // not fall back to its GPT name ESP.
         d->put(2048 * S, test::fat16_boot(32768, "NO NAME    "));
         // 65536 sectors are the 32 MiB of the second entry, sectors 34816 to 100351.
         d->put(34816 * S, test::fat32_boot(65536, "CAMERA     "));
         return Built{d,
                      {size,
                       "gpt",
                       {part(0, MiB, 16 * MiB, FsKind::Fat16, std::nullopt, "EFI System"),
                        part(1, 17 * MiB, 32 * MiB, FsKind::Fat32, "CAMERA", "Microsoft basic data")},
                       {{49 * MiB, 15 * MiB}},
                       {}}};
       }},
      {"empty GPT and a volume at 0: the whole volume",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::ext_volume(8192, 2));
         // An ext superblock starts at byte 1024, which is sector 2, the usual place of the array;
         // hence sector 34. A GPT without partitions gives way to a volume found at byte 0, and
         // the table is then reported as "none".
         put_gpt(*d, 1, 34, {});  // the array after the superblock
         return Built{d,
                      {size,
                       "none",
                       {part(0, 0, 32 * MiB, FsKind::Ext, std::nullopt, "volume sem tabela de partições")},
                       {{32 * MiB, 32 * MiB}},
                       {}}};
       }},
      {"empty GPT and nothing at 0",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // With no volume at byte 0 to prefer, the valid but empty GPT is still reported as the
         // table.
         put_gpt(*d, 1, 2, {});
         return Built{d, {size, "gpt", {}, {{0, size}}, {}}};
       }},
      {"entry array past the end: missing entries are empty",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Eight entries need 1024 bytes, but the array starts in the last sector, so only the
         // first four fit. The entry that can be read is kept, and the four missing ones only
         // bring a warning.
         d->put(S, test::gpt_header(size / S - 1, 8));
         d->put(size - S, test::gpt_entry(kLinuxType, 2048, 4095, u"fim"));
         return Built{d,
                      {size,
                       "gpt",
                       {part(0, MiB, MiB, FsKind::Unknown, "fim", "Linux filesystem")},
                       {{2 * MiB, 62 * MiB}},
                       {"A tabela de entradas GPT passa do fim do disco; as entradas que faltam foram tratadas "
                        "como vazias."}}};
       }},
      {"entry array at an LBA whose byte offset overflows",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // This is sector 2^55, and 2^55 * 512 = 2^64, which wraps to 0 in 64 bits. The array must
         // count as past the end; with a wrapped offset it would be read from the start of the
         // disk.
         d->put(S, test::gpt_header(0x0080000000000000ull, 128));
         return Built{d,
                      {size,
                       "gpt",
                       {},
                       {{0, size}},
                       {"A tabela de entradas GPT passa do fim do disco; as entradas que faltam foram tratadas "
                        "como vazias."}}};
       }},
      {"entry array unreadable: the MBR",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x0C, 2048, 2048}}));
         put_gpt(*d, 1, 2, sample_entries());
         // The failing byte belongs to entry 4096 / 128 = 32, far behind the five entries in use.
         // A read error anywhere in the array drops the whole GPT, unlike an array that is merely
         // cut off by the end of the disk.
         d->fail_range(2 * S + 4096, 1);
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x0C")},
                       {{2 * MiB, 62 * MiB}},
                       {"A tabela de entradas GPT não pôde ser lida; a tabela GPT foi ignorada."}}};
       }},
      {"unreadable sector 0 does not hide the GPT",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         put_gpt(*d, 1, 2, sample_entries());
         put_sample_volumes(*d);
         // Sector 0 fails but LBA 1 reads well, so the GPT is used as usual and no warning is
         // added.
         d->fail_range(0, S);
         return Built{d, {size, "gpt", sample_parts(), {{50 * MiB, 14 * MiB}}, {}}};
       }},
  };
  run_cases(cases);
}

// Covers primaries, the chain of logical partitions with the ways it can end, and what is found by
// probing inside the listed partitions.
TEST(ReadDiskLayout, MbrTables) {
  const uint64_t size = 64 * MiB;
  // MBR starts and counts are 32-bit fields, hence the narrower type.
  const uint32_t sectors = static_cast<uint32_t>(size / S);
  std::vector<Case> cases = {
      {"primaries and an extended chain, each probed",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x07, 2048, 32768}, {0x0F, 34816, sectors - 34816}}));
         d->put(2048 * S, test::ntfs_boot(16 * MiB));
         // Chain: records at 17 MiB and 35 MiB, each followed by its logical.
         d->put(34816 * S, test::mbr_sector({{0x0B, 2048, 32768}, {0x05, 36864, 4096}}));
         d->put((34816 + 2048) * S, test::fat32_boot(32768, "DATA       "));
         d->put((34816 + 36864) * S, test::mbr_sector({{0x83, 2048, 4096}}));
         d->put((34816 + 36864 + 2048) * S, test::ext_volume(512, 2));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, 16 * MiB, FsKind::Ntfs, std::nullopt, "MBR 0x07"),
                        part(1, 18 * MiB, 16 * MiB, FsKind::Fat32, "DATA", "MBR lógica 0x0B"),
                        part(2, 36 * MiB, 2 * MiB, FsKind::Ext, std::nullopt, "MBR lógica 0x83")},
                       {{34 * MiB, 2 * MiB}, {38 * MiB, 26 * MiB}},
                       {}}};
       }},
      {"two extended entries: only the later chain",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Types 05 and 85 both count as extended. The second entry replaces the first, so only
         // the record at 16384 is read: its logical starts at sector 18432, or 9 MiB. The 0x07
         // logical of the first chain is not listed and its space counts as part of the gap.
         d->put(0, test::mbr_sector({{0x05, 4096, 8192}, {0x85, 16384, 8192}}));
         d->put(4096 * S, test::mbr_sector({{0x07, 2048, 2048}}));
         d->put(16384 * S, test::mbr_sector({{0x83, 2048, 2048}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, 9 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x83")},
                       {{0, 9 * MiB}, {10 * MiB, 54 * MiB}},
                       {}}};
       }},
      {"a chain that comes back to a record stops there",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x05, 2048, 16384}}));
         d->put(2048 * S, test::mbr_sector({{0x83, 2048, 2048}, {0x05, 4096, 4096}}));
         // The second record names itself as the next one.
         d->put(6144 * S, test::mbr_sector({{0x83, 2048, 2048}, {0x05, 4096, 4096}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, 2 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x83"),
                        part(1, 4 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x83")},
                       {{0, 2 * MiB}, {5 * MiB, 59 * MiB}},
                       {"A cadeia de partições lógicas volta a um registro já lido (byte 3145728); a leitura "
                        "parou ali."}}};
       }},
      {"an extended partition past the end",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // The extended partition starts at sector 131072, the first byte after the disk
         // (67108864), so not even its first record can be read. The primary next to it is kept.
         d->put(0, test::mbr_sector({{0x83, 2048, 2048}, {0x05, sectors, 2048}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83")},
                       {{2 * MiB, 62 * MiB}},
                       {"A cadeia de partições lógicas aponta além do fim do disco (byte 67108864); a leitura "
                        "parou ali."}}};
       }},
      {"a boot record without 55 AA ends the chain",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x05, 2048, 16384}}));
         d->put(2048 * S, test::mbr_sector({{0x83, 2048, 2048}, {0x05, 4096, 4096}}));
         Bytes broken = test::mbr_sector({{0x83, 2048, 2048}});
         // Clearing half of the 55 AA signature rejects the whole record, so its otherwise valid
         // logical entry is not listed. The logical from the earlier record remains.
         broken[510] = 0;
         d->put(6144 * S, broken);
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, 2 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x83")},
                       {{0, 2 * MiB}, {3 * MiB, 61 * MiB}},
                       {"O registro de partição lógica no byte 3145728 está ilegível ou danificado; a leitura da "
                        "cadeia parou ali."}}};
       }},
      {"an unreadable boot record ends the chain",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x05, 2048, 16384}}));
         d->put(2048 * S, test::mbr_sector({{0x83, 2048, 2048}, {0x05, 4096, 4096}}));
         // Byte 100 of the record lies well before its partition entries, yet one unreadable byte
         // is enough to give up the record. The warning is the same as for a bad signature.
         d->fail_range(6144 * S + 100, 1);
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, 2 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x83")},
                       {{0, 2 * MiB}, {3 * MiB, 61 * MiB}},
                       {"O registro de partição lógica no byte 3145728 está ilegível ou danificado; a leitura da "
                        "cadeia parou ali."}}};
       }},
      {"empty logical entries list nothing but the chain goes on; a non-extended link ends it",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x05, 2048, 16384}}));
         // An entry with count 0 lists nothing, but the link beside it is followed: 2048 + 4096 =
         // 6144.
         d->put(2048 * S, test::mbr_sector({{0x83, 2048, 0}, {0x05, 4096, 4096}}));
         // Type 00 is empty too, and the link of type 0F is followed as 05 is, to 2048 + 8192 =
         // 10240.
         d->put(6144 * S, test::mbr_sector({{0x00, 2048, 2048}, {0x0F, 8192, 4096}}));
         // The logical at 10240 + 2048 = 12288, or 6 MiB, is listed. The second entry has type 83,
         // which is no link, so the chain ends quietly.
         d->put(10240 * S, test::mbr_sector({{0x8E, 2048, 2048}, {0x83, 12288, 4096}}));
         // A valid record where that type 83 entry points, at 2048 + 12288. It would add a
         // partition at 8 MiB if the reader followed the entry.
         d->put(14336 * S, test::mbr_sector({{0x83, 2048, 2048}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, 6 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x8E")},
                       {{0, 6 * MiB}, {7 * MiB, 57 * MiB}},
                       {}}};
       }},
      {"a primary starting at the size is dropped, one sector earlier kept",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Start 131072 is the first sector after the disk, so that entry is dropped under its
         // slot number, 1. Start 131071 still has one readable sector, so the partition keeps its
         // 1 MiB length from the table and is warned about as partition 1 of the list.
         d->put(0, test::mbr_sector({{0x83, sectors, 100}, {0x07, sectors - 1, 2048}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, size - S, MiB, FsKind::Unknown, std::nullopt, "MBR 0x07")},
                       {{0, size - S}},
                       {"A entrada 1 da tabela MBR começa além do fim do disco e foi ignorada.",
                        past_end_warning(1)}}};
       }},
      {"empty entries, count 0 and the protective type are skipped",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Only the last entry gives a partition. The empty type and the zero count are skipped
         // silently, while the EE entry brings a warning because no GPT was found behind it.
         d->put(0, test::mbr_sector({{0x00, 2048, 2048}, {0x83, 4096, 0}, {0xEE, 1, 100}, {0x0C, 8192, 2048}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, 4 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x0C")},
                       {{0, 4 * MiB}, {5 * MiB, 59 * MiB}},
                       {"O MBR protege uma tabela GPT (tipo EE), mas nenhum cabeçalho GPT utilizável foi "
                        "encontrado."}}};
       }},
      {"a protective MBR alone",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // A protective entry on its own does not make an MBR table: the table is "none" and the
         // whole disk is a gap.
         d->put(0, test::mbr_sector({{0xEE, 1, sectors - 1}}));
         return Built{d,
                      {size,
                       "none",
                       {},
                       {{0, size}},
                       {"O MBR protege uma tabela GPT (tipo EE), mas nenhum cabeçalho GPT utilizável foi "
                        "encontrado."}}};
       }},
      {"sorted by start, numbered in that order",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Starts of 20, 1 and 10 MiB in table order. The indices follow the sorted starts, not
         // the slots.
         d->put(0, test::mbr_sector({{0x83, 40960, 2048}, {0x07, 2048, 2048}, {0x0B, 20480, 2048}}));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x07"),
                        part(1, 10 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x0B"),
                        part(2, 20 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83")},
                       {{2 * MiB, 8 * MiB}, {11 * MiB, 9 * MiB}, {21 * MiB, 43 * MiB}},
                       {}}};
       }},
      {"a 1 MiB space is no gap, 1 MiB and 512 bytes is",
       [&] {
         auto d = std::make_shared<SparseDisk>(8 * MiB);
         // The third partition starts at sector 10241, one past 5 MiB. The space from 2 to 3 MiB
         // is exactly 1 MiB and is left out, while 4 MiB to 5 MiB + 512 is one sector longer and
         // is listed.
         d->put(0, test::mbr_sector({{0x83, 2048, 2048}, {0x83, 6144, 2048}, {0x83, 10241, 2048}}));
         return Built{d,
                      {8 * MiB,
                       "mbr",
                       {part(0, MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83"),
                        part(1, 3 * MiB, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83"),
                        part(2, 5 * MiB + S, MiB, FsKind::Unknown, std::nullopt, "MBR 0x83")},
                       {{4 * MiB, MiB + S}, {6 * MiB + S, 2 * MiB - S}},
                       {}}};
       }},
      {"FAT labels",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x06, 2048, 8192}, {0x06, 10240, 8192}, {0x06, 18432, 8192},
                                     {0x0C, 26624, 65536}}));
         d->put(2048 * S, test::fat16_boot(8192, "NO NAME    "));
         d->put(10240 * S, test::fat16_boot(8192, "DATA       "));
         // The literal is split because a \x escape takes every hex digit that follows it, and A,
         // B and C are hex digits. The byte FF is not valid text and becomes U+FFFD; the trailing
         // spaces and the tab are trimmed.
         d->put(18432 * S, test::fat16_boot(8192, "\xFF" "ABC  \t    "));
         // A label of eleven spaces is empty after trimming and counts as no label.
         d->put(26624 * S, test::fat32_boot(65536, "           "));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, 4 * MiB, FsKind::Fat16, std::nullopt, "MBR 0x06"),
                        part(1, 5 * MiB, 4 * MiB, FsKind::Fat16, "DATA", "MBR 0x06"),
                        part(2, 9 * MiB, 4 * MiB, FsKind::Fat16, "\uFFFD" "ABC", "MBR 0x06"),
                        part(3, 13 * MiB, 32 * MiB, FsKind::Fat32, std::nullopt, "MBR 0x0C")},
                       {{45 * MiB, 19 * MiB}},
                       {}}};
       }},
      {"encrypted partitions and APFS are warned about in partition order",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         // Kind and encryption come from what lies at the start of each partition, not from the
         // MBR type: the two AF entries turn out as APFS and CoreStorage. APFS has its own warning
         // and no `encrypted` value.
         d->put(0, test::mbr_sector({{0x07, 2048, 4096}, {0x83, 6144, 4096}, {0xAF, 10240, 4096},
                                     {0xAF, 14336, 4096}}));
         d->put(2048 * S, test::bitlocker_boot());
         d->put(6144 * S, test::luks_header());
         d->put(10240 * S, test::apfs_superblock(4096, 512));
         d->put(14336 * S, test::corestorage_header(2 * MiB));
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, 2 * MiB, FsKind::BitLocker, std::nullopt, "MBR 0x07", "BitLocker"),
                        part(1, 3 * MiB, 2 * MiB, FsKind::Luks, std::nullopt, "MBR 0x83", "LUKS"),
                        part(2, 5 * MiB, 2 * MiB, FsKind::Apfs, std::nullopt, "MBR 0xAF"),
                        part(3, 7 * MiB, 2 * MiB, FsKind::CoreStorage, std::nullopt, "MBR 0xAF", "FileVault 2")},
                       {{9 * MiB, 55 * MiB}},
                       {cipher_warning(1, "BitLocker"), cipher_warning(2, "LUKS"), apfs_warning(3),
                        cipher_warning(4, "FileVault 2")}}};
       }},
      {"btrfs at +64 KiB, md 1.2 at +4 KiB, an LVM label",
       [&] {
         auto d = std::make_shared<SparseDisk>(size);
         d->put(0, test::mbr_sector({{0x83, 2048, 4096}, {0xFD, 6144, 4096}, {0x8E, 10240, 4096}}));
         // A shortened btrfs superblock, holding just the magic at byte 64 and the total size at
         // byte 112. It goes 64 KiB into the partition, so a look at the partition's first bytes
         // does not find it.
         Bytes btrfs(256, 0);
         test::put_text(btrfs, 64, "_BHRfS_M");
         test::put_le64(btrfs, 112, 2 * MiB);
         d->put(2048 * S + 65536, btrfs);
         // The md magic is stored little-endian, 4 KiB into the partition for version 1.2.
         Bytes md(4, 0);
         test::put_le32(md, 0, 0xA92B4EFC);
         d->put(6144 * S + 4096, md);
         Bytes lvm(8, 0);
         test::put_text(lvm, 0, "LABELONE");
         // The label sits in the second sector of the partition, leaving the first one empty.
         d->put(10240 * S + 512, lvm);
         return Built{d,
                      {size,
                       "mbr",
                       {part(0, MiB, 2 * MiB, FsKind::Btrfs, std::nullopt, "MBR 0x83"),
                        part(1, 3 * MiB, 2 * MiB, FsKind::Raid, std::nullopt, "MBR 0xFD"),
                        part(2, 5 * MiB, 2 * MiB, FsKind::Lvm, std::nullopt, "MBR 0x8E")},
                       {{7 * MiB, 57 * MiB}},
                       {}}};
       }},
  };
  run_cases(cases);
}

TEST(ReadDiskLayout, LongChainStopsAt128Records) {
  const uint64_t size = 300 * MiB;
  auto d = std::make_shared<SparseDisk>(size);
  // The extended partition covers the disk from sector 2048 to its end, so the chain is stopped by
  // the record limit and not by the end of the disk.
  d->put(0, test::mbr_sector({{0x05, 2048, static_cast<uint32_t>(size / S - 2048)}}));
  DiskLayout want{size, "mbr", {}, {}, {}};
  for (uint32_t i = 0; i < 130; ++i) {
    const uint32_t rel = i * 4096;  // records 2 MiB apart, each 1 MiB before its logical
    // Record i lies at 1 + 2i MiB and its logical 1 MiB later. The link, rel + 4096, counts from
    // the extended start and names record i + 1. With 130 records the chain goes on past the
    // limit.
    d->put((2048 + rel) * S, test::mbr_sector({{0x83, 2048, 2048}, {0x05, rel + 4096, 4096}}));
    // The 128th record, i = 127, still gives its logical; records 128 and 129 must not.
    if (i < 128) {
      want.partitions.push_back(
          part(i, (2048 + rel + 2048) * S, MiB, FsKind::Unknown, std::nullopt, "MBR lógica 0x83"));
    }
  }
  // The last listed logical starts at 2 + 2 * 127 = 256 MiB and ends at 257 MiB. The spaces
  // between logicals are exactly 1 MiB, so none of them is a gap.
  want.gaps = {{0, 2 * MiB}, {257 * MiB, 43 * MiB}};
  want.warnings = {"A cadeia de partições lógicas passa de 128 registros; a leitura parou no 128º."};
  EXPECT_EQ(test::compact(read_disk_layout(*d, false)), test::compact(want));
}

// Covers sources whose first bytes are a volume and not a table, and sources too small or too
// damaged to hold either.
TEST(ReadDiskLayout, VolumesWithoutTable) {
  std::vector<Case> cases = {
      {"a FAT32 stick: the boot sector's size clipped to the source",
       [] {
         auto d = std::make_shared<SparseDisk>(32 * MiB);
         // 131072 sectors would be 64 MiB, twice the source, so the length is cut to 32 MiB. The
         // label is not reported for a volume without a table, although the same label inside a
         // partition would be.
         d->put(0, test::fat32_boot(131072, "PENDRIVE   "));
         return Built{d,
                      {32 * MiB,
                       "none",
                       {part(0, 0, 32 * MiB, FsKind::Fat32, std::nullopt, "volume sem tabela de partições")},
                       {},
                       {}}};
       }},
      {"a FAT32 stick smaller than its source",
       [] {
         auto d = std::make_shared<SparseDisk>(32 * MiB);
         // 40960 sectors are 20 MiB. The volume keeps that length and the 12 MiB behind it become
         // a gap.
         d->put(0, test::fat32_boot(40960));
         return Built{d,
                      {32 * MiB,
                       "none",
                       {part(0, 0, 20 * MiB, FsKind::Fat32, std::nullopt, "volume sem tabela de partições")},
                       {{20 * MiB, 12 * MiB}},
                       {}}};
       }},
      {"an NTFS boot sector at 0 is no table",
       [] {
         auto d = std::make_shared<SparseDisk>(16 * MiB);
         // An NTFS boot sector ends in 55 AA just as an MBR does. It has to be recognised as a
         // volume, or the bytes at the partition entries would be read as a table.
         d->put(0, test::ntfs_boot(16 * MiB));
         return Built{d,
                      {16 * MiB,
                       "none",
                       {part(0, 0, 16 * MiB, FsKind::Ntfs, std::nullopt, "volume sem tabela de partições")},
                       {},
                       {}}};
       }},
      {"a whole LUKS volume without size",
       [] {
         auto d = std::make_shared<SparseDisk>(16 * MiB);
         // A LUKS header here gives no volume size, so the partition takes the whole source.
         d->put(0, test::luks_header());
         return Built{d,
                      {16 * MiB,
                       "none",
                       {part(0, 0, 16 * MiB, FsKind::Luks, std::nullopt, "volume sem tabela de partições", "LUKS")},
                       {},
                       {cipher_warning(1, "LUKS")}}};
       }},
      {"an empty MBR and a btrfs volume behind it",
       [] {
         auto d = std::make_shared<SparseDisk>(16 * MiB);
         // A valid signature with no entries in use makes no table, so the reader goes on to probe
         // for a volume at byte 0.
         d->put(0, test::mbr_sector({}));
         Bytes btrfs(256, 0);
         test::put_text(btrfs, 64, "_BHRfS_M");
         // The superblock claims 64 MiB; the expected length is the 16 MiB the source has.
         test::put_le64(btrfs, 112, 64 * MiB);
         d->put(65536, btrfs);
         return Built{d,
                      {16 * MiB,
                       "none",
                       {part(0, 0, 16 * MiB, FsKind::Btrfs, std::nullopt, "volume sem tabela de partições")},
                       {},
                       {}}};
       }},
      {"zeros", [] { return Built{std::make_shared<SparseDisk>(4 * MiB), {4 * MiB, "none", {}, {{0, 4 * MiB}}, {}}}; }},
      {"an empty source", [] { return Built{std::make_shared<MemorySource>(Bytes{}), {0, "none", {}, {}, {}}}; }},
      {"a 100-byte source", [] { return Built{std::make_shared<MemorySource>(Bytes(100, 0xFF)), {100, "none", {}, {}, {}}}; }},
      {"a 1536-byte source with an MBR and a backup-looking sector",
       [] {
         Bytes b = test::mbr_sector({{0x83, 0, 1}});
         b.resize(1536, 0);
         test::put_text(b, 1024, "EFI PART");
         // Bytes 24 to 31 of a GPT header hold its own sector number. The source has three
         // sectors, so the last one is 2 and the header is taken as this source's own. Its entry
         // count and size are zero, which makes it invalid, and the MBR is used.
         test::put_le64(b, 1024 + 24, 2);
         // The last 512 bytes, naming their own sector, read as a backup
         // header, an invalid one.
         return Built{std::make_shared<MemorySource>(b),
                      {1536,
                       "mbr",
                       {part(0, 0, S, FsKind::Unknown, std::nullopt, "MBR 0x83")},
                       {},
                       {"O cabeçalho GPT é inválido (0 entradas de 0 bytes); a tabela GPT foi ignorada."}}};
       }},
      {"a 600-byte source with an MBR and a backup-looking sector at its unaligned end",
       [] {
         Bytes b = test::mbr_sector({{0x83, 0, 1}});
         b.resize(600, 0);
         // Byte 88 is inside sector 0 but ahead of the partition entries at byte 446, so the MBR
         // itself stays intact.
         test::put_text(b, 88, "EFI PART");
         // The last 512 bytes (from 88) begin as a header, but no sector
         // number names them: no header of this source.
         return Built{std::make_shared<MemorySource>(b),
                      {600, "mbr", {part(0, 0, S, FsKind::Unknown, std::nullopt, "MBR 0x83")}, {}, {}}};
       }},
      {"unreadable sector 0 and no GPT",
       [] {
         auto d = std::make_shared<SparseDisk>(16 * MiB);
         d->put(0, test::mbr_sector({{0x83, 2048, 2048}}));
         // One failing byte makes the whole sector unusable. Its valid entry is not listed, and
         // the reader reports an empty disk without a warning.
         d->fail_range(0, 1);
         return Built{d, {16 * MiB, "none", {}, {{0, 16 * MiB}}, {}}};
       }},
  };
  run_cases(cases);
}

// Pins down how many bytes each check needs, how read errors are taken, and that positions count
// from the given offset.
TEST(ProbeVolume, ReadsWhatItNeedsAndNoMore) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const ByteSource>()> build;
    uint64_t offset;
    // No value means no volume was recognised. A VolumeGuess without a size means the kind is
    // known but its length is not.
    std::optional<VolumeGuess> want;
  };
  // The boot sector is the same for every n; only the amount of data behind it changes, which
  // isolates the 1100-byte minimum.
  auto ntfs_of = [](size_t n) {
    Bytes b = test::ntfs_boot(MiB);
    b.resize(n, 0);
    return std::make_shared<MemorySource>(b);
  };
  auto magic = [](uint32_t v) {
    Bytes b(4, 0);
    test::put_le32(b, 0, v);
    return b;
  };
  // The size field ends at byte 120, so a 127-byte cut still holds everything that is read. The
  // case that uses it shows a minimum of 128 bytes, not a missing field.
  auto btrfs = [](size_t n) {
    Bytes b(256, 0);
    test::put_text(b, 64, "_BHRfS_M");
    test::put_le64(b, 112, 5 * MiB);
    b.resize(n);
    return b;
  };
  // The last case starts 10 bytes below the top of the 64-bit range, where adding 4096 or 65536 to
  // the offset would wrap round. It must find nothing.
  std::vector<Case> cases = {
      {"1100 bytes", [&] { return ntfs_of(1100); }, 0, VolumeGuess{FsKind::Ntfs, MiB}},
      {"1099 bytes", [&] { return ntfs_of(1099); }, 0, std::nullopt},
      {"at an offset",
       [&] {
         auto d = std::make_shared<SparseDisk>(4 * MiB);
         // Ten blocks of 1 KiB give the expected 10240 bytes.
         d->put(MiB, test::ext_volume(10, 0));
         return d;
       },
       MiB, VolumeGuess{FsKind::Ext, 10240}},
      {"md 1.2 with 4 bytes there",
       [&] {
         auto d = std::make_shared<SparseDisk>(4100);
         d->put(4096, magic(0xA92B4EFC));
         return d;
       },
       0, VolumeGuess{FsKind::Raid, std::nullopt}},
      {"md 1.2 with 3 bytes there",
       [&] {
         auto d = std::make_shared<SparseDisk>(4099);
         d->put(4096, magic(0xA92B4EFC));  // the last byte falls past the end
         return d;
       },
       0, std::nullopt},
      {"md 1.2 at an offset",
       [&] {
         auto d = std::make_shared<SparseDisk>(MiB);
         // The md magic is looked for 4 KiB after the probed offset, not at byte 4096 of the
         // source.
         d->put(8192 + 4096, magic(0xA92B4EFC));
         return d;
       },
       8192, VolumeGuess{FsKind::Raid, std::nullopt}},
      {"md 1.2 unreadable",
       [&] {
         auto d = std::make_shared<SparseDisk>(MiB);
         d->put(4096, magic(0xA92B4EFC));
         // A read error at the magic gives no result; it is not passed on to the caller.
         d->fail_range(4096, 1);
         return d;
       },
       0, std::nullopt},
      {"btrfs with 128 bytes of its superblock",
       [&] {
         auto d = std::make_shared<SparseDisk>(65536 + 128);
         d->put(65536, btrfs(128));
         return d;
       },
       0, VolumeGuess{FsKind::Btrfs, 5 * MiB}},
      {"btrfs with 127 bytes of its superblock",
       [&] {
         auto d = std::make_shared<SparseDisk>(65536 + 127);
         d->put(65536, btrfs(127));
         return d;
       },
       0, std::nullopt},
      {"btrfs unreadable: md is still tried",
       [&] {
         auto d = std::make_shared<SparseDisk>(MiB);
         d->put(65536, btrfs(256));
         d->put(4096, magic(0xA92B4EFC));
         // A failed btrfs read rules out btrfs only. The probe carries on and finds the md magic.
         d->fail_range(65536, 1);
         return d;
       },
       0, VolumeGuess{FsKind::Raid, std::nullopt}},
      {"detection wins over btrfs",
       [&] {
         auto d = std::make_shared<SparseDisk>(MiB);
         d->put(0, test::ntfs_boot(MiB));
         // Both signatures are valid here. What is found in the first bytes settles the kind, so
         // the btrfs superblock left further in is ignored.
         d->put(65536, btrfs(256));
         return d;
       },
       0, VolumeGuess{FsKind::Ntfs, MiB}},
      {"a read error at the offset",
       [&] {
         auto d = std::make_shared<SparseDisk>(MiB);
         d->put(0, test::ntfs_boot(MiB));
         // The NTFS boot sector itself can be read, but the first read reaches byte 4000, and an
         // error anywhere in it ends the probe without a result.
         d->fail_range(4000, 1);
         return d;
       },
       0, std::nullopt},
      {"an offset at the top of the range", [&] { return std::make_shared<SparseDisk>(MiB); }, ~0ull - 10,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_volume(*c.build(), c.offset), c.want);
  }
}

// Checks the gap rule by itself, with partitions that read_disk_layout would seldom hand over:
// unsorted, overlapping, empty or beyond the source.
TEST(FindGaps, Table) {
  struct Case {
    const char* name;
    // Pairs of start and length, in the order they are handed to find_gaps.
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    uint64_t size;
    std::vector<Gap> want;
  };
  const uint64_t M = MiB;
  // A gap must be longer than 1 MiB, so M gives none and M + 1 does. The scan has to keep the
  // furthest end seen so far: in the nested case the inner partition ends at 4 MiB, but the next
  // gap starts at 10 MiB. A length of ~0 from 2 MiB would wrap to an end below its start, and must
  // count as reaching the end of the source. A partition of length 0 still splits the space around
  // it.
  Case cases[] = {
      {"nothing on a small source", {}, M, {}},
      {"nothing: the whole source", {}, M + 1, {{0, M + 1}}},
      {"exactly 1 MiB before and after", {{M, M}}, 3 * M, {}},
      {"1 MiB and one byte", {{M + 1, M}}, 3 * M + 2, {{0, M + 1}, {2 * M + 1, M + 1}}},
      {"unsorted", {{10 * M, M}, {2 * M, M}}, 12 * M, {{0, 2 * M}, {3 * M, 7 * M}}},
      {"nested", {{2 * M, 8 * M}, {3 * M, M}}, 12 * M, {{0, 2 * M}, {10 * M, 2 * M}}},
      {"overlapping", {{2 * M, 4 * M}, {5 * M, 4 * M}}, 12 * M, {{0, 2 * M}, {9 * M, 3 * M}}},
      {"past the end", {{2 * M, 40 * M}}, 12 * M, {{0, 2 * M}}},
      {"end overflowing", {{2 * M, ~0ull}}, 12 * M, {{0, 2 * M}}},
      {"a partition of length 0", {{5 * M, 0}}, 12 * M, {{0, 5 * M}, {5 * M, 7 * M}}},
      // Logical partitions may lie anywhere; no gap reaches past the source.
      {"a partition beyond the end", {{20 * M, M}}, 12 * M, {{0, 12 * M}}},
      {"a partition just past the end", {{12 * M + 1, M}}, 12 * M, {{0, 12 * M}}},
      {"two beyond the end", {{2 * M, M}, {20 * M, M}, {30 * M, M}}, 12 * M, {{0, 2 * M}, {3 * M, 9 * M}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PartInfo> parts;
    // Only start and length vary. The index is 0 for each of them and the kind is fixed, so the
    // result rests on the ranges alone.
    for (auto [s, l] : c.parts) parts.push_back(part(0, s, l, FsKind::Unknown, std::nullopt, "MBR 0x83"));
    EXPECT_EQ(find_gaps(parts, c.size), c.want);
  }
}

}  // namespace
}  // namespace zelto
