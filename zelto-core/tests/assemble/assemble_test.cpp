/*
 * Checks how assembled volumes are merged into a disk's layout and how the outcome of an assembly
 * is put into words, using hand-built records and no disk images. Each layout row passes a copy
 * through place_assembled_parts, which edits it in place, and compares its compact text form with
 * the wanted layout. The wording test feeds a single Assembled record to both the inspect and the
 * scan function, so that differences in text and order come from the functions alone.
 */
#include "assemble/assemble.hpp"

#include <gtest/gtest.h>

#include "support/json_checks.hpp"

namespace zelto {
namespace {

PartInfo part(uint64_t index, uint64_t start, uint64_t len, FsKind fs = FsKind::Unknown) {
  PartInfo p;
  p.index = index;
  p.start = start;
  p.len = len;
  p.fs = fs;
  return p;
}

constexpr uint64_t kMiBytes = uint64_t{1} << 20;

// Size and warning are the same in every layout built here, so a row also fails if placing the
// volumes alters them: the table's warning survives even when a RAID member's own table is
// emptied.
DiskLayout layout_of(std::vector<PartInfo> parts, std::vector<Gap> gaps, std::string table = "gpt") {
  DiskLayout l;
  l.size = 1000;
  l.table = std::move(table);
  l.partitions = std::move(parts);
  l.gaps = std::move(gaps);
  l.warnings = {"aviso da tabela"};
  return l;
}

// Inspect and the scan place the assembled volumes through this one rule.
TEST(PlaceAssembledParts, Table) {
  struct Case {
    const char* name;
    DiskLayout layout;
    bool raid_member;
    std::vector<PartInfo> parts;
    DiskLayout want;
  };
  const DiskLayout disk = layout_of({part(0, 100, 200), part(1, 300, 100)}, {{400, 600}});
  // Gaps are start and length. In the gap row the space from 4 to 44 MiB loses 6 to 16 MiB and
  // then 16 to 43 MiB plus one byte. The 2 MiB in front stay a gap; the rest, one byte short of 1
  // MiB, is dropped. A volume counts as already listed by its start alone, whatever its length or
  // file system.
  const Case cases[] = {
      {"nothing assembled: the layout as read", disk, false, {}, disk},
      {"a RAID member: its own table emptied and named", disk, true, {}, layout_of({}, {}, "membro de RAID")},
      {"a RAID member's volumes are its only partitions", disk, true, {part(5, 2000, 50, FsKind::Ext)},
       layout_of({part(5, 2000, 50, FsKind::Ext)}, {}, "membro de RAID")},
      {"volumes added in order after the table's", disk, false,
       {part(7, 2000, 50, FsKind::Ntfs), part(8, 1500, 10)},
       layout_of({part(0, 100, 200), part(1, 300, 100), part(7, 2000, 50, FsKind::Ntfs), part(8, 1500, 10)},
                 {{400, 600}})},
      {"a volume at a listed start is left out", disk, false, {part(9, 300, 999, FsKind::Ntfs)}, disk},
      {"an assembled volume's space is no gap; what is left of a gap over 1 MiB stays one",
       layout_of({part(0, 100, 200)}, {{4 * kMiBytes, 40 * kMiBytes}}), false,
       {part(3, 6 * kMiBytes, 10 * kMiBytes), part(4, 16 * kMiBytes, 27 * kMiBytes + 1)},
       layout_of({part(0, 100, 200), part(3, 6 * kMiBytes, 10 * kMiBytes),
                  part(4, 16 * kMiBytes, 27 * kMiBytes + 1)},
                 {{4 * kMiBytes, 2 * kMiBytes}})},
      {"the list as it grows: the second at the same start is left out", layout_of({}, {}), false,
       {part(1, 2000, 50), part(2, 2000, 70)}, layout_of({part(1, 2000, 50)}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskLayout l = c.layout;
    place_assembled_parts(l, c.raid_member, c.parts);
    EXPECT_EQ(test::compact(l), test::compact(c.want));
  }
}

// The same volumes in inspect's words and order, and in a new scan's.
TEST(AssemblyWarnings, EachWordingInItsOrder) {
  Assembled a;
  a.messages = {"md0 montado.", "vg0/dados montado."};
  // The last value, the length, appears in neither wording; the position before it does.
  a.opened = {{"luks", "LUKS2 (aes-xts-plain64)", 1048576, 4 << 20}};
  a.locked = {{"luks", "senha incorreta", 2097152}, {"bitlocker", "nenhuma senha informada", 3145728}};
  EXPECT_EQ(inspect_assembly_warnings(a),
            (std::vector<std::string>{"md0 montado.", "vg0/dados montado.",
                                      "Volume aberto em 1048576: LUKS2 (aes-xts-plain64).",
                                      "Volume cifrado em 2097152 continua fechado: senha incorreta.",
                                      "Volume cifrado em 3145728 continua fechado: nenhuma senha informada."}));
  // Here the opened and locked volumes come before the assembly's messages; inspect puts the
  // messages first.
  EXPECT_EQ(scan_assembly_warnings(a),
            (std::vector<std::string>{"Volume cifrado aberto na posição 1048576: LUKS2 (aes-xts-plain64).",
                                      "Volume cifrado na posição 2097152 não foi aberto: senha incorreta.",
                                      "Volume cifrado na posição 3145728 não foi aberto: nenhuma senha informada.",
                                      "md0 montado.", "vg0/dados montado."}));
  EXPECT_TRUE(inspect_assembly_warnings(Assembled{}).empty());
  EXPECT_TRUE(scan_assembly_warnings(Assembled{}).empty());
}

}  // namespace
}  // namespace zelto
