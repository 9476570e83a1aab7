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
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "text/utf8.hpp"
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

void hfs_tools_put16(Bytes& b, uint64_t at, uint64_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void hfs_tools_put64(Bytes& b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The image with kDeleted's records moved into the free space of their leaf
// node and their blocks cleared, plus a journal holding the leaf as it was.
// Answers the cleared block runs as (first, count).
std::vector<std::pair<uint64_t, uint64_t>> delete_files(Bytes& img, uint64_t vol) {
  const ByteSpan h = ByteSpan(img).subspan(vol + 1024, 512);
  const uint64_t bs = be32(h, 40);
  const uint64_t cat = vol + uint64_t{be32(h, 272 + 16)} * bs;  // the catalog's first extent
  const uint64_t alloc = vol + uint64_t{be32(h, 112 + 16)} * bs;
  const uint64_t ns = be16(img, cat + 32);
  const uint64_t leaf_at = cat + uint64_t{be32(img, cat + 24)} * ns;
  const Bytes before(img.begin() + leaf_at, img.begin() + leaf_at + ns);
  const size_t count = be16(before, 10);
  std::vector<Bytes> kept, moved;
  std::vector<std::pair<uint64_t, uint64_t>> cleared;
  for (size_t i = 0; i < count; ++i) {
    const size_t a = be16(before, ns - 2 - 2 * i), b = be16(before, ns - 4 - 2 * i);
    const Bytes rec(before.begin() + a, before.begin() + b);
    const size_t key_len = be16(rec, 0);
    const size_t data = (key_len + 3) & ~size_t{1};
    const std::string name = utf16be_lossy(ByteSpan(rec).subspan(8, 2 * be16(rec, 6)), false);
    const bool file = be16(rec, data) == 2;
    if (file && name != kKept) {
      moved.push_back(rec);
      for (int e = 0; e < 8; ++e) {
        const uint64_t start = be32(rec, data + 88 + 16 + 8 * e), n = be32(rec, data + 88 + 20 + 8 * e);
        if (n != 0) cleared.emplace_back(start, n);
      }
    } else {
      kept.push_back(rec);
    }
  }
  EXPECT_EQ(moved.size(), 3u);
  Bytes node(ns, 0);
  std::copy_n(before.begin(), 14, node.begin());
  hfs_tools_put16(node, 10, kept.size());
  size_t at = 14;
  for (size_t i = 0; i < kept.size(); ++i) {
    hfs_tools_put16(node, ns - 2 - 2 * i, at);
    std::copy(kept[i].begin(), kept[i].end(), node.begin() + at);
    at += kept[i].size();
  }
  hfs_tools_put16(node, ns - 2 - 2 * kept.size(), at);
  for (const Bytes& r : moved) {
    EXPECT_LT(at + r.size(), ns - 2 - 2 * kept.size());
    std::copy(r.begin(), r.end(), node.begin() + at);
    at += r.size();
  }
  std::copy(node.begin(), node.end(), img.begin() + leaf_at);
  for (const auto& [first, n] : cleared)
    for (uint64_t k = first; k < first + n; ++k) img[alloc + k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8)));

  // The journal info block and a 64 KiB journal after the image's end,
  // block-aligned from the volume's start; the old leaf sits at 4 KiB in it.
  const uint64_t info_block = (img.size() - vol + bs - 1) / bs;
  img.resize(vol + (info_block + 1) * bs, 0);
  const uint64_t journal = img.size();
  img.resize(journal + 65536, 0);
  hfs_tools_put64(img, vol + info_block * bs + 36, journal - vol);
  hfs_tools_put64(img, vol + info_block * bs + 44, 65536);
  std::copy(before.begin(), before.end(), img.begin() + journal + 4096);
  img[vol + 1024 + 12] = static_cast<uint8_t>(info_block >> 24);
  img[vol + 1024 + 13] = static_cast<uint8_t>(info_block >> 16);
  img[vol + 1024 + 14] = static_cast<uint8_t>(info_block >> 8);
  img[vol + 1024 + 15] = static_cast<uint8_t>(info_block);
  return cleared;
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
  const auto cleared = delete_files(img, vol);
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
