// The XFS log reader against logs the kernel wrote: the inodes it finds
// logged with an extent list are those xfs_logprint shows logged with their
// data fork's extents; the log is read once; cut, failing and damaged logs
// give no crash and no copy longer than an inode's extent area; of an
// inode's copies, the living file's is kept (on records this test plants,
// which xfs_logprint reads as planted).

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "fs/xfs/log.hpp"
#include "fs/xfs/volume.hpp"
#include "limits.hpp"
#include "support/counting_source.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"
#include "support/xfs_log_records.hpp"
#include "support/xfs_planted.hpp"

namespace zelto {
namespace {

class XfsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::loop_mount_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    test::require_tool("mkfs.xfs");
    test::require_tool("xfs_logprint");
  }
  // The bytes of a volume's log.
  static Bytes log_of(const std::filesystem::path& img) {
    const auto v = xfs_read_volume(open_file_source(img.string()), 0);
    EXPECT_TRUE(v.has_value());
    if (!v) return {};
    return read_range(*v->source, *v->fsblock_offset(v->log_start), uint64_t{v->log_blocks} * v->block_size);
  }
};

// Every inode xfs_logprint shows logged with its extents (the data fork's
// extent flag 0x4 and a non-empty fork), and no other.
TEST_F(XfsLog, InodesLoggedWithExtentsMatchXfsLogprint) {
  // (xfs_logprint reads a log from its start only while it has not wrapped.)
  {
    const std::filesystem::path img = test::xfs_before_writeback_volume().image;
    std::set<uint64_t> want;
    std::istringstream out(test::run("xfs_logprint -t -i -s 0 " + test::shell_quoted(img) + " 2>&1"));
    const std::regex line(R"(INODE: #regs:\d+\s+ino:(0x[0-9a-f]+)\s+flags:(0x[0-9a-f]+)\s+dsize:(\d+))");
    std::smatch m;
    for (std::string l; std::getline(out, l);) {
      if (std::regex_search(l, m, line) && (std::stoull(m[2], nullptr, 16) & 0x4) && std::stoull(m[3]) >= 16)
        want.insert(std::stoull(m[1], nullptr, 16));
    }
    const Bytes log = log_of(img);
    const MemorySource src(log);
    const XfsLogScan scan = xfs_log_scan(src, 0, log.size(), {});
    std::set<uint64_t> got;
    for (const auto& [ino, copy] : scan.copies) got.insert(ino);
    EXPECT_GT(want.size(), 15u);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(scan.cut);
  }
}

// The pass reads each block of the log once, a few words to find its head,
// and at most once the start again for a record that runs over the end.
TEST_F(XfsLog, TheLogIsReadOnce) {
  for (const auto& img : {test::xfs_before_writeback_volume().image, test::xfs_wrapped_log_volume().image}) {
    const Bytes log = log_of(img);
    const test::CountingSource src(log);
    xfs_log_scan(src, 0, log.size(), {});
    EXPECT_LE(src.bytes_read(), log.size() + 4096 + 2 * limits::kMaxXfsLogRecordBytes) << img;
  }
}

// Cut short, failing, or with bytes of its records damaged: no crash, no hang,
// and no copy lists more extents than an inode's largest extent area holds.
TEST_F(XfsLog, CutFailingAndDamagedLogs) {
  const Bytes log = log_of(test::xfs_before_writeback_volume().image);
  const auto check = [](const XfsLogScan& scan) {
    for (const auto& [ino, copy] : scan.copies) EXPECT_LE(copy.extents.size(), limits::kMaxXfsLogRegionBytes / 16);
  };
  for (uint64_t cut : {uint64_t{0}, uint64_t{511}, uint64_t{512}, uint64_t{33000}, log.size() / 2, log.size() - 1}) {
    const MemorySource src(Bytes(log.begin(), log.begin() + static_cast<ptrdiff_t>(cut)));
    check(xfs_log_scan(src, 0, log.size(), {}));
  }
  {
    test::FaultySource bad_sectors(log);
    bad_sectors.fail_range(40000, 4096);
    check(xfs_log_scan(bad_sectors, 0, log.size(), {}));
    test::FaultySource short_reads(log);
    short_reads.cap_per_read(700);
    const XfsLogScan whole = xfs_log_scan(short_reads, 0, log.size(), {});
    EXPECT_FALSE(whole.copies.empty());
  }
  // Damage where the records lie, the log's first 64 KiB, read as a log of
  // 128 KiB.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    Bytes bad(log.begin(), log.begin() + (128 << 10));
    for (int k = 0; k < 64; ++k) bad[rng() % 65536] = static_cast<uint8_t>(rng());
    const MemorySource src(std::move(bad));
    check(xfs_log_scan(src, 0, 128 << 10, {}));
  }
  // A stop request ends the pass at once.
  const MemorySource src(log);
  EXPECT_TRUE(xfs_log_scan(src, 0, log.size(), [] { return true; }).copies.empty());
}

// Of an inode's copies with extents the newest of the living file is kept
// (a type and a size): deleting a file first sets its size to 0, then takes
// its extents away from the end, and copies logged on the way list only
// part of them.
TEST_F(XfsLog, TheLivingFilesCopyIsKept) {
  const std::vector<XfsExtent> two = {{0, 100, 2}, {2, 200, 3}}, one = {{0, 100, 2}};
  const std::vector<test::XfsPlantedCopy> planted = {
      {1001, 0x81A4, 1, 5000, 0, two}, {1001, 0x81A4, 0, 0, 0, one},     // living, then being deleted
      {1002, 0x81A4, 0, 0, 0, one},    {1002, 0x81A4, 1, 6000, 0, two},  // the living copy is the newer
      {1003, 0x81A4, 1, 100, 0, one},  {1003, 0x81A4, 1, 200, 0, two},   // both living: the newer
      {1004, 0x81A4, 1, 0, 0, one},    {1004, 0, 0, 0, 0, {}},           // only a copy of no size, then freed
  };
  const Bytes records = test::xfs_log_records(planted);
  // xfs_logprint reads the records as planted.
  const test::TempDir tmp;
  const std::filesystem::path img = tmp / "volume.img";
  {
    Bytes volume = test::read_file(test::xfs_v5_image());
    const uint64_t at = test::xfs_geometry(test::xfs_v5_image()).log_at;
    std::copy(records.begin(), records.end(), volume.begin() + static_cast<ptrdiff_t>(at));
    test::write_file(img, volume);
  }
  std::istringstream out(test::run("xfs_logprint -t -i -s 0 " + test::shell_quoted(img) + " 2>&1"));
  const std::regex item(R"(INODE: #regs:\d+\s+ino:(0x[0-9a-f]+))"),
      core(R"(size:(0x[0-9a-f]+)\s+nblks:\S+\s+exsize:\S+\s+nextents:(\d+))");
  std::vector<std::array<uint64_t, 3>> printed;  // ino, size, extents
  std::smatch m;
  for (std::string l; std::getline(out, l);) {
    if (std::regex_search(l, m, item)) printed.push_back({std::stoull(m[1], nullptr, 16), 0, 0});
    else if (!printed.empty() && std::regex_search(l, m, core))
      printed.back() = {printed.back()[0], std::stoull(m[1], nullptr, 16), std::stoull(m[2])};
  }
  ASSERT_EQ(printed.size(), planted.size());
  for (size_t k = 0; k < planted.size(); ++k) {
    EXPECT_EQ(printed[k], (std::array<uint64_t, 3>{planted[k].ino, planted[k].size, planted[k].extents.size()})) << k;
  }
  const MemorySource src(records);
  const XfsLogScan scan = xfs_log_scan(src, 0, records.size(), {});
  ASSERT_EQ(scan.copies.size(), 4u);
  EXPECT_EQ(scan.copies.at(1001).size, 5000u);
  EXPECT_EQ(scan.copies.at(1001).extents, two);
  EXPECT_EQ(scan.copies.at(1002).size, 6000u);
  EXPECT_EQ(scan.copies.at(1003).size, 200u);
  EXPECT_EQ(scan.copies.at(1004).extents, one);
  EXPECT_FALSE(scan.copies.at(1004).lived());
}

}  // namespace
}  // namespace zelto
