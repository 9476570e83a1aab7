// Names of files in folders removed whole, from the journal's copies of the
// folders' blocks: on journals built byte by byte, one rule at a time, and on
// ext4 and ext3 volumes where the kernel removed a folder of a few hundred
// files (an htree folder, and a folder inside it), checked against the files
// the test wrote and against sleuthkit, which sees only orphans there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/ext/journal.hpp"
#include "fs/ext/journal_names.hpp"
#include "fs/ext/reader.hpp"
#include "fs/ext/volume.hpp"
#include "support/found_bytes.hpp"
#include "support/tools.hpp"
#include "types/found_files.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;

// A 1 KiB-block volume of 256 blocks in one group: 32 inodes of 128 bytes in
// blocks 5 to 8 (eight to a block), and a journal of 50 blocks at block 150
// (8-byte tags). Each transaction is one descriptor followed by its blocks.
constexpr uint64_t kJnBs = 1024;
constexpr uint64_t kJnTable = 5;
constexpr uint64_t kJnJournal = 150;
constexpr uint64_t kJnJournalLen = 50;
constexpr uint32_t kJnMagic = 0xC03B3998;
constexpr uint16_t kJnDir = 040755;
constexpr uint16_t kJnFile = 0100644;

void jn_put(Bytes& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

struct JnVolume {
  Bytes img = Bytes(256 * kJnBs, 0);
  uint64_t next = 1;  // the next free journal block
  JnVolume() {
    const size_t sb = 1024;
    jn_put(img, sb + 0, 32, 4);
    jn_put(img, sb + 4, 256, 4);
    jn_put(img, sb + 20, 1, 4);
    jn_put(img, sb + 32, 8192, 4);
    jn_put(img, sb + 40, 32, 4);
    jn_put(img, sb + 56, 0xEF53, 2);
    jn_put(img, sb + 76, 1, 4);
    jn_put(img, sb + 88, 128, 2);
    jn_put(img, 2 * kJnBs + 8, kJnTable, 4);
    const size_t j = kJnJournal * kJnBs;
    test::put_be32(img, j, kJnMagic);
    test::put_be32(img, j + 4, 4);
    test::put_be32(img, j + 12, kJnBs);
    test::put_be32(img, j + 16, kJnJournalLen);
    test::put_be32(img, j + 20, 1);
  }
  // Logs whole blocks (home block, bytes) in one transaction.
  void transaction(uint32_t sequence, const std::vector<std::pair<uint32_t, Bytes>>& blocks) {
    const size_t d = (kJnJournal + next) * kJnBs;
    test::put_be32(img, d, kJnMagic);
    test::put_be32(img, d + 4, 1);
    test::put_be32(img, d + 8, sequence);
    size_t off = 12;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint32_t flags = (i == 0 ? 0 : 0x2) | (i + 1 == blocks.size() ? 0x8 : 0);
      test::put_be32(img, d + off, blocks[i].first);
      test::put_be32(img, d + off + 4, flags);
      off += 8 + ((flags & 0x2) ? 0 : 16);
      std::copy(blocks[i].second.begin(), blocks[i].second.end(),
                img.begin() + static_cast<ptrdiff_t>((kJnJournal + next + 1 + i) * kJnBs));
    }
    next += 1 + blocks.size();
  }
};

// An inode record: a folder or file of `size` bytes with an extent root of
// one entry, a leaf entry (logical 0 → `block`, `count` blocks) or, with
// `depth` 1, an index entry pointing to leaf block `block`.
Bytes jn_inode(uint16_t mode, uint16_t links, uint32_t generation, uint64_t block, uint32_t count = 1,
               uint16_t depth = 0, uint32_t extra_flags = 0) {
  Bytes r(128, 0);
  jn_put(r, 0, mode, 2);
  jn_put(r, 4, count * kJnBs, 4);
  jn_put(r, 26, links, 2);
  jn_put(r, 32, 0x80000 | extra_flags, 4);
  jn_put(r, 40, 0xF30A, 2);
  jn_put(r, 42, 1, 2);
  jn_put(r, 44, 4, 2);
  jn_put(r, 46, depth, 2);
  if (depth == 0) {
    jn_put(r, 52, 0, 4);
    jn_put(r, 56, count, 2);
    jn_put(r, 60, block, 4);
  } else {
    jn_put(r, 52, 0, 4);
    jn_put(r, 56, block, 4);
  }
  jn_put(r, 100, generation, 4);
  return r;
}

// An extent leaf block: logical 0 → `block`.
Bytes jn_leaf(uint64_t block) {
  Bytes b(kJnBs, 0);
  jn_put(b, 0, 0xF30A, 2);
  jn_put(b, 2, 1, 2);
  jn_put(b, 4, (kJnBs - 12) / 12, 2);
  jn_put(b, 12, 0, 4);
  jn_put(b, 16, 1, 2);
  jn_put(b, 20, block, 4);
  return b;
}

// An inode-table block holding the given records (inode numbers of one block).
Bytes jn_table(const std::map<uint64_t, Bytes>& records) {
  Bytes b(kJnBs, 0);
  for (const auto& [n, r] : records) std::copy(r.begin(), r.end(), b.begin() + static_cast<ptrdiff_t>(((n - 1) % 8) * 128));
  return b;
}
uint32_t jn_table_block(uint64_t n) { return static_cast<uint32_t>(kJnTable + (n - 1) / 8); }

struct JnEntry {
  uint64_t inode;
  std::string name;
  bool deleted = false;  // merged into the record before it, as unlink leaves it
};
// A directory block of the entries in order; a deleted first entry keeps its
// record with inode 0.
Bytes jn_dir_block(const std::vector<JnEntry>& entries) {
  Bytes b(kJnBs, 0);
  size_t at = 0;
  std::vector<size_t> starts;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JnEntry& e = entries[i];
    const size_t len = (8 + e.name.size() + 3) & ~size_t{3};
    const size_t rec = i + 1 == entries.size() ? kJnBs - at : len;
    jn_put(b, at, e.deleted && i == 0 ? 0 : e.inode, 4);
    jn_put(b, at + 4, rec, 2);
    b[at + 6] = static_cast<uint8_t>(e.name.size());
    std::copy(e.name.begin(), e.name.end(), b.begin() + static_cast<ptrdiff_t>(at + 8));
    starts.push_back(at);
    at += rec;
  }
  // Deleted entries after the first: the live record before swallows them.
  for (size_t i = entries.size(); i-- > 1;) {
    if (!entries[i].deleted) continue;
    size_t p = i - 1;
    while (p > 0 && entries[p].deleted) --p;
    const size_t end = i + 1 < entries.size() ? starts[i + 1] : kJnBs;
    jn_put(b, starts[p] + 4, end - starts[p], 2);
  }
  return b;
}

struct JnAnswer {
  std::string name;
  uint64_t parent;
  uint32_t generation;
  bool operator==(const JnAnswer&) const = default;
};
std::optional<JnAnswer> jn_find(const JnVolume& jv, uint64_t n, uint32_t generation) {
  const auto v = ext_read_groups(std::make_shared<MemorySource>(jv.img), 0);
  if (!v) throw std::runtime_error("synthetic volume refused");
  std::vector<uint64_t> blocks;
  for (uint64_t i = 0; i < kJnJournalLen; ++i) blocks.push_back(kJnJournal + i);
  const std::vector<JournalTag> tags = ext_journal_tags(*v, blocks, {});
  ExtJournalNames names(*v, blocks, tags);
  ext_journal_copies(*v, blocks, tags, {}, names.watch());
  const ExtJournalName* j = names.find(n, generation);
  if (!j) return std::nullopt;
  return JnAnswer{j->name, j->parent, j->parent_generation};
}

// Folder 12 (generation 77) holds file 13 (generation 5) in its block 100.
const Bytes kJnFolder = jn_inode(kJnDir, 2, 77, 100);
Bytes jn_file(uint16_t links) { return jn_inode(kJnFile, links, 5, 200); }
std::pair<uint32_t, Bytes> jn_inodes(const Bytes& folder, const Bytes& file) {
  return {jn_table_block(12), jn_table({{12, folder}, {13, file}})};
}

TEST(ExtJournalNames, NamesOnlyWhereOneTransactionProvesThem) {
  const JnAnswer f_txt{"f.txt", 12, 77};
  struct Case {
    const char* what;
    std::function<void(JnVolume&)> build;
    std::optional<JnAnswer> want;  // for inode 13 of generation 5
  };
  const std::vector<Case> cases = {
      {"a live entry in a block its folder maps, the file logged alive beside it",
       [](JnVolume& j) { j.transaction(5, {jn_inodes(kJnFolder, jn_file(1)), {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}}); },
       f_txt},
      {"a block the folder's inode does not map",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 101), jn_file(1)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       std::nullopt},
      {"the file's inode not logged in that transaction",
       [](JnVolume& j) {
         j.transaction(5, {{jn_table_block(12), jn_table({{12, kJnFolder}})},
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
         j.transaction(6, {jn_inodes(kJnFolder, jn_file(1))});
       },
       std::nullopt},
      {"the folder's inode not logged in that transaction",
       [](JnVolume& j) {
         j.transaction(4, {jn_inodes(kJnFolder, jn_file(1))});
         j.transaction(5, {{jn_table_block(13), jn_table({{13, jn_file(1)}})},
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       std::nullopt},
      {"a deleted entry, the file unlinked in the same transaction",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(kJnFolder, jn_file(0)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt", true}})}});
       },
       f_txt},
      {"a deleted entry whose file is still linked",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(kJnFolder, jn_file(1)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt", true}})}});
       },
       std::nullopt},
      {"a live entry whose file is unlinked",
       [](JnVolume& j) { j.transaction(5, {jn_inodes(kJnFolder, jn_file(0)), {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}}); },
       std::nullopt},
      {"two deleted names for the file in one transaction",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(kJnFolder, jn_file(0)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "a.txt", true}, {14, "x"}, {13, "b.txt", true}})}});
       },
       std::nullopt},
      {"the live name beats a later deleted one",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(kJnFolder, jn_file(1)), {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
         j.transaction(6, {jn_inodes(kJnFolder, jn_file(0)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "b.txt", true}})}});
       },
       f_txt},
      {"a rename: the newer live name",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(kJnFolder, jn_file(1)), {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "a.txt"}})}});
         j.transaction(6, {jn_inodes(kJnFolder, jn_file(1)), {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       f_txt},
      {"the first block of an htree folder holds no names",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 100, 1, 0, 0x1000), jn_file(1)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       std::nullopt},
      {"a deleted first entry, the file's entry merged into it",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 100, 2), jn_file(0)),
                           {101, jn_dir_block({{14, "velho.txt", true}, {13, "f.txt", true}})}});
       },
       f_txt},
      {"an inner extent block as the journal logged it before",
       [](JnVolume& j) {
         j.transaction(4, {{90, jn_leaf(100)}});
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 90, 1, 1), jn_file(1)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       f_txt},
      {"an unreadable map: the folder's first block names it by its own \".\"",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 90, 1, 1), jn_file(1)),
                           {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       f_txt},
      {"an unreadable map, and a first block that is another folder's",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 90, 1, 1), jn_file(1)),
                           {100, jn_dir_block({{11, "."}, {2, ".."}, {13, "f.txt"}})}});
       },
       std::nullopt},
      {"an inner extent block logged only later (and zero on the volume), the block not a first one",
       [](JnVolume& j) {
         j.transaction(5, {jn_inodes(jn_inode(kJnDir, 2, 77, 90, 1, 1), jn_file(1)),
                           {100, jn_dir_block({{13, "f.txt"}})}});
         j.transaction(6, {{90, jn_leaf(100)}});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    JnVolume j;
    c.build(j);
    EXPECT_EQ(jn_find(j, 13, 5), c.want) << c.what;
    // Another life of the inode number never gets the name.
    EXPECT_EQ(jn_find(j, 13, 6), std::nullopt) << c.what;
  }
}

// The reader puts the journal's names to use: a deleted file whose folder
// the journal names too is listed under the folder's path; where nothing
// names the folder, under a lost folder that says which inode it was.
TEST(ExtJournalNames, TheReaderListsFilesUnderTheirFolders) {
  for (const bool folder_named : {false, true}) {
    JnVolume j;
    jn_put(j.img, 1024 + 224, 8, 4);  // the journal's inode
    const Bytes root = jn_inode(kJnDir, 3, 0, 60);
    Bytes journal = jn_inode(0100600, 1, 0, kJnJournal, kJnJournalLen);
    const size_t table = kJnTable * kJnBs;
    std::copy(root.begin(), root.end(), j.img.begin() + static_cast<ptrdiff_t>(table + 128));
    std::copy(journal.begin(), journal.end(), j.img.begin() + static_cast<ptrdiff_t>(table + 7 * 128));
    const Bytes live_root = jn_dir_block({{2, "."}, {2, ".."}});
    std::copy(live_root.begin(), live_root.end(), j.img.begin() + static_cast<ptrdiff_t>(60 * kJnBs));
    // File 13 as the volume holds it now: freed, its extents cleared.
    Bytes freed = jn_inode(kJnFile, 0, 5, 0);
    jn_put(freed, 20, 1700000000, 4);
    jn_put(freed, 42, 0, 2);
    std::copy(freed.begin(), freed.end(), j.img.begin() + static_cast<ptrdiff_t>(table + kJnBs + 4 * 128));
    const Bytes data = test::random_bytes(kJnBs, 77);
    std::copy(data.begin(), data.end(), j.img.begin() + static_cast<ptrdiff_t>(200 * kJnBs));
    std::vector<std::pair<uint32_t, Bytes>> logged = {jn_inodes(kJnFolder, jn_file(1)),
                                                      {100, jn_dir_block({{12, "."}, {2, ".."}, {13, "f.txt"}})}};
    if (folder_named) {
      logged.push_back({static_cast<uint32_t>(kJnTable), jn_table({{2, root}, {8, journal}})});
      logged.push_back({60, jn_dir_block({{2, "."}, {2, ".."}, {12, "pasta"}})});
    }
    j.transaction(5, logged);

    const SourcePtr src = std::make_shared<MemorySource>(j.img);
    std::vector<Found> found;
    std::atomic<uint64_t> ids{1};
    FsCtx ctx{src, ids, {}, {}, [&found](Found f) { found.push_back(std::move(f)); }};
    scan_ext(ctx, 0);
    ASSERT_EQ(found.size(), 1u) << folder_named;
    EXPECT_EQ(found[0].name, "f.txt");
    EXPECT_EQ(found[0].dir, folder_named ? "/pasta" : "/[pasta perdida 12]");
    EXPECT_TRUE(test::found_bytes(*src, found[0]) == data);
  }
}

// Volumes where the kernel removed a folder whole: "pasta" of a few hundred
// files, large enough to be an htree folder, and "pasta/sub" inside it. The
// files' contents and names are the test's own.
struct JnKernel {
  std::string name;
  std::string mkfs;
};
const std::vector<JnKernel> kJnKernels = {
    {"ext4", "-t ext4"},  // extents, metadata_csum (directory block tails), 16-byte tags
    {"ext3", "-t ext3"},  // block maps with an indirect block, 8-byte tags
};

std::map<std::string, Bytes> jn_truth() {
  std::map<std::string, Bytes> t;
  for (int i = 0; i < 600; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "pasta/arquivo-%04d.bin", i);
    t[name] = test::random_bytes(300 + (i * 37) % 2500, 1000 + i);
  }
  for (int i = 0; i < 20; ++i) t["pasta/sub/nota-" + std::to_string(i) + ".txt"] = test::random_bytes(1500 + i, 5000 + i);
  return t;
}

// The image, and lsattr's flags of the folder before its removal.
struct JnImage {
  fs::path image;
  std::string flags;
};
JnImage jn_kernel_image(const JnKernel& k) {
  const fs::path dir = test::cached_fixture("ext-removed-folder-" + k.name, {"zelto-core/tests/fs/ext/journal_names_test.cpp"},
                                            [k](const fs::path& tmp, const fs::path& out) {
    fs::create_directories(out);
    const std::string img = shell_quote((out / "vol.img").string());
    test::run("mke2fs -q " + k.mkfs + " -F " + img + " 32M 2>&1");
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    const std::string m = shell_quote(mnt.string());
    test::run("mount -o loop " + img + " " + m + " 2>&1");
    try {
      fs::create_directories(mnt / "pasta" / "sub");
      for (const auto& [path, bytes] : jn_truth()) test::write_file(mnt / path, bytes);
      test::run("sync && lsattr -d " + shell_quote((mnt / "pasta").string()) + " > " +
                shell_quote((out / "flags.txt").string()));
      test::run("rm -rf " + shell_quote((mnt / "pasta").string()) + " && sync");
    } catch (...) {
      test::run("umount " + m + " 2>&1 || true");
      throw;
    }
    test::run("umount " + m + " 2>&1");
  });
  return {dir / "vol.img", test::read_text(dir / "flags.txt")};
}

class JnKernelImages : public ::testing::TestWithParam<JnKernel> {};

// Every file of the removed folder comes back with its name, its folder and
// its bytes; no file gets a name that is not its own. sleuthkit finds none
// of the names.
TEST_P(JnKernelImages, RemovedFolderKeepsItsNames) {
  if (const std::string why = test::loop_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::require_tool("fls");
  const JnImage fx = jn_kernel_image(GetParam());
  // lsattr's "I": the folder was an htree.
  EXPECT_NE(fx.flags.substr(0, fx.flags.find(' ')).find('I'), std::string::npos) << fx.flags;
  const std::string fls = test::run("fls -r -d -p " + shell_quote(fx.image.string()));
  EXPECT_EQ(fls.find("arquivo-"), std::string::npos) << fls;

  const SourcePtr src = open_file_source(fx.image.string());
  std::vector<Found> found;
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{src, ids, {}, {}, [&found](Found f) { found.push_back(std::move(f)); }};
  scan_ext(ctx, 0);
  const std::map<std::string, Bytes> truth = jn_truth();
  std::set<std::string> seen;
  for (const Found& f : found) {
    const std::string path = f.dir.value_or("") + "/" + f.name;
    const auto it = truth.find(path.substr(1));
    ASSERT_NE(it, truth.end()) << "a name that is no file's: " << path;
    EXPECT_TRUE(seen.insert(path).second) << path;
    EXPECT_TRUE(test::found_bytes(*src, f) == it->second) << path;
  }
  EXPECT_EQ(seen.size(), truth.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, JnKernelImages, ::testing::ValuesIn(kJnKernels),
                         [](const auto& info) { return info.param.name == "ext4" ? std::string("Ext4") : std::string("Ext3"); });

}  // namespace
}  // namespace zelto
