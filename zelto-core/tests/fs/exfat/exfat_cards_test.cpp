// The exFAT reader against small cards made by mkfs.exfat and written and
// emptied through exfat-fuse, one card per shape of trouble: names outside
// the basic plane, a deleted folder whose directory lies in clusters apart,
// fragmented deleted files. Checked against what was written and against
// sleuthkit's fls and icat.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace zelto
