// The exFAT reader against small cards made by mkfs.exfat and written and
// emptied through exfat-fuse, one card per shape of trouble: names outside
// the basic plane, a deleted folder whose directory lies in clusters apart,
// fragmented deleted files. Checked against what was written and against
// sleuthkit's fls and icat.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/exfat/place.hpp"
#include "fs/fat/claims.hpp"
#include "fs/exfat/reader.hpp"
#include "support/exfat_cards.hpp"
#include "support/found_bytes.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kCardsRecipe = {"zelto-core/tests/fs/exfat/exfat_cards_test.cpp",
                                               "zelto-core/tests/support/exfat_cards.cpp"};

struct CardScan {
  SourcePtr source;
  FsReport report;
  std::vector<Found> found;
  std::map<std::string, const Found*> by_path;
};

CardScan scan_card(const fs::path& img) {
  CardScan s;
  s.source = open_file_source(img.string());
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{s.source, ids, {}, {}, [&](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_exfat(ctx, 0);
  for (const Found& f : s.found) s.by_path[f.dir ? *f.dir + "/" + f.name : f.name] = &f;
  return s;
}

// `fls -r -d -p`: the deleted regular files by path, with their metadata
// addresses.
std::map<std::string, uint64_t> fls_deleted(const fs::path& img) {
  test::require_tool("fls");
  std::map<std::string, uint64_t> out;
  std::istringstream in(test::run("fls -r -d -p " + test::shell_quoted(img)));
  const std::regex line(R"(^r/r \* (\d+):\t(.*)$)");
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_match(l, m, line)) out[m[2]] = std::stoull(m[1]);
  return out;
}

Bytes icat(const fs::path& img, uint64_t inode) {
  test::require_tool("icat");
  const std::string out = test::run("icat " + test::shell_quoted(img) + " " + std::to_string(inode));
  return Bytes(out.begin(), out.end());
}

Bytes content_for(const std::string& name, size_t size) { return test::random_bytes(size, std::hash<std::string>{}(name)); }

class ExfatCards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::exfat_fuse_missing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Names of every width: NameLength counts UTF-16 units, and a character
// outside the basic plane takes two of them, its pair split over two name
// entries where it falls on the fifteenth unit.
struct NameCase {
  const char* what;
  const char* path;
  const char* ext;
};
const NameCase kNames[] = {
    {"ASCII", "plain.txt", "txt"},
    {"accented", "ação é.txt", "txt"},
    {"one emoji", "a\xF0\x9F\x98\x80.bin", "bin"},
    {"two emoji", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89.jpg", "jpg"},
    {"exactly 15 units, one name entry", "abcdefghijk.pdf", "pdf"},
    {"15 units ending in a pair", "abcdefghijklm\xF0\x9F\x98\x80", ""},
    {"15 characters, the pair split over two name entries", "abcdefghijklmn\xF0\x9F\x98\x80", ""},
    {"a pair split over two entries, then the extension", "abcdefghijklmn\xF0\x9F\x98\x80.mp3", "mp3"},
    {"in a folder named with an emoji", "d\xF0\x9F\x98\x80/dentro.txt", "txt"},
};

fs::path names_card() {
  return test::exfat_fuse_card("exfat-names", kCardsRecipe, "8M", "4K", [](const fs::path& mnt, const fs::path&) {
    for (const NameCase& c : kNames) {
      fs::create_directories((mnt / c.path).parent_path());
      test::write_file(mnt / c.path, content_for(c.path, 700));
    }
    for (const NameCase& c : kNames) fs::remove(mnt / c.path);
    fs::remove(mnt / "d\xF0\x9F\x98\x80");
  });
}

TEST_F(ExfatCards, NamesAreTheUnitsTheirLengthCounts) {
  const fs::path img = names_card() / "card.img";
  const CardScan s = scan_card(img);
  const std::map<std::string, uint64_t> fls = fls_deleted(img);
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fls.contains(c.path)) << "fls does not list " << c.path;
    const auto it = s.by_path.find(c.path);
    ASSERT_NE(it, s.by_path.end()) << c.path;
    const Found& f = *it->second;
    EXPECT_EQ(f.ext, c.ext);
    EXPECT_TRUE(test::found_bytes(*s.source, f) == icat(img, fls.at(c.path)));
    EXPECT_TRUE(test::found_bytes(*s.source, f) == content_for(c.path, 700));
  }
  EXPECT_EQ(s.found.size(), std::size(kNames));
}


// A deleted folder whose directory grew into a second cluster that is not
// the next one (the files' data lay between): exfat-fuse clears a fragmented
// chain on deletion, so only the first cluster is known. In "três" (sets of
// three entries, 42 to a cluster) a set runs from the first cluster into the
// second, which proves the second the folder's own; in "quatro" (sets of
// four, 32 to a cluster) none does, so the second cluster's files, and a
// folder whose set lies there, are listed in a lost folder of their own.
struct FolderFile {
  std::string path;
  std::string listed;  // where the reader must list it; "*" stands for the lost folder
};

std::vector<FolderFile> folder_files() {
  std::vector<FolderFile> out;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "arquivo " + std::to_string(100 + i) + ".txt";  // 15 units
    out.push_back({"três/" + name, "três/" + name});
  }
  for (int i = 0; i < 40; ++i) {
    const std::string name = "documento número " + std::to_string(100 + i) + ".txt";  // 24 units
    out.push_back({"quatro/" + name, i < 32 ? "quatro/" + name : "*/" + name});
  }
  for (int i = 0; i < 5; ++i) {
    const std::string name = "nota " + std::to_string(i) + ".txt";
    out.push_back({"quatro/sub pasta de notas/" + name, "*/sub pasta de notas/" + name});
  }
  return out;
}

fs::path folders_card() {
  return test::exfat_fuse_card("exfat-folders", kCardsRecipe, "16M", "4K", [](const fs::path& mnt, const fs::path&) {
    for (const FolderFile& f : folder_files()) {
      fs::create_directories((mnt / f.path).parent_path());
      test::write_file(mnt / f.path, content_for(f.path, 2000));
    }
    fs::remove_all(mnt / "três");
    fs::remove_all(mnt / "quatro");
  });
}

TEST_F(ExfatCards, ADeletedFolderInClustersApartIsListedWhole) {
  const fs::path img = folders_card() / "card.img";
  const CardScan s = scan_card(img);
  const std::regex lost(R"(\[pasta perdida \d+\])");
  std::set<std::string> lost_folders;
  for (const FolderFile& f : folder_files()) {
    SCOPED_TRACE(f.path);
    const Found* found = nullptr;
    if (f.listed.starts_with("*/")) {
      const std::string rest = f.listed.substr(1);
      for (const auto& [path, file] : s.by_path) {
        const size_t slash = path.find('/');
        if (path.ends_with(rest) && std::regex_match(path.substr(0, slash), lost) && path.size() == slash + rest.size()) {
          found = file;
          lost_folders.insert(path.substr(0, slash));
        }
      }
    } else if (const auto it = s.by_path.find(f.listed); it != s.by_path.end()) {
      found = it->second;
    }
    ASSERT_NE(found, nullptr) << "not listed as " << f.listed;
    EXPECT_TRUE(test::found_bytes(*s.source, *found) == content_for(f.path, 2000));
  }
  EXPECT_EQ(lost_folders.size(), 1u);  // one second cluster, one lost folder
  EXPECT_EQ(s.found.size(), folder_files().size());

  // sleuthkit lists the files it can name under the same paths, and gives
  // the bytes of those it cannot name (as orphans) as the reader does.
  const std::map<std::string, uint64_t> fls = fls_deleted(img);
  std::set<Bytes> ours;
  for (const Found& f : s.found) ours.insert(test::found_bytes(*s.source, f));
  size_t named = 0, orphans = 0;
  for (const auto& [path, inode] : fls) {
    if (path.starts_with("$OrphanFiles/")) {
      ++orphans;
      const Bytes b = icat(img, inode);
      if (!b.empty()) EXPECT_TRUE(ours.contains(b)) << path;
      continue;
    }
    ++named;
    EXPECT_TRUE(s.by_path.contains(path)) << path;
  }
  EXPECT_GT(named, 60u);
  EXPECT_GT(orphans, 0u);
}

// Deleted files that were not contiguous: exfat-fuse clears their chain, so
// the first cluster and then the free clusters after it are taken, passing
// over those in use. Each case is a card of its own (every new file starts
// in the first hole there is).
struct FragmentCase {
  const char* what;
  std::vector<std::pair<std::string, size_t>> steps;  // "+name" writes size bytes, "-name" deletes
  const char* file;                                   // the deleted file looked at
  bool exact;
  Confidence confidence;
  const char* note;
};

const FragmentCase kFragments[] = {
    {"a live file lies between the pieces",
     {{"+a.bin", 8192}, {"+b.bin", 8192}, {"+c.bin", 8192}, {"-b.bin", 0}, {"+frag.bin", 20000}, {"-frag.bin", 0}},
     "frag.bin", true, Confidence::Medium, exfat::kFragmentedNote},
    // d.bin's set is still there and names the first cluster of the second
    // hole: the guess passes where another deleted file began, and the two
    // were written within the same second, so nothing tells which one the
    // clusters hold. Right here, but it cannot say more than low.
    {"three pieces around two live files",
     {{"+a.bin", 4096}, {"+b.bin", 8192}, {"+c.bin", 4096}, {"+d.bin", 8192}, {"+e.bin", 4096}, {"-b.bin", 0},
      {"-d.bin", 0}, {"+frag.bin", 30000}, {"-frag.bin", 0}},
     "frag.bin", true, Confidence::Low, fat::kClustersDisputedNote},
    // The file between the pieces is gone too: the free clusters after the
    // first piece are its, and the guess is wrong; it must not say more than
    // low.
    {"the file between the pieces deleted as well",
     {{"+a.bin", 8192}, {"+b.bin", 8192}, {"+c.bin", 8192}, {"-b.bin", 0}, {"+frag.bin", 20000}, {"-frag.bin", 0},
      {"-c.bin", 0}},
     "frag.bin", false, Confidence::Low, fat::kClustersDisputedNote},
    // Its first cluster went to a file written after the deletion.
    {"the first cluster taken again",
     {{"+a.bin", 8192}, {"+b.bin", 8192}, {"+c.bin", 8192}, {"-b.bin", 0}, {"+frag.bin", 20000}, {"-frag.bin", 0},
      {"+a name of four entries.bin", 3000}},
     "frag.bin", false, Confidence::Low, kExfatReusedNote},
    {"contiguous, for contrast",
     {{"+a.bin", 8192}, {"+whole.bin", 20000}, {"-whole.bin", 0}}, "whole.bin", true, Confidence::High, nullptr},
};

fs::path fragment_card(const FragmentCase& c, size_t index) {
  return test::exfat_fuse_card("exfat-fragments-" + std::to_string(index), kCardsRecipe, "4M", "4K",
                               [&](const fs::path& mnt, const fs::path&) {
                                 for (const auto& [step, size] : c.steps) {
                                   const std::string name = step.substr(1);
                                   if (step[0] == '+') test::write_file(mnt / name, content_for(name, size));
                                   else fs::remove(mnt / name);
                                 }
                               });
}

TEST_F(ExfatCards, FragmentedDeletedFilesTakeTheFreeClustersOnly) {
  for (size_t i = 0; i < std::size(kFragments); ++i) {
    const FragmentCase& c = kFragments[i];
    SCOPED_TRACE(c.what);
    const fs::path img = fragment_card(c, i) / "card.img";
    const CardScan s = scan_card(img);
    const auto it = s.by_path.find(c.file);
    ASSERT_NE(it, s.by_path.end());
    const Found& f = *it->second;
    size_t size = 0;
    for (const auto& [step, n] : c.steps)
      if (step == std::string("+") + c.file) size = n;
    EXPECT_EQ(test::found_bytes(*s.source, f) == content_for(c.file, size), c.exact);
    // .bin has no signature to check, so a high one shows as medium.
    EXPECT_EQ(f.confidence, c.confidence == Confidence::High ? Confidence::Medium : c.confidence);
    EXPECT_EQ(f.note, c.note ? std::optional<std::string>(c.note) : std::nullopt);
    EXPECT_TRUE(fls_deleted(img).contains(c.file));
  }
}

// A file written over by a later one, and two files appended to in turns,
// all deleted, through exfat-fuse under a frozen clock: the interleaved pair
// and A at 10:00:00, B ten minutes later into A's first clusters (exfat-fuse
// gives a new file the first free cluster). exfat-fuse clears the chains of
// the interleaved pair when they are deleted, so theirs are guessed.
struct ReuseCardFile {
  const char* path;
  size_t size;
};
const ReuseCardFile kReuseCardFiles[] = {
    {"par/primeiro.bin", 6 * 4096}, {"par/segundo.bin", 6 * 4096 - 100}, {"velho/antigo.bin", 45000},
    {"novo/novo.bin", 18000},
};

fs::path reuse_card() {
  const auto write = [](const fs::path& mnt, const std::string& path, size_t size) {
    test::write_file(mnt / path, content_for(path, size));
  };
  return test::exfat_fuse_card_at(
      "exfat-reuse", kCardsRecipe, "4M", "4K",
      {{"2024-03-10 10:00:00",
        [&](const fs::path& mnt) {
          for (const char* d : {"par", "velho", "novo"}) fs::create_directories(mnt / d);
          write(mnt, "keep1.bin", 4096);
          // A cluster each turn, each write reaching exfat-fuse before the next.
          const Bytes p = content_for(kReuseCardFiles[0].path, kReuseCardFiles[0].size);
          const Bytes q = content_for(kReuseCardFiles[1].path, kReuseCardFiles[1].size);
          std::ofstream pf(mnt / kReuseCardFiles[0].path, std::ios::binary), qf(mnt / kReuseCardFiles[1].path, std::ios::binary);
          for (size_t at = 0; at < p.size(); at += 4096) {
            pf.write(reinterpret_cast<const char*>(p.data() + at), 4096).flush();
            const size_t n = std::min<size_t>(4096, q.size() - at);
            qf.write(reinterpret_cast<const char*>(q.data() + at), static_cast<std::streamsize>(n)).flush();
          }
          pf.close(), qf.close();
          if (!pf || !qf) throw std::runtime_error("cannot write the interleaved pair");
          write(mnt, "keep2.bin", 4096);
          write(mnt, kReuseCardFiles[2].path, kReuseCardFiles[2].size);
          fs::remove(mnt / kReuseCardFiles[2].path);
        }},
       {"2024-03-10 10:10:00", [&](const fs::path& mnt) {
          write(mnt, kReuseCardFiles[3].path, kReuseCardFiles[3].size);
          for (const char* p : {"novo/novo.bin", "par/primeiro.bin", "par/segundo.bin"}) fs::remove(mnt / p);
        }}});
}

// Every deleted file is listed; none with wrong bytes says more than low;
// the older of the reused pair says why; the newer one keeps its bytes.
TEST_F(ExfatCards, TheOlderFileOfAReusedPairIsLowAndSaysWhy) {
  const fs::path img = reuse_card() / "card.img";
  const CardScan s = scan_card(img);
  std::set<std::string> expected;
  for (const ReuseCardFile& f : kReuseCardFiles) expected.insert(f.path);
  std::set<std::string> listed;
  for (const auto& [path, f] : s.by_path) listed.insert(path);
  EXPECT_EQ(listed, expected);
  std::set<std::string> fls_paths;
  for (const auto& [path, inode] : fls_deleted(img)) fls_paths.insert(path);
  EXPECT_EQ(fls_paths, expected);

  const auto right = [&](const ReuseCardFile& w) {
    return test::found_bytes(*s.source, *s.by_path.at(w.path)) == content_for(w.path, w.size);
  };
  for (const ReuseCardFile& w : kReuseCardFiles) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(s.by_path.contains(w.path));
    const Found& f = *s.by_path.at(w.path);
    if (!right(w)) {
      EXPECT_EQ(f.confidence, Confidence::Low);
      EXPECT_TRUE(f.note.has_value());
    }
  }
  const Found& older = *s.by_path.at("velho/antigo.bin");
  EXPECT_FALSE(right(kReuseCardFiles[2]));
  EXPECT_EQ(older.confidence, Confidence::Low);
  EXPECT_EQ(older.note, std::optional<std::string>(kExfatReusedNote));
  // .bin has no signature to check: a high one shows as medium.
  const Found& newer = *s.by_path.at("novo/novo.bin");
  EXPECT_TRUE(right(kReuseCardFiles[3]));
  EXPECT_EQ(newer.confidence, Confidence::Medium);
  EXPECT_EQ(newer.note, std::nullopt);
  // Written at one time, in turns: either guess may be wrong (both are).
  for (const ReuseCardFile& w : {kReuseCardFiles[0], kReuseCardFiles[1]}) {
    SCOPED_TRACE(w.path);
    EXPECT_FALSE(right(w));
    EXPECT_EQ(s.by_path.at(w.path)->confidence, Confidence::Low);
    EXPECT_EQ(s.by_path.at(w.path)->note, std::optional<std::string>(fat::kClustersDisputedNote));
  }
}

}  // namespace
}  // namespace zelto
