// md arrays with their superblocks at each position (0.90 and 1.0 at the
// end, 1.2 at 4 KiB), whole and degraded, scanned deep from their members:
// what the scan finds is what a deep scan of the array's own image finds,
// compared by content. The array's content is made by mkfs.ext4, mkfs.fat,
// sfdisk, mtools and debugfs; the members by the tests' own striper and
// superblock writer, each member accepted by mdadm --examine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "assemble/assemble.hpp"
#include "open/open.hpp"
#include "scan/driver.hpp"
#include "support/found_bytes.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

fs::path md_tests_dir() { return test::source_dir() / "zelto-core/tests"; }

const fs::path& array_content(const std::string& kind) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  const fs::path img = test::cached_fixture(
      "array-content-" + kind + ".img", {"zelto-core/tests/assemble/make_array_content.sh"},
      [&](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"mkfs.ext4", "debugfs", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "fls", "icat"})
          test::require_tool(t);
        test::run("bash " + test::shell_quoted(md_tests_dir() / "assemble/make_array_content.sh") + " " + kind + " " +
                  test::shell_quoted(out) + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return made.emplace(kind, img).first->second;
}

// The members of the array over the content of `kind`: striped (64 KiB,
// left-symmetric) and each wrapped with a superblock of `version`; a folder
// of md0, md1, ... in role order, cached.
fs::path md_members(const std::string& version, const std::string& kind, const std::string& level, int disks) {
  std::string v = version;
  std::replace(v.begin(), v.end(), '.', '_');
  return test::cached_fixture(
      "md-" + v + "-" + kind + "-" + level + ".d",
      {"zelto-core/tests/assemble/make_array_content.sh", "zelto-core/tests/raid/striper.py",
       "zelto-core/tests/raid/md_superblock.py"},
      [&](const fs::path& tmp, const fs::path& out) {
        fs::create_directories(tmp / "stripes");
        fs::create_directories(tmp / "members");
        test::run("python3 " + test::shell_quoted(md_tests_dir() / "raid/striper.py") + " " +
                  test::shell_quoted(array_content(kind)) + " " + test::shell_quoted(tmp / "stripes") + " " + level +
                  " " + std::to_string(disks) + " 65536 left-symmetric");
        for (int role = 0; role < disks; ++role) {
          test::run("python3 " + test::shell_quoted(md_tests_dir() / "raid/md_superblock.py") + " " +
                    test::shell_quoted(tmp / "stripes" / ("m" + std::to_string(role))) + " " +
                    test::shell_quoted(tmp / "members" / ("md" + std::to_string(role))) + " --version " + version +
                    " --level " + level.substr(1) + " --layout 2 --chunk 65536 --raid-disks " +
                    std::to_string(disks) + " --role " + std::to_string(role) +
                    " --events 5 --uuid 5a5a5a5a000011112222333344445555 --name host:tabela");
        }
        fs::rename(tmp / "members", out);
      });
}

// What a deep scan finds, by content: the name of each file a file system
// lists (carved files by their kind, their names being counters) with the
// sha256 of the bytes recovery reads for it.
std::multiset<std::string> deep_scan(const SourcePtr& source, ScanOptions options) {
  options.mode = ScanMode::Deep;
  test::RecordingSink sink;
  EXPECT_EQ(run_scan(source, options, std::nullopt, {}, [] { return false; }, sink), std::nullopt);
  std::map<uint64_t, Found> by_id;
  for (const Found& f : sink.found) by_id[f.id] = f;
  for (const Found& f : sink.updated) by_id[f.id] = f;
  std::multiset<std::string> out;
  for (const auto& [id, f] : by_id) {
    const std::string what = f.origin == Origin::Carved ? "(carved)." + f.ext : f.name;
    out.insert(what + " " + test::sha256_hex(test::found_bytes(*source, f)));
  }
  return out;
}

const std::multiset<std::string>& image_scan(const std::string& kind) {
  static std::map<std::string, std::multiset<std::string>> done;
  auto it = done.find(kind);
  if (it == done.end()) it = done.emplace(kind, deep_scan(open_source(array_content(kind).string()), {})).first;
  return it->second;
}

struct Shape {
  const char* name;
  int level;  // md level number
  int disks;
  std::vector<int> missing;  // roles left out
};

struct Case {
  std::string version;
  std::string kind;
  Shape shape;
};

std::string case_name(const Case& c) {
  std::string v = c.version;
  std::replace(v.begin(), v.end(), '.', '_');
  return "v" + v + "_" + c.kind + "_" + c.shape.name;
}

class MdPositions : public ::testing::TestWithParam<Case> {};

TEST_P(MdPositions, DeepScanOfTheMembersIsTheScanOfTheArray) {
  const Case& c = GetParam();
  test::require_tool("mdadm");
  const std::multiset<std::string>& want = image_scan(c.kind);
  // The reference holds the deleted photo as sleuthkit's icat reads it, and
  // the photo only carving finds.
  const std::string img = test::shell_quoted(array_content(c.kind));
  const std::string deleted = c.kind == "ext4" ? "foto2.jpg" : "_oto2.jpg";
  const std::string inode = test::run("fls -r " + std::string(c.kind == "ext4" ? "" : "-o 2048 ") + img +
                                      " | sed -n 's/.*\\* \\([0-9]*\\):\\t" + deleted + "$/\\1/p' | tr -d '\\n'");
  const std::string sha = test::run("icat " + std::string(c.kind == "ext4" ? "" : "-o 2048 ") + img + " " + inode +
                                    " | sha256sum | cut -c1-64");
  std::string listed;
  for (const std::string& w : want) listed += w + "\n";
  ASSERT_EQ(want.count(deleted + " " + sha.substr(0, 64)), 1u) << listed;
  ASSERT_NE(listed.find("(carved).jpg"), std::string::npos) << listed;

  const std::string level = c.shape.level == 5 ? "r5" : "r6";
  const fs::path dir = md_members(c.version, c.kind, level, c.shape.disks);
  std::vector<fs::path> present;
  for (int role = 0; role < c.shape.disks; ++role) {
    const fs::path member = dir / ("md" + std::to_string(role));
    const std::string exam = test::run("mdadm --examine " + test::shell_quoted(member) + " 2>&1");
    EXPECT_NE(exam.find("correct"), std::string::npos) << exam;
    EXPECT_NE(exam.find(level == "r5" ? "raid5" : "raid6"), std::string::npos) << exam;
    if (std::find(c.shape.missing.begin(), c.shape.missing.end(), role) == c.shape.missing.end())
      present.push_back(member);
  }

  Assembly assembly;
  for (size_t i = 1; i < present.size(); ++i) assembly.members.push_back(present[i].string());
  const Assembled a = assemble_storage(open_source(present[0].string()), assembly);
  std::string messages;
  for (const std::string& m : a.messages) messages += m + "\n";
  const std::string name = std::string(c.shape.level == 5 ? "RAID 5" : "RAID 6") +
                           (c.version == "0.90" ? " 5a5a5a5a000011112222333344445555" : " host:tabela");
  const std::string built = c.shape.missing.empty()
                                ? name + " montado."
                                : name + ": montado sem " + std::to_string(c.shape.missing.size()) +
                                      " membro(s) (modo degradado).";
  EXPECT_NE(messages.find(built), std::string::npos) << messages;
  // The scanned member is wholly the array's: no table or gap of its own.
  EXPECT_TRUE(a.raid_member) << messages;

  ScanOptions options;
  options.extra_parts = a.parts;
  options.covered = a.covered;
  options.skip_primary = a.raid_member;
  const std::multiset<std::string> got = deep_scan(a.source, options);
  EXPECT_EQ(got, want);
}

std::vector<Case> cases() {
  const Shape shapes[] = {
      {"r5_whole", 5, 3, {}},
      {"r5_one_missing", 5, 3, {0}},
      {"r6_two_missing", 6, 4, {0, 2}},
  };
  std::vector<Case> out;
  for (const char* version : {"0.90", "1.0", "1.2"})
    for (const char* kind : {"ext4", "fat32"})
      for (const Shape& s : shapes) out.push_back({version, kind, s});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, MdPositions, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace zelto
