// The HFS+ reader against a volume written by xorriso (HFS+ inside an Apple
// partition map, found with mmls) and listed by sleuthkit's fls and icat.
// The test then deletes files the way a volume leaves them: each file
// record moves into its leaf node's free space, its blocks are cleared in
// the allocation file, and a journal appended to the image still holds the
// leaf as it was. The reader must bring back exactly those files, with the
// names, folders and bytes sleuthkit listed before, each once.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/hfs/reader.hpp"
#include "recover/read_found.hpp"
#include "support/carve_builders.hpp"
#include "support/hfs_images.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "types/found_files.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

const std::vector<std::string> kRecipe = {"zelto-core/tests/fs/hfs/hfs_tools_test.cpp"};

struct HfsToolsContent {
  std::string path;
  Bytes bytes;
};
std::vector<HfsToolsContent> contents() {
  return {
      {"big.bin", test::random_bytes(100000, 1)},
      {"docs/a.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
      {"fotos/praia.jpg", test::jpeg_file(30000)},
      {"fotos/2020/ação.bin", test::random_bytes(9000, 2)},
  };
}
// Every file but docs/a.txt is deleted. (The volume keeps names decomposed,
// so "ação.bin" is compared as the tools spell it, not as written here.)
constexpr const char* kKept = "a.txt";

fs::path iso() {
  return test::cached_fixture("hfsplus-xorriso.iso", kRecipe, [](const fs::path& dir, const fs::path& out) {
    for (const HfsToolsContent& c : contents()) {
      fs::create_directories((dir / "src" / c.path).parent_path());
      test::write_file(dir / "src" / c.path, c.bytes);
    }
    test::run("xorriso -as mkisofs -hfsplus -o " + shell_quote(out.string()) + " " +
              shell_quote((dir / "src").string()) + " 2>&1");
  });
}

class HfsXorriso : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xorriso", "mmls", "fls", "icat"}) test::require_tool(tool);
    iso_ = iso();
    std::smatch m;
    const std::string mmls = test::run("mmls " + shell_quote(iso_.string()));
    ASSERT_TRUE(std::regex_search(mmls, m, std::regex(R"(\s(\d+)\s+\d+\s+\d+\s+Apple_HFS)"))) << mmls;
    sector_ = std::stoull(m[1]);
  }
  fs::path iso_;
  uint64_t sector_ = 0;
};

struct HfsToolsScan {
  FsReport report;
  std::vector<Found> found;
};
HfsToolsScan hfs_tools_scan(const SourcePtr& src, uint64_t start) {
  HfsToolsScan s;
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_hfsplus(ctx, start);
  return s;
}

Bytes bytes_of(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

TEST_F(HfsXorriso, LiveVolumeListsNothingAndDeletedRecordsMatchSleuthkit) {
  const uint64_t vol = sector_ * 512;
  // Nothing is deleted yet.
  const HfsToolsScan live = hfs_tools_scan(open_file_source(iso_.string()), vol);
  EXPECT_TRUE(live.found.empty());
  EXPECT_TRUE(live.report.warnings.empty());

  // fls and icat before the deletion: path → bytes.
  const std::string o = " -f hfs -o " + std::to_string(sector_) + " " + shell_quote(iso_.string());
  std::istringstream in(test::run("fls -r -p" + o));
  const std::regex line(R"(^r/r (\d+):\t(.*)$)");
  std::map<std::string, Bytes> sleuthkit;
  test::TempDir tmp;
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (!std::regex_match(l, m, line) || std::stoull(m[1]) < 16 || m[2].str() == std::string("docs/") + kKept) continue;
    const fs::path out = tmp / ("icat-" + m[1].str());
    test::run("icat" + o + " " + m[1].str() + " > " + shell_quote(out.string()));
    sleuthkit["/" + m[2].str()] = test::read_file(out);
  }
  ASSERT_EQ(sleuthkit.size(), 3u);

  Bytes img = test::read_file(iso_);
  const test::HfsDeletion del = test::hfs_delete_files(img, vol, kKept);
  ASSERT_EQ(del.moved, 3u);
  ASSERT_TRUE(del.fitted);
  const auto& cleared = del.cleared;
  const auto src = std::make_shared<MemorySource>(img);
  const HfsToolsScan s = hfs_tools_scan(src, vol);
  std::map<std::string, Bytes> ours;
  for (const Found& f : s.found) {
    const std::string path = (*f.dir == "/" ? "" : *f.dir) + "/" + f.name;
    EXPECT_FALSE(ours.contains(path)) << "listed twice: " << path;  // the journal copy too
    ours[path] = bytes_of(*src, f);
    EXPECT_EQ(f.origin, Origin::Hfs);
    EXPECT_EQ(f.note, std::optional<std::string>(kHfsFreeNote)) << path;
  }
  EXPECT_EQ(ours, sleuthkit);

  // The free areas are the cleared runs and what was free before.
  const uint64_t bs = be32(ByteSpan(img).subspan(vol + 1024, 512), 40);
  std::vector<Extent> want = live.report.free.value_or(std::vector<Extent>{});
  for (const auto& [first, n] : cleared) want.push_back({vol + first * bs, n * bs, false});
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, normalize_extents(want));
}

}  // namespace
}  // namespace zelto
