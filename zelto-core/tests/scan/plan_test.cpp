/*
 * Checks where carving goes on a source: which ranges are planned from a disk layout, which kinds
 * of file system count as having a reader, and where carving goes on when it meets a hole. The
 * planning table turns a row into a DiskLayout and ScanOptions, runs plan_carving_ranges and
 * compares the result through spans_of. The hole table puts its questions to one sparse source and
 * to a second one that cannot report its holes. Rows share no changing state, and SCOPED_TRACE
 * names the row that failed.
 */
#include "scan/plan.hpp"
#include "support/counting_source.hpp"
#include "support/tools.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using test::MiB;

// Takes the numbers as they are, with no check against the source's size, so rows can pass
// partitions that lie past the end or lengths up to UINT64_MAX.
PartInfo part(uint64_t start, uint64_t len, FsKind fs, std::optional<std::string> encrypted = std::nullopt) {
  PartInfo p;
  p.start = start;
  p.len = len;
  p.fs = fs;
  p.encrypted = std::move(encrypted);
  return p;
}

using PlanRanges = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end)

// Reduces a plan to start and end pairs. The check on next is made here because a new plan must
// not have progress in it, and the pairs would no longer show it.
PlanRanges spans_of(const std::vector<RangeState>& ranges) {
  PlanRanges out;
  for (const RangeState& r : ranges) {
    EXPECT_EQ(r.next, r.start);
    out.emplace_back(r.start, r.end);
  }
  return out;
}

TEST(CarvingPlan, Table) {
  struct Case {
    std::string name;
    uint64_t size;
    std::vector<PartInfo> parts;
    std::vector<Gap> gaps;
    // Filled in the order used extents, free extents, and a third list, which holds the
    // partition's start and length in the rows that give a free list.
    VolumeAreas areas;
    // These pairs are start and end, while parts, gaps and areas are start and length: the gap
    // {101 MiB, 99 MiB} ends at 200 MiB and is joined to the hole from 60 MiB, giving {60 MiB, 200
    // MiB}.
    PlanRanges want;
    ScanMode mode = ScanMode::Deep;
    bool include_allocated = false;
    // Holds partition start offsets: the row that uses it passes 1 MiB, where its partition
    // begins.
    std::vector<uint64_t> covered = {};
  };
  // Two rows hang on exact arithmetic. With used data from 4095, the hole 0 to 4095 is one byte
  // too short and is dropped, while the next one is exactly 4096 long and stays. With lengths of
  // UINT64_MAX, a plain start plus length would wrap below the start; the plan must still end at 2
  // MiB, where the used area begins.
  const Case cases[] = {
      {"no partitions and no gaps: the whole source", 200 * MiB, {}, {}, {}, {{0, 200 * MiB}}},
      {"quick scans carve nothing", 200 * MiB, {part(MiB, MiB, FsKind::Ntfs)}, {{5 * MiB, MiB}}, {}, {},
       ScanMode::Quick},
      {"a covered partition is not carved", 100 * MiB, {part(MiB, 10 * MiB, FsKind::Unknown)}, {}, {}, {}, ScanMode::Deep,
       false, {MiB}},
      {"an encrypted partition is not carved", 100 * MiB, {part(MiB, 10 * MiB, FsKind::Luks, "LUKS2")}, {}, {}, {}},
      {"a reader with no used areas and no free list: the whole partition", 100 * MiB,
       {part(MiB, 10 * MiB, FsKind::Ntfs)}, {}, {}, {{MiB, 11 * MiB}}},
      {"a free list decides, whatever the used list holds", 100 * MiB, {part(MiB, 10 * MiB, FsKind::Ext)}, {},
       VolumeAreas{{{MiB, 10 * MiB, false}}, {{2 * MiB, MiB, false}, {20 * MiB, MiB, false}}, {{MiB, 10 * MiB}}},
       {{2 * MiB, 3 * MiB}}},
      {"a free list is cut to its partition", 100 * MiB, {part(MiB, 10 * MiB, FsKind::Ext)}, {},
       VolumeAreas{{}, {{0, 2 * MiB, false}, {10 * MiB, 5 * MiB, false}}, {{MiB, 10 * MiB}}},
       {{MiB, 2 * MiB}, {10 * MiB, 11 * MiB}}},
      {"a kind without a reader is carved whole", 100 * MiB,
       {part(MiB, 4 * MiB, FsKind::Refs), part(10 * MiB, 4 * MiB, FsKind::Unknown)}, {},
       VolumeAreas{{{MiB, 100 * MiB, false}}, {}, {}}, {{MiB, 5 * MiB}, {10 * MiB, 14 * MiB}}},
      {"a partition past the end is carved up to the end", 100 * MiB, {part(90 * MiB, 50 * MiB, FsKind::Unknown)}, {},
       {}, {{90 * MiB, 100 * MiB}}},
      {"a partition starting past the end is not carved", 100 * MiB, {part(120 * MiB, 50 * MiB, FsKind::Unknown)},
       {}, {}, {}},
      {"NTFS holes and a gap that touches the last hole", 200 * MiB, {part(MiB, 100 * MiB, FsKind::Ntfs)},
       {{101 * MiB, 99 * MiB}}, VolumeAreas{{{MiB, MiB, false}, {50 * MiB, 10 * MiB, false}}, {}, {}},
       {{2 * MiB, 50 * MiB}, {60 * MiB, 200 * MiB}}},
      {"used areas of other volumes count for holes too", 100 * MiB, {part(0, 10 * MiB, FsKind::Fat32)}, {},
       VolumeAreas{{{5 * MiB, MiB, false}, {50 * MiB, MiB, false}}, {}, {}}, {{0, 5 * MiB}, {6 * MiB, 10 * MiB}}},
      {"4095 bytes are dropped, 4096 kept", 100 * MiB, {part(0, 10 * MiB, FsKind::Ntfs)}, {},
       VolumeAreas{{{4095, MiB, false}, {MiB + 4095 + 4096, 20 * MiB, false}}, {}, {}},
       {{MiB + 4095, MiB + 4095 + 4096}}},
      {"touching extents become one range", 100 * MiB, {part(0, 10 * MiB, FsKind::Unknown)}, {{10 * MiB, 5 * MiB}},
       {}, {{0, 15 * MiB}}},
      {"allocated files included: the whole partition", 100 * MiB, {part(MiB, 10 * MiB, FsKind::Ntfs)}, {},
       VolumeAreas{{{MiB, 10 * MiB, false}}, {{2 * MiB, MiB, false}}, {{MiB, 10 * MiB}}}, {{MiB, 11 * MiB}},
       ScanMode::Deep, true},
      {"a hostile length neither wraps nor reaches past the source", 100 * MiB,
       {part(MiB, UINT64_MAX, FsKind::Ntfs)}, {}, VolumeAreas{{{2 * MiB, UINT64_MAX, false}}, {}, {}},
       {{MiB, 2 * MiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskLayout layout;
    layout.size = c.size;
    layout.partitions = c.parts;
    layout.gaps = c.gaps;
    ScanOptions options;
    options.mode = c.mode;
    options.include_allocated = c.include_allocated;
    options.covered = c.covered;
    // The comparison is exact, so a plan with the right bytes in another order, or with touching
    // ranges left apart, fails too.
    EXPECT_EQ(spans_of(plan_carving_ranges(c.size, layout, options, c.areas)), c.want);
  }
}

// The boundary follows the numeric values of FsKind: 0 to 9 have a reader, 10 to 16 have none.
// Inserting or reordering kinds moves it, and this test must then change with them.
TEST(CarvingPlan, ReaderKinds) {
  for (unsigned code = 0; code < 17; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(has_fs_reader_kind(static_cast<FsKind>(code)), code <= 9);
  }
}

// Where carving goes on at a window's start: past a hole of at least a
// window, a look-ahead (4 KiB) before the data after it, on the sector grid;
// at the range's end when the hole reaches past it or to the source's end;
// where it is when data is there, near, or the source cannot tell.
TEST(CarvingPlan, HolesCarvingPassesOver) {
  const Bytes data(4096, 0x55);
  test::HoleySource src(100 * MiB);
  // The third piece starts 100 bytes off the sector grid on purpose: 4096 before it is 30 MiB -
  // 3996, which rounds down to 30 MiB - 4096.
  src.put(0, data).put(10 * MiB, data).put(30 * MiB + 100, data).put(99 * MiB, data);
  const test::HoleySource blind(100 * MiB, false);
  const struct {
    const char* name;
    const ByteSource& source;
    // The window is 8 MiB: from 2 MiB the data at 10 MiB is exactly that far, so nothing is
    // skipped, and from 4096 bytes earlier the jump is made. When both limits apply the lower one
    // wins, as with 99 MiB - 4096 against a range end of 99 MiB - 1024.
    uint64_t at, end, want;
  } cases[] = {
      {"data at once", src, 0, 100 * MiB, 0},
      {"data within a window", src, 4 * MiB, 100 * MiB, 4 * MiB},
      {"data just past a window and its look-ahead", src, 2 * MiB - 4096, 100 * MiB, 10 * MiB - 4096},
      {"data a window away less its look-ahead: read", src, 2 * MiB, 100 * MiB, 2 * MiB},
      {"data off the sector grid", src, 12 * MiB, 100 * MiB, 30 * MiB - 4096},
      {"a hole to the range's end", src, 31 * MiB, 60 * MiB, 60 * MiB},
      {"a hole to the source's end", src, 99 * MiB + 4096, 100 * MiB, 100 * MiB},
      {"data just past the range's end is looked ahead to", src, 70 * MiB, 99 * MiB - 1024, 99 * MiB - 4096},
      {"at the end", src, 100 * MiB, 100 * MiB, 100 * MiB},
      {"a source that cannot tell", blind, 12 * MiB, 100 * MiB, 12 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carving_resumes_at(c.source, c.at, c.end), c.want);
  }
}

}  // namespace
}  // namespace zelto
