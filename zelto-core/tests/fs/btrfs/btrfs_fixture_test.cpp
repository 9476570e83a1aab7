// The Btrfs reader against volumes the kernel wrote and emptied: files are
// written through a loop mount with each compression, then deleted, so only
// older leaves in the metadata chunks remember them. Checked against the
// original bytes, `btrfs restore -t` from the root the volume had before the
// deletion, and `btrfs inspect-internal dump-tree` for chunks, allocated
// extents and the items of a stale leaf.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/btrfs/crc32c.hpp"
#include "fs/btrfs/reader.hpp"
#include "recover/read_found.hpp"
#include "support/carve_builders.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "types/found_files.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

const std::vector<std::string> kRecipe = {"zelto-core/tests/fs/btrfs/btrfs_fixture_test.cpp",
                                          "zelto-core/tests/fs/btrfs/make_fixture.sh"};

Bytes text_bytes(size_t n, const std::string& seed) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += seed + " linha " + std::to_string(i % 97) + " do relatório\n";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// The deleted files by their path in the volume, with their contents.
const std::map<std::string, Bytes>& originals() {
  static const std::map<std::string, Bytes> m = [] {
    std::map<std::string, Bytes> o;
    o["photo.jpg"] = test::jpeg_file(60000);
    o["a/b/texto.txt"] = text_bytes(200000, "texto");
    o["a/b/mini.txt"] = text_bytes(1500, "mini");  // stored inline
    Bytes hole = test::random_bytes(65536, 11);
    hole.resize(65536 + (1 << 20), 0);
    const Bytes tail = test::random_bytes(65536, 12);
    hole.insert(hole.end(), tail.begin(), tail.end());
    o["a/buraco.bin"] = hole;
    Bytes pre = test::random_bytes(16384, 13);
    pre.resize(16384 + 262144, 0);  // the preallocated region reads as zeros
    o["a/b/prealoc.bin"] = pre;
    return o;
  }();
  return m;
}

struct Fixture {
  fs::path image;
  uint64_t old_root = 0;
};

Fixture fixture(const std::string& comp) {
  const fs::path dir = test::cached_fixture("btrfs-" + comp, kRecipe, [comp](const fs::path& tmp, const fs::path& out) {
    const fs::path src = tmp / "src";
    for (const auto& [path, bytes] : originals()) {
      const fs::path p = src / "gone" / path;
      fs::create_directories(p.parent_path());
      if (path == "a/buraco.bin") {
        // Written around its hole so that the file is sparse.
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), 65536);
        f.seekp(static_cast<std::streamoff>(bytes.size() - 65536));
        f.write(reinterpret_cast<const char*>(bytes.data() + bytes.size() - 65536), 65536);
      } else if (path == "a/b/prealoc.bin") {
        test::write_file(p, ByteSpan(bytes).first(16384));
      } else {
        test::write_file(p, bytes);
      }
    }
    test::write_text(src / "keep" / "a" / "b" / "fica.txt", "este arquivo continua no volume\n");
    fs::create_directories(out);
    test::run("sh " + shell_quote((test::source_dir() / "zelto-core/tests/fs/btrfs/make_fixture.sh").string()) + " " +
              shell_quote(out.string()) + " " + comp + " " + shell_quote(src.string()) + " 2>&1");
  });
  Fixture f;
  f.image = dir / "vol.img";
  f.old_root = std::stoull(test::read_text(dir / "old-root.txt"));
  return f;
}

struct BtrfsFixtureScan {
  SourcePtr source;
  std::vector<Found> found;
  FsReport report;
};

BtrfsFixtureScan scan(const fs::path& img) {
  BtrfsFixtureScan s;
  s.source = open_file_source(img.string());
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{s.source, ids, {}, {}, [&s](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_btrfs(ctx, 0);
  return s;
}

Bytes bytes_of(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

std::string path_of(const Found& f) {
  const std::string dir = f.dir.value_or("?");
  return (dir.empty() ? "" : dir.substr(1) + "/") + f.name;
}

class Kernel : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::require_tool("btrfs");
  }
};

// Every deleted file comes back under its folder with its exact bytes,
// compressed and inline pieces included, and agrees with what `btrfs restore`
// takes from the root the volume had before the deletion.
TEST_P(Kernel, DeletedFilesComeBackWithTheirBytes) {
  const Fixture fx = fixture(GetParam());
  const BtrfsFixtureScan s = scan(fx.image);
  test::TempDir restored;
  test::run("btrfs restore -t " + std::to_string(fx.old_root) + " " + shell_quote(fx.image.string()) + " " +
            shell_quote(restored.path().string()) + " 2>&1");
  std::set<std::string> seen;
  bool some_packed = false;
  for (const Found& f : s.found) {
    const std::string p = path_of(f);
    EXPECT_EQ(f.origin, Origin::Btrfs);
    const auto it = originals().find(p);
    ASSERT_NE(it, originals().end()) << "unexpected file " << p;
    EXPECT_TRUE(seen.insert(p).second) << p;
    const Bytes ours = bytes_of(*s.source, f);
    EXPECT_EQ(ours.size(), it->second.size()) << p;
    EXPECT_TRUE(ours == it->second) << p;
    EXPECT_TRUE(ours == test::read_file(restored / p)) << p;
    EXPECT_TRUE(f.modified.has_value() && f.created.has_value()) << p;
    // Free blocks give high confidence; new_found lowers it to medium for
    // extensions whose content it cannot check.
    EXPECT_EQ(f.confidence, p == "photo.jpg" ? Confidence::High : Confidence::Medium) << p;
    EXPECT_EQ(f.note.value_or(""), kBtrfsFreeNote) << p;
    if (const auto* parts = std::get_if<DataLoc::Parts>(&f.data.v))
      for (const Part& part : parts->parts) some_packed = some_packed || std::holds_alternative<Packed>(part.v);
  }
  EXPECT_EQ(seen.size(), originals().size());
  EXPECT_TRUE(some_packed);  // the text is stored compressed
  // The file still in the volume is not listed.
  EXPECT_EQ(seen.count("a/b/fica.txt"), 0u);
}

// The chunk map equals dump-tree's chunk tree, and the free areas are the
// data chunks less the extent tree's EXTENT_ITEM ranges.
TEST_P(Kernel, ChunksAndFreeAreasMatchDumpTree) {
  const Fixture fx = fixture(GetParam());
  const std::string img = shell_quote(fx.image.string());
  auto v = btrfs_check_superblock(open_file_source(fx.image.string()), 0);
  ASSERT_TRUE(v.has_value());
  v = btrfs_build_chunk_map(std::move(*v));
  ASSERT_TRUE(v.has_value());

  std::istringstream chunks(test::run("btrfs inspect-internal dump-tree -t chunk " + img));
  const std::regex key(R"(key \(FIRST_CHUNK_TREE CHUNK_ITEM (\d+)\))");
  const std::regex len(R"(length (\d+) owner \d+ stripe_len \d+ type (\S+))");
  const std::regex stripe0(R"(stripe 0 devid \d+ offset (\d+))");
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, bool>> theirs;  // start, len, first stripe, data
  std::string line;
  std::smatch m;
  uint64_t start = 0, length = 0;
  bool data = false;
  while (std::getline(chunks, line)) {
    if (std::regex_search(line, m, key)) start = std::stoull(m[1]);
    else if (std::regex_search(line, m, len)) {
      length = std::stoull(m[1]);
      data = m[2].str().rfind("DATA", 0) == 0;
    } else if (std::regex_search(line, m, stripe0)) theirs.emplace_back(start, length, std::stoull(m[1]), data);
  }
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, bool>> ours;
  for (const BtrfsChunk& c : v->chunks) ours.emplace_back(c.start, c.len, c.stripes.front(), (c.type & 1) != 0);
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
  for (const auto& [s, l, phys, d] : theirs) EXPECT_EQ(btrfs_map_logical(*v, s + l / 2), phys + l / 2);

  std::istringstream extents(test::run("btrfs inspect-internal dump-tree -t extent " + img));
  const std::regex item(R"(key \((\d+) EXTENT_ITEM (\d+)\))");
  std::vector<Extent> allocated;
  while (std::getline(extents, line))
    if (std::regex_search(line, m, item)) allocated.push_back({std::stoull(m[1]), std::stoull(m[2]), false});
  allocated = normalize_extents(std::move(allocated));
  std::vector<Extent> expected;
  for (const auto& [s, l, phys, d] : theirs) {
    if (!d) continue;
    uint64_t at = s;
    for (const Extent& a : allocated) {
      if (a.offset + a.len <= at || a.offset >= s + l) continue;
      if (a.offset > at) expected.push_back({phys + (at - s), a.offset - at, false});
      at = a.offset + a.len;
    }
    if (at < s + l) expected.push_back({phys + (at - s), s + l - at, false});
  }
  const BtrfsFixtureScan sc = scan(fx.image);
  ASSERT_TRUE(sc.report.free.has_value());
  EXPECT_EQ(*sc.report.free, normalize_extents(expected));
  EXPECT_TRUE(sc.report.warnings.empty());
}

// A stale leaf the reader accepts holds the items dump-tree shows for it.
TEST_P(Kernel, StaleLeafItemsMatchDumpTree) {
  const Fixture fx = fixture(GetParam());
  auto v = btrfs_check_superblock(open_file_source(fx.image.string()), 0);
  ASSERT_TRUE(v.has_value());
  v = btrfs_build_chunk_map(std::move(*v));
  ASSERT_TRUE(v.has_value());
  int compared = 0;
  for (const BtrfsChunk& c : v->chunks) {
    if ((c.type & kBtrfsChunkMetadata) == 0) continue;
    const Bytes img = read_range(*v->source, c.stripes.front(), c.len);
    for (uint64_t off = 0; off + v->node_size <= c.len && compared < 3; off += v->node_size) {
      const ByteSpan block = ByteSpan(img).subspan(off, v->node_size);
      const auto node = btrfs_parse_node(v->node_size, v->fsid, block, c.start + off);
      if (!node || !node->leaf || node->owner != 5) continue;
      std::istringstream dump(test::run("btrfs inspect-internal dump-tree -b " + std::to_string(c.start + off) + " " +
                                        shell_quote(fx.image.string()) + " 2>&1"));
      const std::regex item(R"(item (\d+) key \((\S+) \S+ (\d+)\) itemoff (\d+) itemsize (\d+))");
      std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> theirs, ours;
      std::string line;
      std::smatch m;
      while (std::getline(dump, line))
        if (std::regex_search(line, m, item))
          theirs.emplace_back(std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5]));
      for (const BtrfsItem& it : node->items)
        ours.emplace_back(it.key.offset, static_cast<uint64_t>(it.data.data() - block.data()) - kBtrfsHeaderBytes,
                          it.data.size());
      EXPECT_EQ(ours, theirs) << "leaf " << c.start + off;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(Compressions, Kernel, ::testing::Values("lzo", "zlib", "zstd"),
                         [](const auto& info) { return info.param; });

// Two-device volumes made by mkfs.btrfs on plain files, one member scanned:
// striped data gives the warning alone; mirrored metadata with single data is
// read like any volume.
// A file created, changed two seconds later (chmod) and then deleted, with
// the times stat gave while it lived: birth (%W), change (%Z), modification
// (%Y).
struct BtrfsTimesFixture {
  fs::path image;
  int64_t birth = 0, change = 0, modify = 0;
};
BtrfsTimesFixture btrfs_times_fixture() {
  const fs::path dir = test::cached_fixture("btrfs-times", kRecipe, [](const fs::path& tmp, const fs::path& out) {
    fs::create_directories(out);
    const std::string img = shell_quote((out / "vol.img").string());
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    const std::string f = shell_quote((mnt / "criado.txt").string());
    test::run("truncate -s 128M " + img + " && mkfs.btrfs -q -f " + img + " >/dev/null 2>&1");
    test::run("mount -o loop " + img + " " + m + " 2>&1");
    try {
      test::write_text(mnt / "criado.txt", "criado antes, alterado depois\n");
      test::run("sync && sleep 2 && chmod 600 " + f + " && stat --format='%W %Z %Y' " + f + " > " +
                shell_quote((out / "times.txt").string()) + " && sync && umount " + m + " 2>&1");
      test::run("mount -o loop " + img + " " + m + " 2>&1 && rm " + f + " && sync");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
  BtrfsTimesFixture fx;
  fx.image = dir / "vol.img";
  std::istringstream in(test::read_text(dir / "times.txt"));
  in >> fx.birth >> fx.change >> fx.modify;
  return fx;
}

// "Created" is the inode's creation time as the kernel gave it while the
// file lived, never its later change time.
TEST(BtrfsTimes, CreatedIsTheBirthTime) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::require_tool("mkfs.btrfs");
  const BtrfsTimesFixture fx = btrfs_times_fixture();
  ASSERT_GT(fx.birth, 0);
  ASSERT_GT(fx.change, fx.birth);  // the fixture shows the difference
  const BtrfsFixtureScan s = scan(fx.image);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, "criado.txt");
  EXPECT_EQ(s.found[0].created, fx.birth);
  EXPECT_EQ(s.found[0].modified, fx.modify);
}

// Files that share the path pasta/a.bin in the top subvolume, in subvolume
// sub, and in subvolume aninhado nested in sub below its folder dir1, and a
// file written into a snapshot of the top subvolume: all deleted, each
// through the kernel. Their paths from the top, with their bytes.
const std::map<std::string, Bytes>& subvolume_files() {
  static const std::map<std::string, Bytes> m = {
      {"pasta/a.bin", test::random_bytes(20000, 31)},
      {"sub/pasta/a.bin", test::random_bytes(24000, 32)},
      {"sub/dir1/aninhado/pasta/a.bin", test::random_bytes(28000, 33)},
      {"fotos/instantaneo/pasta/b.bin", test::random_bytes(32000, 34)},
  };
  return m;
}

fs::path subvolume_fixture() {
  const fs::path dir = test::cached_fixture("btrfs-subvolumes", kRecipe, [](const fs::path& tmp, const fs::path& out) {
    fs::create_directories(out);
    const std::string img = shell_quote((out / "vol.img").string());
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    const auto at = [&mnt](const std::string& p) { return shell_quote((mnt / p).string()); };
    test::run("truncate -s 128M " + img + " && mkfs.btrfs -q -f " + img + " >/dev/null 2>&1");
    test::run("mount -o loop " + img + " " + m + " 2>&1");
    try {
      test::write_text(mnt / "fica.txt", "continua no volume\n");
      // The snapshot is taken first, so that what is written into it lies in
      // leaves of its own.
      test::run("mkdir " + at("fotos") + " && btrfs subvolume snapshot " + m + " " + at("fotos/instantaneo") + " 2>&1");
      test::run("btrfs subvolume create " + at("sub") + " 2>&1 && mkdir " + at("sub/dir1") +
                " && btrfs subvolume create " + at("sub/dir1/aninhado") + " 2>&1");
      for (const auto& [path, bytes] : subvolume_files()) {
        fs::create_directories((mnt / path).parent_path());
        test::write_file(mnt / path, bytes);
      }
      test::run("sync && umount " + m + " 2>&1 && mount -o loop " + img + " " + m + " 2>&1");
      for (const auto& [path, bytes] : subvolume_files()) test::run("rm " + at(path));
      test::run("sync");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
  return dir / "vol.img";
}

// Each deleted file is listed under its subvolume's place in the tree, not
// as if its subvolume were the top one: the four share no path, and each
// holds its own bytes.
TEST(BtrfsSubvolumes, PathsStartAtTheTopSubvolume) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::require_tool("btrfs");
  const BtrfsFixtureScan s = scan(subvolume_fixture());
  std::set<std::string> seen;
  for (const Found& f : s.found) {
    const std::string p = path_of(f);
    const auto it = subvolume_files().find(p);
    ASSERT_NE(it, subvolume_files().end()) << "unexpected file " << p;
    EXPECT_TRUE(seen.insert(p).second) << p;
    EXPECT_TRUE(bytes_of(*s.source, f) == it->second) << p;
  }
  EXPECT_EQ(seen.size(), subvolume_files().size());
}

TEST(BtrfsMembers, StripedDataIsRefusedAndMirroredMetadataRead) {
  test::require_tool("mkfs.btrfs");
  for (const std::string profile : {"raid0", "single"}) {
    const fs::path dir = test::cached_fixture("btrfs-two-" + profile, kRecipe, [profile](const fs::path&, const fs::path& out) {
      fs::create_directories(out);
      const std::string a = shell_quote((out / "a.img").string()), b = shell_quote((out / "b.img").string());
      test::run("truncate -s 256M " + a + " " + b + " && mkfs.btrfs -q -f -d " + profile + " -m raid1 " + a + " " + b +
                " 2>&1");
    });
    const BtrfsFixtureScan s = scan(dir / "a.img");
    EXPECT_TRUE(s.found.empty()) << profile;
    if (profile == "raid0") {
      EXPECT_EQ(s.report.warnings, std::vector<std::string>{kBtrfsRaidWarning});
      EXPECT_FALSE(s.report.free.has_value());
    } else {
      EXPECT_TRUE(s.report.warnings.empty());
      ASSERT_TRUE(s.report.free.has_value());
      EXPECT_FALSE(s.report.free->empty());
    }
  }
}

// Our CRC-32C equals python3-crc32c's on random buffers of many lengths
// (every tail length of the eight-byte steps), by the processor's
// instruction and by the table alike.
TEST(BtrfsCrc, MatchesAnIndependentImplementation) {
  test::require_tool("/usr/bin/python3");
  test::TempDir dir;
  std::string expected;
  std::string lengths;
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100, 4064, 16352, 65503}) {
    const Bytes b = test::random_bytes(n, n + 1);
    test::write_file(dir / ("b" + std::to_string(n)), b);
    lengths += " " + std::to_string(n);
    expected += std::to_string(crc32c(b)) + "\n";
    EXPECT_EQ(crc32c_portable(b), crc32c(b)) << n;
    // Starts that are not eight-byte aligned, as a tree block's checksummed
    // part is not always.
    if (n > 3) EXPECT_EQ(crc32c_portable(ByteSpan(b).subspan(3)), crc32c(ByteSpan(b).subspan(3))) << n;
  }
  const std::string py = "import crc32c,sys\nfor n in sys.argv[2:]:\n  print(crc32c.crc32c(open(sys.argv[1]+'/b'+n,'rb').read()))\n";
  test::write_text(dir / "c.py", py);
  EXPECT_EQ(test::run("/usr/bin/python3 " + shell_quote((dir / "c.py").string()) + " " +
                      shell_quote(dir.path().string()) + lengths),
            expected);
}

}  // namespace
}  // namespace zelto
