// Deleted files as the running kernel leaves them on XFS volumes it made,
// filled and emptied through a loop mount: names in merged free regions of a
// directory block, folders removed whole (their directory inodes and inode
// chunks freed), and files deleted before their inodes were ever written
// back, whose extents only the log still holds. The oracle is what was
// written: every file's bytes (by SHA-256) and the names it was created with;
// the inode B+trees as xfs_db prints them tell which chunks were freed.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fs/xfs/reader.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

bool is_dir_block(const Bytes& b) {
  static const std::set<std::string> magics = {"XD2B", "XD2D", "XDB3", "XDD3"};
  return b.size() >= 4 && magics.contains(std::string(b.begin(), b.begin() + 4));
}

class XfsDeleted : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::xfs_mount_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    test::require_tool("mkfs.xfs");
    test::require_tool("xfs_db");
    test::require_tool("fsfreeze");
  }

  // The found files by the SHA-256 of their bytes.
  static std::map<std::string, const Found*> by_hash(const test::XfsScan& s) {
    std::map<std::string, const Found*> m;
    for (const Found& f : s.found) m.emplace(test::sha256_hex(test::xfs_found_bytes(*s.source, f)), &f);
    return m;
  }
};

// Two entries of /blocos deleted back to front lie in one free region, the
// second behind a free tag of its own: both keep their names.
TEST_F(XfsDeleted, EntriesInOneMergedFreeRegionKeepTheirNames) {
  const test::XfsKernelVolume v = test::xfs_written_back_volume();
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  int checked = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (g.dir != "/blocos") continue;
    ++checked;
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.name;
    EXPECT_EQ(it->second->name, g.name);
    EXPECT_EQ(it->second->dir, g.dir);
  }
  EXPECT_EQ(checked, 4);
}

// A removed folder's directory inodes are never listed as files; the names
// their blocks (or their short-form areas) still hold name the files that
// were in them, in their folders.
TEST_F(XfsDeleted, FreedDirectoriesNameTheirFilesAndAreNoFiles) {
  const test::XfsKernelVolume v = test::xfs_written_back_volume();
  const test::XfsScan s = test::scan_xfs_file(v.image);
  for (const Found& f : s.found)
    EXPECT_FALSE(is_dir_block(test::xfs_found_bytes(*s.source, f))) << f.name << " is a directory's block";
  const auto found = by_hash(s);
  int checked = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (g.dir == "/blocos") continue;
    ++checked;
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.dir << "/" << g.name;
    EXPECT_EQ(it->second->name, g.name);
    EXPECT_EQ(it->second->dir, g.dir);
  }
  EXPECT_EQ(checked, 130);
  EXPECT_TRUE(s.report.warnings.empty()) << s.report.warnings.front();
}

// The chunks whose inodes were all removed are gone from the inode B+trees
// (as xfs_db lists them); their inodes, found by their magic in free space,
// still give their files from their own extent lists.
TEST_F(XfsDeleted, FreedInodeChunksAreFoundInFreeSpace) {
  const test::XfsKernelVolume v = test::xfs_written_back_volume();
  const uint64_t ags = test::xfs_db_number(v.image, "-c 'sb 0'", "agcount");
  const uint64_t agino_bits =
      test::xfs_db_number(v.image, "-c 'sb 0'", "agblklog") + test::xfs_db_number(v.image, "-c 'sb 0'", "inopblog");
  std::set<uint64_t> listed;  // first inode of every chunk the trees list
  for (uint64_t ag = 0; ag < ags; ++ag) {
    for (const auto& r : test::xfs_db_recs(v.image, "-c 'agi " + std::to_string(ag) + "' -c 'addr root'"))
      listed.insert((ag << agino_bits) + r.at(0));
  }
  const auto in_listed_chunk = [&](uint64_t ino) {
    auto it = listed.upper_bound(ino);
    return it != listed.begin() && ino - *std::prev(it) < 64;
  };
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  int unlisted = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (in_listed_chunk(g.inode)) continue;
    ++unlisted;
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.name << " (inode " << g.inode << ")";
    EXPECT_EQ(it->second->note, kXfsFreeNote) << g.name;
    EXPECT_NE(it->second->confidence, Confidence::Low) << g.name;  // medium: .bin has no signature
  }
  EXPECT_GE(unlisted, 64) << "no inode chunk was freed whole";
}

// Deleted before writeback: the inodes at home hold no extents, the log's
// copies do. Every file comes back whole, with its size, marked as coming
// from the log; those deleted from a live folder keep their names.
TEST_F(XfsDeleted, FilesDeletedBeforeWritebackComeBackFromTheLog) {
  const test::XfsKernelVolume v = test::xfs_before_writeback_volume();
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  for (const test::XfsGoneFile& g : v.gone) {
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.dir << "/" << g.name;
    EXPECT_EQ(it->second->size, g.bytes.size());
    EXPECT_EQ(it->second->note, kXfsLogNote) << g.name;
    EXPECT_NE(it->second->confidence, Confidence::Low) << g.name;  // medium: .bin has no signature
    if (g.dir == "/viva") {
      EXPECT_EQ(it->second->name, g.name);
      EXPECT_EQ(it->second->dir, g.dir);
    }
  }
  EXPECT_EQ(s.found.size(), v.gone.size());
  EXPECT_TRUE(s.report.warnings.empty()) << s.report.warnings.front();
}

// A log that has wrapped onto itself (xfs_logprint shows records of a later
// cycle at its start) still gives the newest copies: its oldest records are
// read first, from where the cycle changes, and a record that runs over the
// log's end is joined with its part at the start.
TEST_F(XfsDeleted, AWrappedLogGivesTheNewestCopies) {
  test::require_tool("xfs_logprint");
  const test::XfsKernelVolume v = test::xfs_wrapped_log_volume();
  const std::string records = test::run("xfs_logprint -d " + test::shell_quoted(v.image) + " 2>&1");
  EXPECT_NE(records.find("HEADER Cycle 2"), std::string::npos) << "the log never wrapped";
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  for (const test::XfsGoneFile& g : v.gone) {
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.name;
    EXPECT_EQ(it->second->name, g.name);
    EXPECT_EQ(it->second->note, kXfsLogNote) << g.name;
  }
}

}  // namespace
}  // namespace zelto
