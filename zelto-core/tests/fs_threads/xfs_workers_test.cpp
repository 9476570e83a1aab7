// The XFS reader's freed-inode pass spread over several threads lists
// exactly what one thread lists, in the same order, on a volume with
// thousands of freed inodes in many inode chunks (made by the benchmark's own
// script, smaller), also when the scan stops part-way and when sectors fail.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "fs/xfs/reader.hpp"
#include "support/build_paths.hpp"
#include "support/faulty_source.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"
#include "types/found.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

fs::path many_freed_image() {
  return test::cached_fixture(
      "xfs-many-freed.img", {"zelto-core/tests/fs_threads/xfs_workers_test.cpp", "bench/make_xfs_folders.sh"},
      [](const fs::path&, const fs::path& img) {
        // 10 folders of 700 files, three in four removed: about 5,000 freed
        // inodes over more than 100 inode chunks.
        test::run(std::string(test::kSmallXfs) + shell_quote((test::source_dir() / "bench/make_xfs_folders.sh").string()) +
                  " " + shell_quote(img.string()) + " 96M 700 2>&1");
      });
}

struct Listing {
  std::string found;  // every record, in emitted order
  std::string free;
  std::vector<Found> files;
};

Listing list(const SourcePtr& src, unsigned workers, std::function<bool()> stop = {}) {
  std::atomic<uint64_t> ids{1};
  std::vector<Found> found;
  FsCtx ctx{src, ids, std::move(stop), {}, [&](Found f) { found.push_back(std::move(f)); }};
  const FsReport r = scan_xfs(ctx, 0, workers);
  Listing out;
  encode_compact(found, out.found);
  out.files = std::move(found);
  if (r.free)
    for (const Extent& e : *r.free) out.free += std::to_string(e.offset) + "+" + std::to_string(e.len) + " ";
  return out;
}

class XfsWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    test::require_tool("mkfs.xfs");
    test::require_tool("losetup");
    img_ = many_freed_image();
  }
  fs::path img_;
};

TEST_F(XfsWorkers, SameListingAsOneThread) {
  const SourcePtr src = open_file_source(img_.string());
  const Listing one = list(src, 1);
  // Enough files that the pass is cut into many batches for the workers.
  ASSERT_GT(one.files.size(), 4000u);
  EXPECT_NE(one.found.find("\"/pasta09\""), std::string::npos);
  for (unsigned workers : {2u, 3u, kXfsMaxWorkers}) {
    SCOPED_TRACE(workers);
    const Listing many = list(src, workers);
    EXPECT_EQ(many.files.size(), one.files.size());
    EXPECT_TRUE(many.found == one.found);
    EXPECT_EQ(many.free, one.free);
  }
}

// A stop asked at any point of the pass leaves the same files emitted (a
// prefix of the whole listing) however many threads decode ahead.
TEST_F(XfsWorkers, StopLeavesTheSamePrefix) {
  const SourcePtr src = open_file_source(img_.string());
  uint64_t polls = 0;
  const Listing whole = list(src, 1, [&] { return ++polls, false; });
  for (const uint64_t before_end : {1ull, 2ull, 40ull, 100ull}) {
    ASSERT_LT(before_end, polls);
    SCOPED_TRACE(before_end);
    std::vector<std::string> seen;
    for (unsigned workers : {1u, kXfsMaxWorkers}) {
      uint64_t n = 0;
      const Listing part = list(src, workers, [&] { return ++n > polls - before_end; });
      EXPECT_LT(part.files.size(), whole.files.size());
      // The last chunks' polls: the pass had emitted most files already.
      if (before_end <= 2) EXPECT_GT(part.files.size(), whole.files.size() / 2);
      EXPECT_EQ(part.found.substr(0, part.found.size() - 1), whole.found.substr(0, part.found.size() - 1));
      seen.push_back(part.found);
    }
    EXPECT_TRUE(seen[0] == seen[1]);
  }
}

// Unreadable sectors over inode chunks and file heads cost the same files
// with one thread or several.
TEST_F(XfsWorkers, FailingSectorsSameListing) {
  const auto file = open_file_source(img_.string());
  auto faulty = std::make_shared<test::FaultySource>(read_range(*file, 0, file->size()));
  // The heads of some files, and one stretch of inode chunks.
  const Listing sound = list(open_file_source(img_.string()), 1);
  for (size_t i = 0; i < sound.files.size(); i += 97) {
    const auto& runs = std::get<DataLoc::Extents>(sound.files[i].data.v).extents;
    faulty->fail_range(runs.front().offset, 512);
  }
  // A live file's inode: its chunk holds freed inodes around it.
  const std::string stack = test::xfs_db(img_, "-c 'path /pasta05/file000003.txt' -c 'stack'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stack, m, std::regex(R"(\tinode (\d+),)"))) << stack;
  faulty->fail_range(test::xfs_db_byte(img_, "ino " + m[1].str()) - 4096, 8192);
  const Listing one = list(faulty, 1);
  EXPECT_GT(one.files.size(), 0u);
  const Listing many = list(faulty, kXfsMaxWorkers);
  EXPECT_EQ(many.files.size(), one.files.size());
  EXPECT_TRUE(many.found == one.found);
  EXPECT_NE(one.found, sound.found);
}

}  // namespace
}  // namespace zelto
