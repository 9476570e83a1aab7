// The XFS log reader against logs the kernel wrote: the inodes it finds
// logged with an extent list are those xfs_logprint shows logged with their
// data fork's extents; the log is read once; cut, failing and damaged logs
// give no crash and no copy longer than an inode's extent area.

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

namespace zelto {
namespace {

class XfsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::xfs_mount_unavailable();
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

}  // namespace
}  // namespace zelto
