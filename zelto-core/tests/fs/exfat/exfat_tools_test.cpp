// The exFAT reader against a card made by mkfs.exfat and filled and emptied
// through exfat-fuse on a loop device (files with accented names, in folders,
// a folder deleted whole, a fragmented file), checked against sleuthkit's
// fls and icat and against a decode of the allocation bitmap that Python
// makes on its own from where dump.exfat says the bitmap lies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/exfat/place.hpp"
#include "fs/fat/claims.hpp"
#include "fs/exfat/reader.hpp"
#include "recover/read_found.hpp"
#include "support/carve_builders.hpp"
#include "support/loop_device.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

const std::vector<std::string> kExfatToolsRecipe = {"zelto-core/tests/fs/exfat/exfat_tools_test.cpp"};

struct Content {
  std::string path;
  Bytes bytes;
};

// Written in this order; the deleted ones are removed afterwards.
std::vector<Content> contents() {
  return {
      {"keep.txt", Bytes{'k', 'e', 'e', 'p', '\n'}},
      {"fotos/férias.jpg", test::jpeg_file(30000)},
      {"fotos/praia.jpg", test::jpeg_file(8000)},
      {"velhos/a.bin", test::random_bytes(9000, 1)},
      {"velhos/ação.txt", Bytes(5000, 'x')},
      {"velhos/n/c.jpg", test::jpeg_file(3000)},
      {"relatório.bin", test::random_bytes(12000, 2)},
      {"p1.bin", test::random_bytes(8192, 3)},
      {"p2.bin", test::random_bytes(8192, 4)},
      {"p3.bin", test::random_bytes(8192, 5)},
  };
}
// Written after p2.bin is removed: its first clusters fill p2's hole, the
// rest follow p3.bin (and its set takes the place of p2.bin's, which is
// gone for every reader). Deleting it frees its chain, so what is left to
// go on is its first cluster and its length.
Content fragmented() { return {"frag.jpg", test::jpeg_file(40000)}; }
const std::vector<std::string> kDeleted = {"fotos/férias.jpg", "velhos/a.bin", "velhos/ação.txt",
                                           "velhos/n/c.jpg", "relatório.bin", "frag.jpg"};

std::string why_no_fuse() {
  if (geteuid() != 0) return "loop devices and FUSE mounts need root";
  if (!test::have_tool("mount.exfat-fuse")) return "mount.exfat-fuse is missing (scripts/install-deps)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return "";
}

fs::path card_image() {
  return test::cached_fixture("exfat-card.img", kExfatToolsRecipe, [](const fs::path& dir, const fs::path& img) {
    test::run("truncate -s 16M " + shell_quote(img.string()) + " && mkfs.exfat -c 4K " + shell_quote(img.string()) +
              " >/dev/null 2>&1");
    test::LoopDevice loop(img);
    if (!loop.attached()) throw std::runtime_error(loop.why());
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    test::run("mount.exfat-fuse " + loop.path() + " " + m + " 2>&1");
    try {
      fs::create_directories(mnt / "fotos" / "sub");
      for (const Content& c : contents()) {
        fs::create_directories((mnt / c.path).parent_path());
        test::write_file(mnt / c.path, c.bytes);
      }
      fs::remove(mnt / "p2.bin");
      test::write_file(mnt / fragmented().path, fragmented().bytes);
      for (const std::string& p : kDeleted)
        if (p.rfind("velhos/", 0) != 0) fs::remove(mnt / p);
      fs::remove_all(mnt / "velhos");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    // A block-device FUSE mount is written out before umount returns.
    test::run("umount " + m + " 2>&1");
  });
}

struct ExfatToolsScan {
  FsReport report;
  std::vector<Found> found;
  SourcePtr source;
};

ExfatToolsScan scan_file(const fs::path& img) {
  ExfatToolsScan out;
  out.source = open_file_source(img.string());
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{out.source, ids, {}, {}, [&](Found f) { out.found.push_back(std::move(f)); }};
  out.report = scan_exfat(ctx, 0);
  return out;
}

Bytes exfat_tools_bytes_of(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

std::string exfat_tools_path_of(const Found& f) { return f.dir ? *f.dir + "/" + f.name : f.name; }

class ExfatCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
    test::require_tool("mkfs.exfat");
    test::require_tool("fls");
    img_ = card_image();
  }
  fs::path img_;
};

// Every regular file fls lists as deleted is found under the same folder and
// name with the bytes icat reads, and nothing else is listed.
TEST_F(ExfatCard, DeletedFilesMatchSleuthkit) {
  const ExfatToolsScan s = scan_file(img_);
  std::map<std::string, uint64_t> fls;  // path → inode
  std::istringstream in(test::run("fls -r -d -p " + shell_quote(img_.string())));
  const std::regex line(R"(^r/r \* (\d+):\t(.*)$)");
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_match(l, m, line)) fls[m[2]] = std::stoull(m[1]);
  std::set<std::string> expected(kDeleted.begin(), kDeleted.end());
  std::set<std::string> fls_paths;
  for (const auto& [path, inode] : fls) fls_paths.insert(path);
  ASSERT_EQ(fls_paths, expected);

  test::TempDir tmp;
  std::set<std::string> listed;
  for (const Found& f : s.found) {
    const std::string path = exfat_tools_path_of(f);
    EXPECT_TRUE(listed.insert(path).second) << "listed twice: " << path;
    EXPECT_EQ(f.origin, Origin::Exfat);
    const auto it = fls.find(path);
    if (it == fls.end()) continue;
    const fs::path out = tmp / ("icat-" + std::to_string(it->second));
    test::run("icat " + shell_quote(img_.string()) + " " + std::to_string(it->second) + " > " +
              shell_quote(out.string()));
    EXPECT_TRUE(exfat_tools_bytes_of(*s.source, f) == test::read_file(out)) << path;
  }
  EXPECT_EQ(listed, expected);
}

// The recovered bytes are the files written, the fragmented one included,
// and every deleted file whose clusters nothing took again is high.
TEST_F(ExfatCard, RecoveredBytesAreTheOriginals) {
  const ExfatToolsScan s = scan_file(img_);
  std::map<std::string, Bytes> originals;
  for (const Content& c : contents()) originals[c.path] = c.bytes;
  originals[fragmented().path] = fragmented().bytes;
  std::map<std::string, const Found*> by_path;
  for (const Found& f : s.found) by_path[exfat_tools_path_of(f)] = &f;
  for (const std::string& p : kDeleted) {
    const auto it = by_path.find(p);
    ASSERT_NE(it, by_path.end()) << p;
    EXPECT_TRUE(exfat_tools_bytes_of(*s.source, *it->second) == originals[p]) << p;
    if (p == fragmented().path) continue;
    // Medium where the extension has no signature to check.
    EXPECT_EQ(it->second->confidence, p.ends_with(".jpg") ? Confidence::High : Confidence::Medium) << p;
  }
  // The fragmented file's chain is gone: its first cluster and the free
  // ones after it, passing over p3.bin (live), which is right here but a
  // guess all the same.
  const Found& frag = *by_path.at(fragmented().path);
  EXPECT_EQ(frag.confidence, Confidence::Medium);
  EXPECT_EQ(frag.note, std::optional<std::string>(exfat::kFragmentedNote));
}

// The used areas are the system area and the runs of the allocation bitmap,
// as Python decodes them from where dump.exfat says the bitmap lies.
TEST_F(ExfatCard, UsedAreasMatchTheBitmap) {
  test::require_tool("dump.exfat");
  const std::string dump = test::run("dump.exfat " + shell_quote(img_.string()) + " 2>&1");
  const auto field = [&](const std::string& label) {
    std::smatch m;
    const std::regex re(label + R"([^\n]*?:\s*(\d+))");
    if (!std::regex_search(dump, m, re)) throw std::runtime_error("dump.exfat shows no " + label);
    return m[1].str();
  };
  const std::string py = R"(
import sys
img, heap_sec, sec_bits, spc_bits, count, bm_cluster, bm_size = sys.argv[1], *map(int, sys.argv[2:])
sector = 1 << sec_bits
cluster = sector << spc_bits
heap = heap_sec * sector
data = open(img, 'rb').read()
bm = data[heap + (bm_cluster - 2) * cluster:][:bm_size]
areas = [[0, heap]]
for k in range(count):
    if k // 8 < len(bm) and bm[k // 8] >> (k % 8) & 1:
        off = heap + k * cluster
        if areas[-1][0] + areas[-1][1] == off:
            areas[-1][1] += cluster
        else:
            areas.append([off, cluster])
for a in areas:
    print(a[0], a[1])
)";
  const fs::path script = fs::path(test::TempDir().path()).parent_path() / "exfat_bitmap_runs.py";
  test::write_text(script, py);
  const std::string runs =
      test::run("python3 " + shell_quote(script.string()) + " " + shell_quote(img_.string()) + " " +
                field("Cluster Heap Offset") + " " + field("Sector Size Bits") + " " +
                field("Sector per Cluster bits") + " " + field("Cluster Count") + " " +
                field("Bitmap start cluster") + " " + field("Bitmap size"));
  std::vector<Extent> expected;
  std::istringstream in(runs);
  uint64_t off = 0, len = 0;
  while (in >> off >> len) expected.push_back({off, len, false});
  const ExfatToolsScan s = scan_file(img_);
  EXPECT_GT(expected.size(), 2u);
  EXPECT_EQ(s.report.used, expected);
  EXPECT_TRUE(s.report.warnings.empty());
}

// A camera without a clock: a card mounted through exfat-fuse with its clock
// frozen (libfaketime), on which a photo was deleted and the next one,
// written into the same clusters in another folder, was deleted too. Both
// entries name the same clusters at the same time.
const char* const kFrozenClockLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const Bytes& camera_photo(bool second) {
  static const Bytes a = test::jpeg_file(14000), b = test::jpeg_file(13000);
  return second ? b : a;
}

fs::path camera_card() {
  return test::cached_fixture("exfat-camera.img", kExfatToolsRecipe, [](const fs::path& dir, const fs::path& img) {
    test::run("truncate -s 8M " + shell_quote(img.string()) + " && mkfs.exfat -c 4K " + shell_quote(img.string()) +
              " >/dev/null 2>&1");
    test::LoopDevice loop(img);
    if (!loop.attached()) throw std::runtime_error(loop.why());
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    test::run(std::string("LD_PRELOAD=") + kFrozenClockLib + " FAKETIME='2000-01-01 00:00:00' mount.exfat-fuse " +
              loop.path() + " " + m + " 2>&1");
    try {
      fs::create_directories(mnt / "DCIM" / "100CAM");
      fs::create_directories(mnt / "DCIM" / "101CAM");
      test::write_file(mnt / "DCIM" / "100CAM" / "FOTO_A.JPG", camera_photo(false));
      fs::remove(mnt / "DCIM" / "100CAM" / "FOTO_A.JPG");
      test::write_file(mnt / "DCIM" / "101CAM" / "FOTO_B.JPG", camera_photo(true));
      fs::remove(mnt / "DCIM" / "101CAM" / "FOTO_B.JPG");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
}

// Nothing tells which of the two wrote last: both are low and say so, and
// the one whose clusters hold the other's bytes is among them. Sleuthkit
// reads the same bytes for each.
TEST(ExfatCamera, TwoPhotosOfOneTimeOnTheSameClustersAreBothLow) {
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"mkfs.exfat", "fls", "icat"}) test::require_tool(tool);
  if (!fs::exists(kFrozenClockLib)) FAIL() << kFrozenClockLib << " is missing (faketime, scripts/install-deps)";
  ASSERT_EQ((camera_photo(false).size() + 4095) / 4096, (camera_photo(true).size() + 4095) / 4096);
  const fs::path img = camera_card();
  const ExfatToolsScan s = scan_file(img);
  std::map<std::string, uint64_t> fls;  // path → inode
  std::istringstream in(test::run("fls -r -d -p " + shell_quote(img.string())));
  const std::regex line(R"(^r/r \* (\d+):\t(.*)$)");
  std::smatch m;
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, m, line)) fls[m[2]] = std::stoull(m[1]);
  ASSERT_EQ(s.found.size(), 2u);
  test::TempDir tmp;
  for (const Found& f : s.found) {
    const std::string path = exfat_tools_path_of(f);
    SCOPED_TRACE(path);
    const bool second = f.name == "FOTO_B.JPG";
    EXPECT_EQ(path, second ? "DCIM/101CAM/FOTO_B.JPG" : "DCIM/100CAM/FOTO_A.JPG");
    EXPECT_EQ(f.modified, std::optional<int64_t>(946684800));
    const Bytes ours = exfat_tools_bytes_of(*s.source, f);
    ASSERT_TRUE(fls.contains(path));
    const fs::path out = tmp / "icat";
    test::run("icat " + shell_quote(img.string()) + " " + std::to_string(fls.at(path)) + " > " + shell_quote(out.string()));
    EXPECT_EQ(test::sha256_hex(ours), test::sha256_hex(test::read_file(out)));
    EXPECT_EQ(test::sha256_hex(ours) == test::sha256_hex(camera_photo(second)), second);
    EXPECT_EQ(f.confidence, Confidence::Low);
    EXPECT_EQ(f.note, std::optional<std::string>(fat::kClustersDisputedNote));
  }
}

}  // namespace
}  // namespace zelto
