// The XFS reader against a volume made by mkfs.xfs (format 5, defaults) and
// filled and emptied by the kernel through a loop mount. This kernel clears
// a freed inode's extent records, so the fixture writes them back from what
// xfs_bmap showed before the files were removed, as older kernels left them.
// Checked against xfs_db's free-space and inode B+trees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "fs/xfs/reader.hpp"
#include "fs/xfs/volume.hpp"
#include "support/carve_builders.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

// The files written through the kernel come from the carving builders too.
const std::vector<std::string> kXfsKernelRecipe = {"zelto-core/tests/fs/xfs/xfs_kernel_test.cpp",
                                                   "zelto-core/tests/support/carve_builders.cpp"};
// 2026-12-13 00:00:00 UTC, the modification time of every removed file.
constexpr int64_t kMtime = 1797120000;

struct Removed {
  std::string dir;
  std::string name;
  Bytes bytes;
};

const std::vector<Removed>& removed() {
  static const std::vector<Removed> r = {
      {"", "foto.jpg", test::jpeg_file(30000)},
      {"", "dados.bin", test::random_bytes(50000, 11)},
      {"/pasta", "apagada.png", test::png_file(3000)},
      {"/curta", "s.bin", test::random_bytes(30000, 12)},
      // Written in steps, see below; the probe reads on across the gaps and
      // cannot find its end.
      {"", "fragmentos.jpg", {}},
  };
  return r;
}

// A JPEG written 8 KiB at a time between other files, so that it lies in
// several extents.
const Bytes& fragmented() {
  static const Bytes b = test::jpeg_file(28000);
  return b;
}

const Bytes& bytes_of(const Removed& r) { return r.name == "fragmentos.jpg" ? fragmented() : r.bytes; }

// (file offset, fsblock, count) of every extent xfs_bmap -v lists.
std::vector<XfsExtent> bmap(const fs::path& file, unsigned agblklog) {
  std::vector<XfsExtent> out;
  std::istringstream in(test::run("xfs_bmap -v " + shell_quote(file.string())));
  const std::regex line(R"(^\s*\d+: \[(\d+)\.\.(\d+)\]:\s+\d+\.\.\d+\s+(\d+) \((\d+)\.\.(\d+)\)\s+(\d+))");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (!std::regex_search(l, m, line)) continue;
    // xfs_bmap counts 512-byte units; the volume's blocks are 4 KiB.
    const uint64_t ag = std::stoull(m[3]);
    out.push_back({std::stoull(m[1]) / 8, (ag << agblklog) | (std::stoull(m[4]) / 8), std::stoull(m[6]) / 8});
  }
  return out;
}

fs::path kernel_image() {
  return test::cached_fixture("xfs-kernel.img", kXfsKernelRecipe, [](const fs::path& dir, const fs::path& img) {
    test::run("truncate -s 64M " + shell_quote(img.string()));
    test::run(std::string(test::kSmallXfs) + "mkfs.xfs -q " + shell_quote(img.string()) + " 2>&1");
    const unsigned agblklog = static_cast<unsigned>(test::xfs_db_number(img, "-c 'sb 0'", "agblklog"));
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    // allocsize keeps the kernel from reserving room past a file's end, so
    // that a file written in steps takes several extents.
    test::run("mount -o loop,allocsize=4k " + shell_quote(img.string()) + " " + m + " 2>&1");
    std::vector<std::pair<uint64_t, std::vector<XfsExtent>>> records;
    try {
      fs::create_directories(mnt / "pasta");
      fs::create_directories(mnt / "curta");
      // Enough entries that the folder is kept in a directory block.
      for (int i = 0; i < 45; ++i)
        test::write_file(mnt / "pasta" / ("entrada_de_nome_longo_" + std::to_string(i) + ".txt"), Bytes(100, 'a'));
      test::write_file(mnt / "curta" / "fica.txt", Bytes(10, 'b'));
      for (int i = 0; i < 40; ++i)
        test::write_file(mnt / ("raiz_com_nome_longo_" + std::to_string(i) + ".txt"), Bytes(100, 'e'));
      test::write_file(mnt / "vivo.txt", Bytes(5000, 'c'));
      for (size_t at = 0, k = 0; at < fragmented().size(); at += 8192, ++k) {
        const size_t n = std::min<size_t>(8192, fragmented().size() - at);
        std::ofstream(mnt / "fragmentos.jpg", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(fragmented().data() + at), static_cast<std::streamsize>(n));
        test::run("sync");
        test::write_file(mnt / ("espaco" + std::to_string(k)), Bytes(4096, 'd'));
        test::run("sync");
      }
      for (const Removed& r : removed()) {
        const fs::path p = mnt / (r.dir.empty() ? r.name : r.dir.substr(1) + "/" + r.name);
        if (r.name != "fragmentos.jpg") test::write_file(p, r.bytes);
      }
      test::run("sync");
      for (const Removed& r : removed()) {
        const fs::path p = mnt / (r.dir.empty() ? r.name : r.dir.substr(1) + "/" + r.name);
        test::run("touch -d @" + std::to_string(kMtime) + " " + shell_quote(p.string()));
        const uint64_t ino = fs::exists(p) ? std::stoull(test::run("stat -c %i " + shell_quote(p.string()))) : 0;
        records.emplace_back(ino, bmap(p, agblklog));
      }
      test::run("sync");
      for (const Removed& r : removed())
        fs::remove(mnt / (r.dir.empty() ? r.name : r.dir.substr(1) + "/" + r.name));
      test::run("sync");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
    // What older kernels left behind: the records in the literal area of the
    // freed (version 3) inode, at 176.
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [ino, extents] : records) {
      const uint64_t at = test::xfs_db_byte(img, "ino " + std::to_string(ino));
      for (size_t k = 0; k < extents.size(); ++k) {
        uint8_t rec[16];
        xfs_encode_extent(extents[k], rec);
        f.seekp(static_cast<std::streamoff>(at + 176 + 16 * k));
        f.write(reinterpret_cast<const char*>(rec), 16);
      }
    }
  });
}

class XfsKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::require_tool("mkfs.xfs");
    img_ = kernel_image();
  }
  fs::path img_;
};

// Every removed file comes back with its bytes; those a deleted entry of a
// directory block still names (the root and /pasta hold enough entries to be
// kept in blocks) keep their name and folder; nothing live is listed.
TEST_F(XfsKernel, RemovedFilesComeBack) {
  const test::XfsScan s = test::scan_xfs_file(img_);
  EXPECT_EQ(s.found.size(), removed().size());
  for (const Removed& r : removed()) {
    const Bytes& want = bytes_of(r);
    const Found* f = nullptr;
    for (const Found& g : s.found) {
      const Bytes got = test::xfs_found_bytes(*s.source, g);
      if (got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin())) f = &g;
    }
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(f->origin, Origin::Xfs);
    EXPECT_EQ(f->modified, kMtime) << r.name;
    if (r.dir == "/curta") {
      // A short-form folder is rewritten without the entry: no name is left.
      EXPECT_EQ(f->name.rfind("inode_", 0), 0u) << f->name;
      EXPECT_FALSE(f->dir.has_value());
    } else {
      EXPECT_EQ(f->name, r.name);
      EXPECT_EQ(f->dir, r.dir);
    }
    // The header probe sizes some; the log's copies of the inodes, which
    // the kernel wrote while the files lived, size every one.
    EXPECT_EQ(f->size, want.size()) << r.name;
    // Random bytes under an extension without a signature: medium.
    const bool signed_ext = r.name.ends_with(".jpg") || r.name.ends_with(".png");
    EXPECT_EQ(f->confidence, signed_ext ? Confidence::High : Confidence::Medium) << r.name;
    EXPECT_EQ(f->note, kXfsFreeNote);
  }
  const Found* frag = test::xfs_find(s.found, "", "fragmentos.jpg");
  ASSERT_NE(frag, nullptr);
  EXPECT_GT(std::get<DataLoc::Extents>(frag->data.v).extents.size(), 1u);
}

// The free areas are the by-block free-space records xfs_db lists for every
// AG, and the inode chunks with their free masks those of the inode trees.
TEST_F(XfsKernel, TreesMatchXfsDb) {
  const test::XfsScan s = test::scan_xfs_file(img_);
  const uint64_t ags = test::xfs_db_number(img_, "-c 'sb 0'", "agcount");
  const uint64_t agblocks = test::xfs_db_number(img_, "-c 'sb 0'", "agblocks");
  std::vector<Extent> free;
  std::vector<std::vector<uint64_t>> chunks_db;
  for (uint64_t ag = 0; ag < ags; ++ag) {
    const std::string a = std::to_string(ag);
    for (const auto& r : test::xfs_db_recs(img_, "-c 'agf " + a + "' -c 'addr bnoroot'"))
      free.push_back({(ag * agblocks + r.at(0)) * 4096, r.at(1) * 4096, false});
    for (const auto& r : test::xfs_db_recs(img_, "-c 'agi " + a + "' -c 'addr root'"))
      chunks_db.push_back({ag, r.at(0), r.back()});
  }
  ASSERT_FALSE(free.empty());
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, normalize_extents(free));
  EXPECT_TRUE(s.report.used.empty());
  EXPECT_TRUE(s.report.warnings.empty());

  const auto v = xfs_read_volume(open_file_source(img_.string()), 0);
  ASSERT_TRUE(v.has_value());
  std::vector<std::vector<uint64_t>> chunks;
  for (uint64_t ag = 0; ag < ags; ++ag) {
    const auto agi = read_range(*v->source, ag * agblocks * 4096 + 2 * v->sector_size, 64);
    xfs_ag_tree_walk(*v, ag, be32(agi, 20), be32(agi, 24), 16, 4,
                     [&](ByteSpan rec) { chunks.push_back({ag, be32(rec, 0), be64(rec, 8)}); });
  }
  EXPECT_EQ(chunks, chunks_db);
}

}  // namespace
}  // namespace zelto
