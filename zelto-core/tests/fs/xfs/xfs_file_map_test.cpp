// How a deleted XFS file's extent records map its bytes: which records are
// believed, and the runs they make with holes and unwritten extents, on a
// volume geometry given by hand (4 KiB blocks, 4 AGs of 2^16 blocks, the
// partition 1 MiB into the source).

#include <gtest/gtest.h>

#include "fs/xfs/file_map.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMapBs = 4096;
// 1 MiB, so an offset that leaves out the partition's start misses every expected address.
constexpr uint64_t kMapPart = 1 << 20;

// The fields have to agree with each other: ag_blocks is 2^agblklog, data_blocks is ag_count times
// ag_blocks (262144), and inopblog 3 stands for the 8 inodes of 512 bytes in a 4096-byte block.
XfsVolume map_volume() {
  XfsVolume v;
  v.part_start = kMapPart;
  v.block_size = kMapBs;
  v.ag_blocks = 1 << 16;
  v.agblklog = 16;
  v.ag_count = 4;
  v.data_blocks = 4 << 16;
  v.inode_size = 512;
  v.inopblog = 3;
  return v;
}

// The shift must equal agblklog in map_volume(). AG 1, block 7 gives 65536 + 7 = 65543.
uint64_t map_fsb(uint64_t ag, uint64_t agbno) { return (ag << 16) | agbno; }
// The byte in the source where a block lies, worked out apart from the code under test: AG 0,
// block 100 is 1048576 + 100 * 4096 = 1458176.
uint64_t map_at(uint64_t ag, uint64_t agbno) { return kMapPart + (ag * (1 << 16) + agbno) * kMapBs; }

TEST(XfsFileMap, WhichRecordsAreBelieved) {
  const XfsVolume v = map_volume();
  // Counted in blocks: a one-block record at huge - 1 ends at the limit, and one at huge passes
  // it.
  const uint64_t huge = limits::kMaxXfsFileBytes / kMapBs;
  struct Case {
    std::string what;
    std::vector<XfsExtent> recs;
    // When false, a list whose first record starts past file block 0 keeps nothing; when true, the
    // same list is kept.
    bool leading_hole;
    size_t kept;
  };
  // Records are {file block, volume block, count, unwritten}. The overlap case has blocks 0 to 3
  // mapped when the next record starts at 3. Block 65535 is the last of an AG, so a count of 2
  // from there would cross into the next one.
  const std::vector<Case> cases = {
      {"contiguous", {{0, map_fsb(0, 100), 4}, {4, map_fsb(1, 7), 2}}, false, 2},
      {"holes between records",
       {{0, map_fsb(0, 100), 4}, {2000, map_fsb(0, 300), 2}, {90000, map_fsb(2, 5), 1}},
       false,
       3},
      {"a leading hole from an inode", {{8, map_fsb(0, 100), 4}}, false, 0},
      {"a leading hole from a logged copy", {{8, map_fsb(0, 100), 4}}, true, 1},
      {"overlapping offsets end the list", {{0, map_fsb(0, 100), 4}, {3, map_fsb(0, 300), 2}}, false, 1},
      {"an unwritten record is one like any", {{0, map_fsb(0, 100), 1}, {1, map_fsb(0, 101), 511, true}}, false, 2},
      {"past the last AG", {{0, map_fsb(4, 0), 1}}, false, 0},
      {"running out of its AG", {{0, map_fsb(1, (1 << 16) - 1), 2}}, false, 0},
      {"count 0", {{0, map_fsb(0, 100), 0}}, false, 0},
      {"a file up to the largest believed", {{0, map_fsb(0, 1), 1}, {huge - 1, map_fsb(0, 9), 1}}, false, 2},
      {"a file past it", {{0, map_fsb(0, 1), 1}, {huge, map_fsb(0, 9), 1}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = xfs_plausible_records(v, c.recs, c.leading_hole);
    ASSERT_EQ(got.size(), c.kept);
    // What is kept is a prefix of the input, unchanged and in order. The size check above has to
    // come first, as it keeps this comparison within recs.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.recs.begin()));
  }
  // More blocks than the volume has: the record that passes them ends it.
  XfsVolume small = v;
  // The first record's 4 blocks fit in 5; the second's 2 would make 6.
  small.data_blocks = 5;
  EXPECT_EQ(
      xfs_plausible_records(small, std::vector<XfsExtent>{{0, map_fsb(0, 1), 4}, {9, map_fsb(0, 20), 2}}, false).size(),
      1u);
}

TEST(XfsFileMap, RunsHolesAndUnwrittenExtents) {
  const XfsVolume v = map_volume();
  struct Case {
    std::string what;
    std::vector<XfsExtent> recs;
    std::vector<Extent> runs;
    // before_hole runs to the first gap in file offsets and counts unwritten extents; head_span
    // covers only written bytes that follow each other on the disk from the file's start. With one
    // block written and 511 preallocated they are 512 blocks and 1.
    uint64_t before_hole, head_span;
  };
  // In the expected runs a hole has offset 0, while an unwritten extent keeps its disk address;
  // both are marked sparse. In the sparse file the first record ends at block 16 and the next
  // starts at 2064, so the hole is 2048 blocks.
  const std::vector<Case> cases = {
      {"side by side on the disk",
       {{0, map_fsb(0, 100), 2}, {2, map_fsb(0, 102), 3}},
       {{map_at(0, 100), 2 * kMapBs, false}, {map_at(0, 102), 3 * kMapBs, false}},
       5 * kMapBs,
       5 * kMapBs},
      {"fragments apart: the probe reads the first only",
       {{0, map_fsb(0, 100), 2}, {2, map_fsb(3, 9), 3}},
       {{map_at(0, 100), 2 * kMapBs, false}, {map_at(3, 9), 3 * kMapBs, false}},
       5 * kMapBs,
       2 * kMapBs},
      // The layout: 64 KiB, an 8 MiB hole, 64 KiB, a 90 MiB hole, 64 KiB.
      {"a sparse file",
       {{0, map_fsb(0, 536), 16}, {2064, map_fsb(0, 552), 16}, {25120, map_fsb(0, 568), 16}},
       {{map_at(0, 536), 16 * kMapBs, false},
        {0, 2048 * kMapBs, true},
        {map_at(0, 552), 16 * kMapBs, false},
        {0, 23040 * kMapBs, true},
        {map_at(0, 568), 16 * kMapBs, false}},
       16 * kMapBs,
       16 * kMapBs},
      {"preallocated, one block written",
       {{0, map_fsb(0, 24), 1}, {1, map_fsb(0, 25), 511, true}},
       {{map_at(0, 24), kMapBs, false}, {map_at(0, 25), 511 * kMapBs, true}},
       512 * kMapBs,
       kMapBs},
      {"an unwritten first block: nothing for the probe",
       {{0, map_fsb(0, 24), 1, true}, {1, map_fsb(0, 25), 3}},
       {{map_at(0, 24), kMapBs, true}, {map_at(0, 25), 3 * kMapBs, false}},
       4 * kMapBs,
       0},
      {"a leading hole", {{4, map_fsb(0, 24), 2}}, {{0, 4 * kMapBs, true}, {map_at(0, 24), 2 * kMapBs, false}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const XfsFileMap m = xfs_file_map(v, c.recs);
    EXPECT_EQ(m.runs, c.runs);
    uint64_t total = 0;
    for (const Extent& e : m.runs) total += e.len;
    // Holes are runs too, so the lengths add up to the file's mapped end with nothing left out.
    EXPECT_EQ(m.end, total);
    EXPECT_EQ(m.before_hole, c.before_hole);
    EXPECT_EQ(m.head_span, c.head_span);
    ASSERT_NE(m.first_data(), nullptr);
    EXPECT_FALSE(m.first_data()->sparse);
  }
  // With unwritten records alone there is no data run to point to, so callers must check for null.
  EXPECT_EQ(xfs_file_map(v, std::vector<XfsExtent>{{0, map_fsb(0, 24), 8, true}}).first_data(), nullptr);
}

TEST(XfsFileMap, RunsCutOrExtendedToTheSize) {
  const XfsVolume v = map_volume();
  // Blocks 0 and 1 are stored, 2 to 9 are a hole, 10 and 11 are stored: 12 blocks mapped.
  const XfsFileMap m = xfs_file_map(v, std::vector<XfsExtent>{{0, map_fsb(0, 100), 2}, {10, map_fsb(0, 300), 2}});
  // Cut inside the hole: the last stored run goes.
  EXPECT_EQ(xfs_runs_for_size(m, 5 * kMapBs + 7),
            (std::vector<Extent>{{map_at(0, 100), 2 * kMapBs, false}, {0, 3 * kMapBs + 7, true}}));
  // Cut inside the last run.
  EXPECT_EQ(xfs_runs_for_size(m, 11 * kMapBs + 1).back(), (Extent{map_at(0, 300), kMapBs + 1, false}));
  // A file extended past its last record ends in a hole.
  const auto longer = xfs_runs_for_size(m, 20 * kMapBs);
  // 20 blocks asked for less the 12 mapped leaves 8.
  EXPECT_EQ(longer.back(), (Extent{0, 8 * kMapBs, true}));
  uint64_t total = 0;
  for (const Extent& e : longer) total += e.len;
  EXPECT_EQ(total, 20 * kMapBs);
}

}  // namespace
}  // namespace zelto
