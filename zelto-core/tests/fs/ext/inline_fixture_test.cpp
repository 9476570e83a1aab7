// Tiny files and folders that ext4 keeps inside their inodes (the
// inline_data feature), on volumes made by the field's own tools: one written
// and emptied by the kernel through a loop mount (it frees the inodes but
// leaves their size and bytes; recent kernels wipe the names), one written
// and emptied by debugfs inside inline folders (the names stay in the
// folders' slack). Checked against sleuthkit's fls and icat.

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

#include "fs/ext/reader.hpp"
#include "support/found_bytes.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

const std::vector<std::string> kInlineRecipe = {"zelto-core/tests/fs/ext/inline_fixture_test.cpp"};

// Text of a given length (the files are named .txt, and text is what their
// first bytes are checked for).
Bytes inline_content(size_t size, uint64_t seed) {
  std::string s;
  for (uint64_t i = 0; s.size() < size; ++i) s += "linha " + std::to_string(seed * 1000 + i) + " do caso\n";
  s.resize(size);
  return Bytes(s.begin(), s.end());
}

struct InlineFile {
  std::string path;
  size_t size;
  bool deleted;
};
// Kernel volume: "pasta" is made by the kernel, so it is an inline folder;
// "sub" goes with rm -r.
const std::vector<InlineFile>& kernel_files() {
  static const std::vector<InlineFile> f = {
      {"um.txt", 1, true},          {"quase.txt", 59, true},      {"cheio.txt", 60, true},
      {"passa.txt", 61, true},      {"cem.txt", 100, true},       {"vazio.txt", 0, true},
      {"fica.txt", 30, false},      {"pasta/a.txt", 20, true},    {"pasta/vivo.txt", 70, false},
      {"pasta/sub/b.txt", 90, true}, {"pasta/sub/c.txt", 8, true},
  };
  return f;
}

fs::path inline_kernel_image() {
  return test::cached_fixture("ext-inline-kernel.img", kInlineRecipe, [](const fs::path& dir, const fs::path& img) {
    test::run("mke2fs -q -t ext4 -O inline_data -I 256 -F " + shell_quote(img.string()) + " 16M 2>&1");
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    test::run("mount -o loop " + shell_quote(img.string()) + " " + m + " 2>&1");
    try {
      fs::create_directories(mnt / "pasta" / "sub");
      uint64_t seed = 0;
      for (const InlineFile& f : kernel_files()) test::write_file(mnt / f.path, inline_content(f.size, seed++));
      test::run("sync");
      std::string rm = "rm -r " + shell_quote((mnt / "pasta" / "sub").string());
      for (const InlineFile& f : kernel_files())
        if (f.deleted && f.path.rfind("pasta/sub/", 0) != 0) rm += " " + shell_quote((mnt / f.path).string());
      test::run(rm + " && sync");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
}

// debugfs's mkdir makes inline folders; "pasta" and "deep" stay inline,
// "sub" outgrows its inode and moves to a block. Its rm frees the inode and
// merges the entry into the one before it, name and all.
fs::path inline_debugfs_image() {
  return test::cached_fixture("ext-inline-debugfs.img", kInlineRecipe, [](const fs::path& dir, const fs::path& img) {
    const std::vector<std::pair<std::string, size_t>> files = {{"a.txt", 12}, {"b.txt", 40}, {"c.txt", 100},
                                                               {"d.txt", 9},  {"e.txt", 61}};
    std::map<std::string, fs::path> local;
    uint64_t seed = 20;
    for (const auto& [name, size] : files) {
      local[name] = dir / name;
      test::write_file(local[name], inline_content(size, seed++));
    }
    test::run("mke2fs -q -t ext4 -O inline_data -I 256 -F " + shell_quote(img.string()) + " 8M 2>&1");
    const auto write = [&](const std::string& name) { return "write " + local[name].string() + " " + name + "\n"; };
    const std::string cmds = "mkdir pasta\ncd pasta\nmkdir sub\ncd sub\n" + write("a.txt") + write("b.txt") +
                             write("c.txt") + "mkdir deep\ncd deep\n" + write("d.txt") + write("e.txt") +
                             "cd /\nrm /pasta/sub/b.txt\nrm /pasta/sub/c.txt\nrm /pasta/sub/deep/e.txt\n";
    test::write_text(dir / "cmds", cmds);
    test::run("debugfs -w -f " + shell_quote((dir / "cmds").string()) + " " + shell_quote(img.string()) + " 2>&1");
  });
}

struct InlineScan {
  SourcePtr source;
  std::vector<Found> found;
};
InlineScan inline_scan(const fs::path& img) {
  InlineScan s;
  s.source = open_file_source(img.string());
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{s.source, ids, {}, {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  scan_ext(ctx, 0);
  return s;
}

// fls -r -d -p: inode → path of every deleted regular file.
std::map<uint64_t, std::string> inline_fls_deleted(const fs::path& img) {
  std::map<uint64_t, std::string> out;
  std::istringstream in(test::run("fls -r -d -p " + shell_quote(img.string())));
  const std::regex line(R"(^[-r]/r \* (\d+)(\(realloc\))?:\t(.*)$)");
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_match(l, m, line) && std::stoull(m[1]) != 0) out[std::stoull(m[1])] = m[3];
  return out;
}

Bytes inline_icat(const fs::path& img, uint64_t inode, const fs::path& tmp) {
  const fs::path out = tmp / ("icat-" + std::to_string(inode));
  test::run("icat " + shell_quote(img.string()) + " " + std::to_string(inode) + " > " + shell_quote(out.string()));
  return test::read_file(out);
}

// Whether debugfs says the inode keeps its data inline.
bool debugfs_says_inline(const fs::path& img, const std::string& path) {
  const std::string stat = test::run("debugfs -R " + shell_quote("stat " + path) + " " + shell_quote(img.string()) + " 2>/dev/null");
  return stat.find("Flags: 0x10000000") != std::string::npos;
}

// The path we list a file under: its folder and name, or what fls calls an
// orphan whose name is gone.
std::string listed_as(const Found& f) {
  if (!f.dir && f.name.rfind("inode_", 0) == 0) return "$OrphanFiles/OrphanFile-" + f.name.substr(6);
  const std::string d = f.dir.value_or("");
  return (d.empty() ? "" : d.substr(1) + "/") + f.name;
}

// Every deleted file whose bytes icat reads is listed once, under fls's path
// (when the kernel wiped the name: the path it was written to, which the
// journal still gives, or else an orphan of the same inode number), with
// exactly icat's bytes; an emptied file (icat reads nothing) and the live
// files are not listed.
TEST(ExtInline, KernelFreedTinyFilesMatchSleuthkit) {
  if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
  for (const char* tool : {"mke2fs", "fls", "icat", "debugfs"}) test::require_tool(tool);
  const fs::path img = inline_kernel_image();
  ASSERT_TRUE(debugfs_says_inline(img, "/pasta"));
  ASSERT_TRUE(debugfs_says_inline(img, "/fica.txt"));
  const auto deleted = inline_fls_deleted(img);
  size_t expected_deleted = 0;
  for (const InlineFile& f : kernel_files()) expected_deleted += f.deleted;
  ASSERT_EQ(deleted.size(), expected_deleted);

  const InlineScan s = inline_scan(img);
  std::map<std::string, const Found*> ours;
  for (const Found& f : s.found) EXPECT_TRUE(ours.emplace(listed_as(f), &f).second) << "twice: " << listed_as(f);
  test::TempDir tmp;
  std::multiset<Bytes> originals;
  std::map<Bytes, std::string> written_as;  // contents → the path they were written to
  uint64_t seed = 0;
  for (const InlineFile& f : kernel_files()) {
    const Bytes b = inline_content(f.size, seed++);
    if (f.deleted && f.size != 0) originals.insert(b);
    written_as[b] = f.path;
  }
  size_t recovered = 0;
  for (const auto& [inode, path] : deleted) {
    const Bytes theirs = inline_icat(img, inode, tmp.path());
    auto it = ours.find(path);
    // What sleuthkit sees as an orphan the journal may still name: then
    // under the path it was written to.
    if (it == ours.end() && path.rfind("$OrphanFiles/", 0) == 0 && written_as.count(theirs))
      it = ours.find(written_as.at(theirs));
    if (theirs.empty()) {
      EXPECT_EQ(it, ours.end()) << path;
      continue;
    }
    ++recovered;
    ASSERT_NE(it, ours.end()) << path;
    const Found& f = *it->second;
    EXPECT_EQ(f.size, theirs.size()) << path;
    EXPECT_TRUE(test::found_bytes(*s.source, f) == theirs) << path;
    EXPECT_EQ(f.origin, Origin::Ext);
    // Nothing of it can have been reused (text has no signature to
    // confirm, so new_found leaves it at medium).
    EXPECT_NE(f.confidence, Confidence::Low) << path;
    EXPECT_EQ(f.note, "recuperado do inode do ext4") << path;
    EXPECT_TRUE(std::holds_alternative<DataLoc::Resident>(f.data.v)) << path;
    EXPECT_TRUE(f.modified.has_value() && f.created.has_value()) << path;
    // The oracle reads what was written.
    EXPECT_EQ(originals.count(theirs), 1u) << path;
  }
  EXPECT_EQ(recovered, originals.size());
  EXPECT_EQ(s.found.size(), recovered);
}

// Inline folders are walked like any other: through the inline "pasta" the
// walk reaches "sub" and the names left in its slack; the inline "deep"
// below it still holds the name of a deleted file in its own slack. Names,
// folders and bytes are those of fls and icat.
TEST(ExtInline, NamesInInlineFoldersMatchSleuthkit) {
  for (const char* tool : {"mke2fs", "debugfs", "fls", "icat"}) test::require_tool(tool);
  const fs::path img = inline_debugfs_image();
  ASSERT_TRUE(debugfs_says_inline(img, "/pasta"));
  ASSERT_FALSE(debugfs_says_inline(img, "/pasta/sub"));
  ASSERT_TRUE(debugfs_says_inline(img, "/pasta/sub/deep"));
  const auto deleted = inline_fls_deleted(img);
  std::set<std::string> theirs_paths;
  for (const auto& [n, p] : deleted) theirs_paths.insert(p);
  ASSERT_EQ(theirs_paths, (std::set<std::string>{"pasta/sub/b.txt", "pasta/sub/c.txt", "pasta/sub/deep/e.txt"}));

  const InlineScan s = inline_scan(img);
  std::map<std::string, const Found*> ours;
  for (const Found& f : s.found) ours.emplace(listed_as(f), &f);
  ASSERT_EQ(ours.size(), s.found.size());
  test::TempDir tmp;
  for (const auto& [inode, path] : deleted) {
    const auto it = ours.find(path);
    ASSERT_NE(it, ours.end()) << path;
    EXPECT_TRUE(test::found_bytes(*s.source, *it->second) == inline_icat(img, inode, tmp.path())) << path;
    EXPECT_EQ(it->second->note, "recuperado do inode do ext4") << path;
  }
  EXPECT_EQ(s.found.size(), deleted.size());
}

}  // namespace
}  // namespace zelto
