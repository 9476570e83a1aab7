// The ext reader against volumes made by mke2fs and emptied by debugfs (which
// keeps a deleted file's size, blocks and name in the folder's slack) or by
// the kernel through a loop mount (which clears size, extents and name, so
// only the journal's older inode copy brings the file back). Checked against
// sleuthkit's fls and icat, dumpe2fs's free block ranges and debugfs's own
// journal dump.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "explorer/facets.hpp"
#include "explorer/results.hpp"
#include "fs/ext/journal.hpp"
#include "fs/ext/reader.hpp"
#include "fs/ext/volume.hpp"
#include "recover/read_found.hpp"
#include "types/query.hpp"
#include "types/found_files.hpp"
#include "support/carve_builders.hpp"
#include "support/ntfs_mount.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

const std::vector<std::string> kExtFixtureRecipe = {"zelto-core/tests/fs/ext/ext_fixture_test.cpp"};
constexpr const char* kLostSize = "tamanho exato perdido na exclusão; usando todos os blocos do arquivo";

// The files every debugfs image starts with; the deleted ones are listed in
// kDeleted. Contents are rebuilt from their seeds to check recovered bytes.
struct ExtFixtureContent {
  std::string path;
  Bytes bytes;
};

Bytes sparse_bytes(uint64_t block) {
  // 4 KiB at the start, then a hole up to the triple-indirect region of a
  // 1 KiB-block map (12 + 256 + 65536 blocks), then 8 KiB.
  Bytes b((12 + 256 + 65536) * block + 8192, 0);
  const Bytes head = test::random_bytes(4096, 50);
  const Bytes tail = test::random_bytes(8192, 51);
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(tail.begin(), tail.end(), b.end() - 8192);
  return b;
}

std::vector<ExtFixtureContent> ext_fixture_contents() {
  Bytes jpeg = test::jpeg_file(30000);
  return {
      {"keep.txt", Bytes{'k', 'e', 'e', 'p', '\n'}},
      {"gone.bin", test::random_bytes(20000, 1)},
      {"fotos/ferias.jpg", jpeg},
      {"fotos/live.jpg", test::jpeg_file(5000)},
      {"docs/big.dat", test::random_bytes(300000, 2)},
      {"docs/small.txt", Bytes(700, 'x')},
      {"ten.bin", test::random_bytes(40960, 3)},
  };
}
const std::vector<std::string> kExtFixtureDeleted = {"gone.bin", "fotos/ferias.jpg", "docs/big.dat", "sparse.bin", "ten.bin"};

void write_sparse(const fs::path& p) {
  std::ofstream f(p, std::ios::binary);
  const Bytes b = sparse_bytes(1024);
  f.write(reinterpret_cast<const char*>(b.data()), 4096);
  f.seekp(static_cast<std::streamoff>(b.size() - 8192));
  f.write(reinterpret_cast<const char*>(b.data() + b.size() - 8192), 8192);
}

void fill_folder(const fs::path& dir) {
  for (const ExtFixtureContent& c : ext_fixture_contents()) {
    fs::create_directories((dir / c.path).parent_path());
    test::write_file(dir / c.path, c.bytes);
  }
  write_sparse(dir / "sparse.bin");
}

// mke2fs -d over the contents, then debugfs removes the deleted ones.
fs::path debugfs_image(const std::string& kind) {
  return test::cached_fixture("ext-debugfs-" + kind + ".img", kExtFixtureRecipe, [kind](const fs::path& dir, const fs::path& img) {
    fill_folder(dir / "src");
    const std::string block = kind == "ext4" ? "4096" : "1024";
    test::run("mke2fs -q -t " + kind + " -b " + block + " -E root_owner=0:0 -d " + shell_quote((dir / "src").string()) +
              " -F " + shell_quote(img.string()) + " 16M 2>&1");
    std::string cmds;
    for (const std::string& p : kExtFixtureDeleted) cmds += "rm " + p + "\n";
    test::write_text(dir / "cmds", cmds);
    test::run("debugfs -w -f " + shell_quote((dir / "cmds").string()) + " " + shell_quote(img.string()) + " 2>&1");
  });
}

struct ExtFixtureScan {
  FsReport report;
  std::vector<Found> found;
  SourcePtr source;
};

ExtFixtureScan ext_fixture_scan_file(const fs::path& img, uint64_t part_start = 0) {
  ExtFixtureScan out;
  out.source = open_file_source(img.string());
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{out.source, ids, {}, {}, [&](Found f) { out.found.push_back(std::move(f)); }};
  out.report = scan_ext(ctx, part_start);
  return out;
}

Bytes ext_fixture_bytes_of(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

// fls -r -d -p: inode → path of every deleted entry.
std::map<uint64_t, std::string> fls_deleted(const fs::path& img) {
  std::map<uint64_t, std::string> out;
  std::istringstream in(test::run("fls -r -d -p " + shell_quote(img.string())));
  const std::regex line(R"(^r/r \* (\d+)(\(realloc\))?:\t(.*)$)");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (std::regex_match(l, m, line)) out[std::stoull(m[1])] = m[3];
  }
  return out;
}

Bytes icat(const fs::path& img, uint64_t inode, const fs::path& tmp) {
  const fs::path out = tmp / ("icat-" + std::to_string(inode));
  test::run("icat " + shell_quote(img.string()) + " " + std::to_string(inode) + " > " + shell_quote(out.string()));
  return test::read_file(out);
}

const Found* find_named(const std::vector<Found>& found, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "" : "/" + path.substr(0, slash);
  for (const Found& f : found) {
    if (f.name == name && f.dir.value_or("") == dir) return &f;
  }
  return nullptr;
}

class DebugfsImages : public ::testing::TestWithParam<std::string> {};

// Every file fls lists as deleted is found under the same name and folder,
// with the bytes icat reads; nothing else (no live file) is listed.
TEST_P(DebugfsImages, DeletedFilesMatchSleuthkit) {
  test::require_tool("mke2fs");
  test::require_tool("fls");
  const fs::path img = debugfs_image(GetParam());
  const ExtFixtureScan s = ext_fixture_scan_file(img);
  const auto deleted = fls_deleted(img);
  ASSERT_EQ(deleted.size(), kExtFixtureDeleted.size());
  test::TempDir tmp;
  std::set<std::string> listed;
  for (const Found& f : s.found) listed.insert(f.dir.value_or("") + "/" + f.name);
  std::set<std::string> expected;
  for (const auto& [inode, path] : deleted) {
    expected.insert("/" + path);
    const Found* f = find_named(s.found, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->origin, Origin::Ext);
    // icat gives up on a deleted sparse file mapped by extents ("Invalid
    // address in run") and takes tens of seconds over the 64 MiB hole of the
    // block-mapped one; the originals' test covers it.
    if (path == "sparse.bin") continue;
    EXPECT_TRUE(ext_fixture_bytes_of(*s.source, *f) == icat(img, inode, tmp.path())) << path;
  }
  EXPECT_EQ(listed, expected);
}

// The recovered bytes are the originals', holes included.
TEST_P(DebugfsImages, RecoveredBytesAreTheOriginals) {
  test::require_tool("mke2fs");
  const ExtFixtureScan s = ext_fixture_scan_file(debugfs_image(GetParam()));
  std::map<std::string, Bytes> originals;
  for (const ExtFixtureContent& c : ext_fixture_contents()) originals[c.path] = c.bytes;
  originals["sparse.bin"] = sparse_bytes(1024);
  for (const std::string& p : kExtFixtureDeleted) {
    const Found* f = find_named(s.found, p);
    ASSERT_NE(f, nullptr) << p;
    EXPECT_EQ(f->size, originals[p].size()) << p;
    EXPECT_TRUE(ext_fixture_bytes_of(*s.source, *f) == originals[p]) << p;
  }
  const Found* jpg = find_named(s.found, "fotos/ferias.jpg");
  ASSERT_NE(jpg, nullptr);
  EXPECT_EQ(jpg->confidence, Confidence::High);
  EXPECT_EQ(jpg->note, "recuperado do inode do ext4");
  EXPECT_EQ(jpg->category, Category::Image);
}

// The free areas are exactly the per-group "Free blocks" ranges of dumpe2fs.
TEST_P(DebugfsImages, FreeAreasMatchDumpe2fs) {
  test::require_tool("dumpe2fs");
  const fs::path img = debugfs_image(GetParam());
  const ExtFixtureScan s = ext_fixture_scan_file(img);
  const uint64_t block = GetParam() == "ext4" ? 4096 : 1024;
  std::vector<Extent> expected;
  std::istringstream in(test::run("dumpe2fs " + shell_quote(img.string()) + " 2>/dev/null"));
  std::string l;
  const std::regex range(R"((\d+)(-(\d+))?)");
  while (std::getline(in, l)) {
    const auto at = l.find("  Free blocks: ");
    if (at == std::string::npos) continue;
    const std::string list = l.substr(at + 15);
    for (std::sregex_iterator it(list.begin(), list.end(), range), end; it != end; ++it) {
      const uint64_t a = std::stoull((*it)[1]);
      const uint64_t b = (*it)[3].matched ? std::stoull((*it)[3]) : a;
      expected.push_back({a * block, (b - a + 1) * block, false});
    }
  }
  ASSERT_FALSE(expected.empty());
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, normalize_extents(expected));
  EXPECT_TRUE(s.report.used.empty());
  EXPECT_TRUE(s.report.warnings.empty());
}

void ext_fixture_put16(Bytes& b, uint64_t at, uint64_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void ext_fixture_put32(Bytes& b, uint64_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Where inode n's record lies in an image.
uint64_t inode_at(const fs::path& img, uint64_t n) {
  const auto v = ext_read_groups(open_file_source(img.string()), 0);
  if (!v) throw std::runtime_error("not ext: " + img.string());
  const uint64_t g = (n - 1) / v->inodes_per_group;
  return v->groups.at(g).inode_table * v->block_size + ((n - 1) % v->inodes_per_group) * v->inode_size;
}

void patch(const fs::path& p, uint64_t at, const Bytes& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

uint64_t inode_of(const std::map<uint64_t, std::string>& deleted, const std::string& path) {
  for (const auto& [n, p] : deleted)
    if (p == path) return n;
  throw std::runtime_error("not deleted: " + path);
}

// Deleted with its size and extent count cleared but the root's leaf entries
// intact: a JPEG gets the probe's length; a start nothing recognises gets all
// its blocks, the lost-size note and at most medium confidence.
TEST(ExtLostSize, LeafIntactCountZero) {
  test::require_tool("fls");
  const fs::path orig = debugfs_image("ext4");
  test::TempDir tmp;
  const fs::path img = tmp / "lost.img";
  fs::copy_file(orig, img);
  const auto deleted = fls_deleted(img);
  for (const std::string p : {"fotos/ferias.jpg", "gone.bin"}) {
    const uint64_t at = inode_at(img, inode_of(deleted, p));
    patch(img, at + 4, Bytes(4, 0));    // size, low half
    patch(img, at + 108, Bytes(4, 0));  // size, high half
    patch(img, at + 40 + 2, Bytes(2, 0));  // extent header: entries
  }
  const ExtFixtureScan s = ext_fixture_scan_file(img);
  const Found* jpg = find_named(s.found, "fotos/ferias.jpg");
  ASSERT_NE(jpg, nullptr);
  const Bytes jpeg = test::jpeg_file(30000);
  EXPECT_EQ(jpg->size, jpeg.size());
  EXPECT_EQ(jpg->note, "recuperado do inode do ext4");
  EXPECT_TRUE(ext_fixture_bytes_of(*s.source, *jpg) == jpeg);
  const Found* bin = find_named(s.found, "gone.bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->size, 20480u);  // five 4 KiB blocks
  EXPECT_EQ(bin->note, kLostSize);
  EXPECT_NE(bin->confidence, Confidence::High);
  const Bytes head = ext_fixture_bytes_of(*s.source, *bin);
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + 20000, test::random_bytes(20000, 1).begin()));
}

// Files deleted by the kernel: written through a loop mount, committed, then
// removed. The kernel clears the size and the extents and wipes the name, so
// only the journal's copies of the inode table remember where the data lay.
struct KernelVariant {
  std::string name;
  std::string mkfs;  // mke2fs arguments; the three journal tag sizes
  std::string journal_features;  // as dumpe2fs shows them
};
const std::vector<KernelVariant> kKernelVariants = {
    {"csum-v3", "-t ext4", "journal_64bit journal_checksum_v3"},  // 16-byte tags
    {"64bit", "-t ext4 -O ^metadata_csum", "journal_64bit"},      // 12-byte tags
    {"ext3", "-t ext3", "journal_incompat_revoke"},               // 8-byte tags
};
const Bytes& kernel_file() {
  static const Bytes b = test::random_bytes(50000, 7);
  return b;
}
const Bytes& kernel_jpeg() {
  static const Bytes b = test::jpeg_file(20000);
  return b;
}

fs::path kernel_image(const KernelVariant& k) {
  return test::cached_fixture("ext-kernel-" + k.name + ".img", kExtFixtureRecipe, [k](const fs::path& dir, const fs::path& img) {
    test::run("mke2fs -q " + k.mkfs + " -F " + shell_quote(img.string()) + " 16M 2>&1");
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    test::run("mount -o loop,commit=1 " + shell_quote(img.string()) + " " + m + " 2>&1");
    try {
      test::write_file(mnt / "kfile.bin", kernel_file());
      test::write_file(mnt / "kpic.jpg", kernel_jpeg());
      // Wait past the commit interval so that the inodes reach the journal
      // with their blocks, then delete.
      test::run("sync && sleep 2 && rm " + shell_quote((mnt / "kfile.bin").string()) + " " +
                shell_quote((mnt / "kpic.jpg").string()) + " && sync && sleep 2");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
}

// Written and deleted by the kernel, then: A1.jpg's inode number taken by a
// new (empty) file, so that only the journal holds its inode and the folder
// block naming it; nota.txt's block written over in place with a photo's
// first bytes before it was deleted.
const Bytes& reused_photo() {
  static const Bytes b = test::jpeg_file(9000);
  return b;
}
const Bytes& photo_head() {
  static const Bytes b(kernel_jpeg().begin(), kernel_jpeg().begin() + 32);
  return b;
}
fs::path kernel_reuse_image() {
  return test::cached_fixture("ext-kernel-reuse.img", kExtFixtureRecipe, [](const fs::path& dir, const fs::path& img) {
    test::run("mke2fs -q -t ext4 -F " + shell_quote(img.string()) + " 16M 2>&1");
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    test::run("mount -o loop,commit=1 " + shell_quote(img.string()) + " " + m + " 2>&1");
    try {
      const auto q = [&](const char* name) { return shell_quote((mnt / name).string()); };
      test::write_file(mnt / "A1.jpg", reused_photo());
      test::write_text(mnt / "nota.txt", "Nota de campo: chegada às 9h, três fotos tiradas.\n");
      // Synced: the journal holds both inodes and the folder block.
      test::run("sync && rm " + q("A1.jpg") + " && sync");
      // The lowest free inode number of the folder's group: A1.jpg's.
      test::write_file(mnt / "novo.bin", {});
      {
        std::fstream f(mnt / "nota.txt", std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(photo_head().data()), static_cast<std::streamsize>(photo_head().size()));
      }
      test::run("sync && rm " + q("nota.txt") + " && sync");
      test::run("[ \"$(stat -c %i " + q("novo.bin") + ")\" = 12 ]");  // it took A1.jpg's number
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
}

// A file whose inode number a live file took comes back from the journal's
// copy of its older life, named as the journal's folder block named it then,
// with its bytes; a text file whose block holds a photo's start now is low.
TEST(ExtKernelReuse, OlderLivesOfLiveNumbersAndOverwrittenText) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::require_tool("fls");
  const fs::path img = kernel_reuse_image();
  // sleuthkit: A1.jpg is gone from the volume; nota.txt is an orphan inode.
  const std::string fls = test::run("fls -r -d " + shell_quote(img.string()));
  EXPECT_EQ(fls.find("A1.jpg"), std::string::npos) << fls;
  EXPECT_NE(fls.find("OrphanFile-13"), std::string::npos) << fls;
  const ExtFixtureScan s = ext_fixture_scan_file(img);
  std::set<std::string> names;
  for (const Found& f : s.found) {
    SCOPED_TRACE(f.name);
    names.insert(f.name);
    EXPECT_EQ(f.dir, "");
    const Bytes b = ext_fixture_bytes_of(*s.source, f);
    if (f.name == "A1.jpg") {
      EXPECT_EQ(test::sha256_hex(b), test::sha256_hex(reused_photo()));
      EXPECT_EQ(f.confidence, Confidence::High);
      EXPECT_EQ(f.note, "recuperado do diário do ext4");
    } else {
      EXPECT_EQ(f.name, "nota.txt");
      EXPECT_EQ(test::sha256_hex(ByteSpan(b).first(std::min(b.size(), photo_head().size()))),
                test::sha256_hex(photo_head()));
      EXPECT_EQ(f.confidence, Confidence::Low);
      EXPECT_EQ(f.note, "conteúdo não confere com a extensão: provavelmente sobrescrito");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"A1.jpg", "nota.txt"}));
}

class KernelImages : public ::testing::TestWithParam<KernelVariant> {};

// Only the journal's older copies bring the files back: the inode with the
// journal in the note and the exact bytes, the name from the root folder's
// block as the journal logged it when the file was made.
TEST_P(KernelImages, DeletedFilesComeBackFromTheJournal) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::require_tool("fls");
  const fs::path img = kernel_image(GetParam());
  // sleuthkit sees only orphans: the names are gone from the volume.
  const std::string fls = test::run("fls -r -d " + shell_quote(img.string()));
  EXPECT_EQ(fls.find("kfile"), std::string::npos) << fls;
  const ExtFixtureScan s = ext_fixture_scan_file(img);
  std::set<std::string> names;
  for (const Found& f : s.found) {
    EXPECT_EQ(f.dir, "") << f.name;
    ASSERT_TRUE(f.note.has_value());
    EXPECT_NE(f.note->find("diário"), std::string::npos) << *f.note;
    const Bytes b = ext_fixture_bytes_of(*s.source, f);
    EXPECT_TRUE(b == (f.name == "kfile.bin" ? kernel_file() : kernel_jpeg())) << f.name;
    names.insert(f.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"kfile.bin", "kpic.jpg"}));
  // fls lists the two files as orphans, their inodes without names.
  size_t orphans = 0;
  for (size_t at = fls.find("OrphanFile-"); at != std::string::npos; at = fls.find("OrphanFile-", at + 1)) ++orphans;
  EXPECT_EQ(orphans, 2u) << fls;
}

// Every tag of every descriptor, with its home block and the journal block
// holding its copy, as debugfs's journal dump shows them.
TEST_P(KernelImages, JournalTagsMatchLogdump) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path img = kernel_image(GetParam());
  // The variant really has the tag size it stands for.
  const std::string features = test::run("dumpe2fs -h " + shell_quote(img.string()) + " 2>/dev/null");
  EXPECT_NE(features.find("Journal features:         " + GetParam().journal_features + "\n"), std::string::npos);
  const auto v = ext_read_groups(open_file_source(img.string()), 0);
  ASSERT_TRUE(v.has_value());
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> ours;
  for (const JournalTag& t : ext_journal_tags(*v, ext_journal_blocks(*v), {}))
    ours.emplace_back(t.home, t.data_index, t.flags & 0xF);
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> theirs;
  std::istringstream in(test::run("debugfs -R 'logdump -aO' " + shell_quote(img.string()) + " 2>/dev/null"));
  const std::regex line(R"(FS block (\d+) logged at journal block (\d+) \(flags 0x([0-9a-f]+)\))");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (std::regex_search(l, m, line))
      theirs.emplace_back(std::stoull(m[1]), std::stoull(m[2]), static_cast<uint32_t>(std::stoul(m[3], nullptr, 16)));
  }
  ASSERT_FALSE(theirs.empty());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Tags, KernelImages, ::testing::ValuesIn(kKernelVariants),
                         [](const auto& info) { return std::string(info.param.name == "csum-v3" ? "CsumV3" : info.param.name == "64bit" ? "Wide" : "Ext3"); });

ExtFixtureScan ext_fixture_scan_source(SourcePtr src, std::function<bool()> stop = {}) {
  ExtFixtureScan out;
  out.source = std::move(src);
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{out.source, ids, std::move(stop), {}, [&](Found f) { out.found.push_back(std::move(f)); }};
  out.report = scan_ext(ctx, 0);
  return out;
}

std::set<std::string> paths_of(const std::vector<Found>& found) {
  std::set<std::string> out;
  for (const Found& f : found) out.insert(f.dir.value_or("") + "/" + f.name);
  return out;
}

// A deleted file of ten blocks, some of them since taken by others: the note
// counts them, and more than half taken makes it low.
TEST(ExtReuse, BlocksTakenSinceDeletion) {
  const fs::path orig = debugfs_image("ext4");
  const ExtFixtureScan before = ext_fixture_scan_file(orig);
  const Found* ten = find_named(before.found, "ten.bin");
  ASSERT_NE(ten, nullptr);
  const auto& ex = std::get<DataLoc::Extents>(ten->data.v).extents;
  std::vector<uint64_t> blocks;
  for (const Extent& e : ex)
    for (uint64_t k = 0; k < e.len / 4096; ++k) blocks.push_back(e.offset / 4096 + k);
  ASSERT_EQ(blocks.size(), 10u);
  const auto v = ext_read_groups(open_file_source(orig.string()), 0);
  ASSERT_TRUE(v.has_value());
  struct Case {
    size_t taken;
    Confidence conf;
  };
  for (const Case c : {Case{3, Confidence::Medium}, Case{5, Confidence::Medium}, Case{6, Confidence::Low}}) {
    Bytes img = test::read_file(orig);
    for (size_t i = 0; i < c.taken; ++i) {
      const uint64_t bit = blocks[i] - v->first_data_block;
      img.at(v->groups[0].block_bitmap * 4096 + bit / 8) |= static_cast<uint8_t>(1u << (bit % 8));
    }
    const ExtFixtureScan s = ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(img)));
    const Found* f = find_named(s.found, "ten.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->note, std::to_string(c.taken) + " de 10 blocos já foram reaproveitados por outros arquivos");
    EXPECT_EQ(f->confidence, c.conf) << c.taken;
  }
}

// Damaged volumes end in an empty or partial report, never a crash or a hang.
TEST(ExtDamage, DamagedVolumes) {
  const fs::path orig = debugfs_image("ext4");
  const Bytes good = test::read_file(orig);
  const auto v = ext_read_groups(std::make_shared<MemorySource>(good), 0);
  ASSERT_TRUE(v.has_value());
  const std::set<std::string> all = paths_of(ext_fixture_scan_file(orig).found);
  const auto gone_inode = inode_of(fls_deleted(orig), "gone.bin");
  const uint64_t gone_at = v->groups[0].inode_table * 4096 + (gone_inode - 1) * v->inode_size;
  const auto journal = ext_journal_blocks(*v);
  ASSERT_FALSE(journal.empty());
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::optional<std::set<std::string>> expected;  // none: any subset of the files
    bool free_areas;
    bool subset = true;  // false: garbage read as inodes may list made-up files
  };
  const std::vector<Case> cases = {
      {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }, std::nullopt, true},
      {"cut inside the superblock", [](Bytes& b) { b.resize(1500); }, std::set<std::string>{}, false},
      {"descriptors zeroed", [&](Bytes& b) { std::fill_n(b.begin() + 4096, 64, 0); }, std::nullopt, true, false},
      {"blocks per group 0", [](Bytes& b) { std::fill_n(b.begin() + 1024 + 32, 4, 0); }, std::nullopt, true},
      {"an index node pointing at itself",
       [&](Bytes& b) {
         // The root becomes an index naming block 3000, itself an index
         // naming 3000: the tree fails and the root is no leaf to fall
         // back on, so that file is lost and no other.
         const size_t root = gone_at + 40;
         const uint8_t head[] = {0x0A, 0xF3, 1, 0, 4, 0, 1, 0};
         std::copy(std::begin(head), std::end(head), b.begin() + static_cast<ptrdiff_t>(root));
         const uint8_t entry[] = {0, 0, 0, 0, 0xB8, 0x0B, 0, 0, 0, 0, 0, 0};
         std::copy(std::begin(entry), std::end(entry), b.begin() + static_cast<ptrdiff_t>(root + 12));
         const size_t blk = 3000 * 4096;
         std::fill_n(b.begin() + static_cast<ptrdiff_t>(blk), 4096, 0);
         std::copy(std::begin(head), std::end(head), b.begin() + static_cast<ptrdiff_t>(blk));
         std::copy(std::begin(entry), std::end(entry), b.begin() + static_cast<ptrdiff_t>(blk + 12));
       },
       std::nullopt, true},
      {"a garbage journal superblock",
       [&](Bytes& b) {
         const Bytes junk = test::random_bytes(4096, 77);
         std::copy(junk.begin(), junk.end(), b.begin() + static_cast<ptrdiff_t>(journal[0] * 4096));
       },
       all, true},
  };
  for (const Case& c : cases) {
    Bytes img = good;
    c.damage(img);
    const ExtFixtureScan s = ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(img)));
    const auto got = paths_of(s.found);
    if (c.subset) EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end())) << c.what;
    if (c.expected) EXPECT_EQ(got, *c.expected) << c.what;
    EXPECT_EQ(s.report.free.has_value(), c.free_areas) << c.what;
    EXPECT_TRUE(s.report.warnings.empty()) << c.what;
  }
  {
    Bytes img = good;
    const size_t root = gone_at + 40;
    const uint8_t head[] = {0x0A, 0xF3, 1, 0, 4, 0, 1, 0};
    std::copy(std::begin(head), std::end(head), img.begin() + static_cast<ptrdiff_t>(root));
    const ExtFixtureScan s = ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(img)));
    EXPECT_EQ(find_named(s.found, "gone.bin"), nullptr);
  }
}

// Failing reads over the inode table, or a disk that stops answering part way,
// shrink the report without ending the scan.
TEST(ExtDamage, FailingReads) {
  const fs::path orig = debugfs_image("ext4");
  const Bytes good = test::read_file(orig);
  const auto v = ext_read_groups(std::make_shared<MemorySource>(good), 0);
  ASSERT_TRUE(v.has_value());
  const std::set<std::string> all = paths_of(ext_fixture_scan_file(orig).found);
  {
    auto src = std::make_shared<test::FaultySource>(good);
    src->fail_range(v->groups[0].inode_table * 4096, 4096);
    const ExtFixtureScan s = ext_fixture_scan_source(src);
    EXPECT_TRUE(s.found.empty());  // the group's table is read in one piece
    EXPECT_TRUE(s.report.free.has_value());
  }
  for (uint64_t reads : {0, 1, 2, 5, 20, 60}) {
    auto src = std::make_shared<test::FaultySource>(good);
    src->fail_after_reads(reads);
    const ExtFixtureScan s = ext_fixture_scan_source(src);
    const auto got = paths_of(s.found);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end())) << reads;
  }
  {
    auto src = std::make_shared<test::FaultySource>(good);
    src->cap_per_read(1000);
    EXPECT_EQ(paths_of(ext_fixture_scan_source(src).found), all);
  }
}

// A stop request before the first group leaves no free areas known.
TEST(ExtStop, StopsEarly) {
  const ExtFixtureScan s = ext_fixture_scan_source(open_file_source(debugfs_image("ext4").string()), [] { return true; });
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_TRUE(s.report.free->empty());
}

fs::path coherence_image() {
  return test::cached_fixture("ext-coherence.img", kExtFixtureRecipe, [](const fs::path& dir, const fs::path& img) {
    for (int i = 0; i < 9; ++i) test::write_text(dir / "src" / ("f" + std::to_string(i) + ".txt"), "x\n");
    test::run("mke2fs -q -t ext4 -b 1024 -d " + shell_quote((dir / "src").string()) + " -F " +
              shell_quote(img.string()) + " 4M 2>&1");
  });
}

// Ten root entries (nine files and lost+found) on live inodes, every folder
// with its "." entry: 11. The same entries on zeroed inodes: 6.
TEST(ExtCoherence, Scores) {
  const fs::path img = coherence_image();
  EXPECT_EQ(ext_dir_coherence(open_file_source(img.string()), 0), 11.0);
  Bytes b = test::read_file(img);
  const auto v = ext_read_groups(std::make_shared<MemorySource>(b), 0);
  ASSERT_TRUE(v.has_value());
  for (uint64_t n = 11; n <= 20; ++n) {
    const uint64_t at = v->groups[0].inode_table * v->block_size + (n - 1) * v->inode_size;
    std::fill_n(b.begin() + static_cast<ptrdiff_t>(at), v->inode_size, 0);
  }
  EXPECT_EQ(ext_dir_coherence(std::make_shared<MemorySource>(b), 0), 6.0);
  EXPECT_FALSE(ext_dir_coherence(std::make_shared<MemorySource>(Bytes(8192, 0)), 0).has_value());
  // Behind a partition start.
  Bytes shifted(1 << 20, 0);
  shifted.insert(shifted.end(), b.begin(), b.end());
  EXPECT_EQ(ext_dir_coherence(std::make_shared<MemorySource>(shifted), 1 << 20), 6.0);
}

// The rules on which inodes become files, each shown by one change to a
// debugfs image: a live name wins over a deleted-looking inode, inodes of the
// file system itself are never listed, two inodes holding the same data give
// one file, and a group whose block bitmap was never initialised is all free.
TEST(ExtReader, WhichInodesBecomeFiles) {
  const fs::path orig = debugfs_image("ext4");
  const Bytes good = test::read_file(orig);
  const auto v = ext_read_groups(std::make_shared<MemorySource>(good), 0);
  ASSERT_TRUE(v.has_value());
  const auto deleted = fls_deleted(orig);
  const uint64_t gone = inode_of(deleted, "gone.bin");
  uint64_t keep = 0;
  {
    std::istringstream in(test::run("fls -r -p " + shell_quote(orig.string())));
    std::string l;
    std::smatch m;
    const std::regex line(R"(^r/r (\d+):\tkeep\.txt$)");
    while (std::getline(in, l))
      if (std::regex_match(l, m, line)) keep = std::stoull(m[1]);
  }
  ASSERT_NE(keep, 0u);
  const auto rec_at = [&](uint64_t n) { return v->groups[0].inode_table * 4096 + (n - 1) * v->inode_size; };
  const auto copy_inode = [&](Bytes& b, uint64_t from, uint64_t to) {
    std::copy_n(good.begin() + static_cast<ptrdiff_t>(rec_at(from)), v->inode_size,
                b.begin() + static_cast<ptrdiff_t>(rec_at(to)));
  };
  const std::set<std::string> all = paths_of(ext_fixture_scan_file(orig).found);
  {
    Bytes b = good;
    ext_fixture_put32(b, rec_at(keep) + 20, 1700000000);  // a deletion time on a live file
    ext_fixture_put16(b, rec_at(keep) + 26, 0);
    EXPECT_EQ(paths_of(ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(b))).found), all);
  }
  {
    Bytes b = good;
    copy_inode(b, gone, 5);  // a reserved inode that looks like a deleted file
    std::fill_n(b.begin() + static_cast<ptrdiff_t>(rec_at(gone)), v->inode_size, 0);
    const ExtFixtureScan s = ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(b)));
    EXPECT_EQ(find_named(s.found, "gone.bin"), nullptr);
    EXPECT_EQ(s.found.size(), all.size() - 1);
  }
  {
    Bytes b = good;
    const uint64_t spare = v->inodes_per_group - 1;  // a slot mke2fs left unused
    copy_inode(b, gone, spare);
    ext_fixture_put16(b, 4096 + 28, 0);  // group 0: every inode slot counts as used
    ext_fixture_put16(b, 4096 + 50, 0);
    const ExtFixtureScan s = ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(b)));
    EXPECT_EQ(paths_of(s.found), all);  // no second file named inode_N
  }
  {
    Bytes b = good;
    ext_fixture_put16(b, 4096 + 18, le16(good, 4096 + 18) | 0x2);  // group 0: block bitmap not initialised
    const ExtFixtureScan s = ext_fixture_scan_source(std::make_shared<MemorySource>(std::move(b)));
    ASSERT_TRUE(s.report.free.has_value());
    EXPECT_EQ(*s.report.free, (std::vector<Extent>{{0, v->blocks_count * 4096, false}}));
    for (const Found& f : s.found) EXPECT_EQ(f.note->find("reaproveitados"), std::string::npos) << f.name;
  }
}

// A memory source that notes every read it answers.
class NotingSource final : public ByteSource {
 public:
  explicit NotingSource(Bytes data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    {
      std::lock_guard lock(mutex_);
      reads_.emplace_back(offset, out.size());
    }
    if (offset >= data_.size()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), data_.size() - offset));
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  std::vector<std::pair<uint64_t, size_t>> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  Bytes data_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<uint64_t, size_t>> reads_;
};

// The first bytes of the listed files are read in the order they lie on the
// disk, while the files still come out in inode order: here the lowest and
// the highest deleted inode trade their first blocks, so that the two orders
// differ.
TEST(ExtReader, FileHeadsAreReadInDiskOrder) {
  const fs::path orig = debugfs_image("ext2");
  Bytes b = test::read_file(orig);
  const auto v = ext_read_groups(std::make_shared<MemorySource>(b), 0);
  ASSERT_TRUE(v.has_value());
  const auto rec_at = [&](uint64_t n) {
    return v->groups[(n - 1) / v->inodes_per_group].inode_table * v->block_size +
           (n - 1) % v->inodes_per_group * v->inode_size;
  };
  const auto deleted = fls_deleted(orig);
  const uint64_t low = inode_of(deleted, "gone.bin"), high = deleted.rbegin()->first;
  ASSERT_LT(low, high);
  const uint64_t a = rec_at(low) + 40, z = rec_at(high) + 40;  // i_block[0]
  const uint32_t first_low = le32(b, a), first_high = le32(b, z);
  ext_fixture_put32(b, a, first_high);
  ext_fixture_put32(b, z, first_low);

  auto src = std::make_shared<NotingSource>(std::move(b));
  const ExtFixtureScan s = ext_fixture_scan_source(src);
  ASSERT_GE(s.found.size(), kExtFixtureDeleted.size());
  // Emitted in inode order: fls's order of the same files.
  std::vector<std::string> emitted, by_inode;
  for (const Found& f : s.found) emitted.push_back(f.dir.value_or("") + "/" + f.name);
  for (const auto& [n, path] : deleted)
    if (std::find(emitted.begin(), emitted.end(), "/" + path) != emitted.end()) by_inode.push_back("/" + path);
  EXPECT_EQ(emitted, by_inode);
  // Their first stored bytes, in emitted order, do not lie in disk order...
  std::vector<uint64_t> firsts;
  for (const Found& f : s.found) {
    const auto& ex = std::get<DataLoc::Extents>(f.data.v).extents;
    const auto it = std::find_if(ex.begin(), ex.end(), [](const Extent& e) { return !e.sparse; });
    ASSERT_NE(it, ex.end()) << f.name;
    firsts.push_back(it->offset);
  }
  ASSERT_FALSE(std::is_sorted(firsts.begin(), firsts.end()));
  // ...yet the reads of those heads (one read may take several) went out in
  // ascending order, and took every head.
  std::set<uint64_t> untaken(firsts.begin(), firsts.end());
  std::vector<uint64_t> head_reads;
  for (const auto& [offset, len] : src->reads()) {
    const auto from = untaken.lower_bound(offset), to = untaken.lower_bound(offset + len);
    if (from == to) continue;
    head_reads.push_back(offset);
    untaken.erase(from, to);
  }
  EXPECT_TRUE(untaken.empty());
  EXPECT_TRUE(std::is_sorted(head_reads.begin(), head_reads.end()));
}

// Behind a partition start every offset is absolute on the source.
TEST(ExtReader, PartitionStart) {
  const fs::path orig = debugfs_image("ext4");
  Bytes img(1 << 20, 0);
  const Bytes vol = test::read_file(orig);
  img.insert(img.end(), vol.begin(), vol.end());
  auto src = std::make_shared<MemorySource>(std::move(img));
  ExtFixtureScan s;
  s.source = src;
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{src, ids, {}, {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_ext(ctx, 1 << 20);
  const Found* jpg = find_named(s.found, "fotos/ferias.jpg");
  ASSERT_NE(jpg, nullptr);
  EXPECT_TRUE(ext_fixture_bytes_of(*src, *jpg) == test::jpeg_file(30000));
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_GE(s.report.free->front().offset, 1u << 20);
}

// ext writes its folders from the root down ("/fotos"); the results tree
// names them as FAT's are named ("fotos"), with no nameless folder above
// them, and the files of the root directory are the root's ("/ (raiz)" on
// the page). Checked against fls's paths; each folder the tree names picks
// exactly the files fls lists in it.
TEST(ExtFolders, ResultsTreeNamesFoldersAsFatDoes) {
  test::require_tool("mke2fs");
  test::require_tool("fls");
  const fs::path img = debugfs_image("ext4");
  const ExtFixtureScan s = ext_fixture_scan_file(img);
  std::map<std::string, size_t> below;  // folder path → files at or below it
  size_t in_root = 0;
  for (const auto& [inode, path] : fls_deleted(img)) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) ++in_root;
    for (size_t at = path.find('/'); at != std::string::npos && at <= slash; at = path.find('/', at + 1))
      ++below[path.substr(0, at)];
  }
  ASSERT_FALSE(below.empty());
  const nlohmann::json facets = compute_facets(std::span<const Found>(s.found));
  std::map<std::string, size_t> tree;
  for (const auto& f : facets["folders"]) {
    const std::string p = f["path"].get<std::string>();
    EXPECT_FALSE(p.empty() || p.front() == '/') << p;
    EXPECT_EQ(f["name"], p.substr(p.rfind('/') + 1));
    tree[p] = f["count"].get<size_t>();
  }
  EXPECT_EQ(tree, below);
  EXPECT_EQ(facets["root"], in_root);
  for (const auto& [folder, count] : below)
    EXPECT_EQ(filter_found(query_from_json(nlohmann::json{{"folder", folder}}.dump()), s.found).size(), count) << folder;
  EXPECT_EQ(filter_found(query_from_json(R"({"folder":"@raiz"})"), s.found).size(), in_root);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DebugfsImages, ::testing::Values("ext2", "ext3", "ext4"));

}  // namespace
}  // namespace zelto
