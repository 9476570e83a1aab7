// md arrays with their superblocks at each position (0.90 and 1.0 at the
// end, 1.2 at 4 KiB), whole and degraded, scanned deep from their members:
// what the scan finds is what a deep scan of the array's own image finds,
// compared by content. Then 1.2 members whose superblock was wiped: their
// data still begin 1 MiB in, which discovery finds and a geometry given by
// hand can say, and a wrong geometry given by hand is warned of. The array's content is made by mkfs.ext4, mkfs.fat,
// sfdisk, mtools and debugfs; the members by the tests' own striper and
// superblock writer, each member accepted by mdadm --examine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "assemble/assemble.hpp"
#include "open/open.hpp"
#include "types/assembly.hpp"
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

// The members of the RAID 5 over the ext4 content with a 1.2 superblock
// whose data begin 1 MiB in, each superblock then overwritten with zeros (as
// when the metadata is wiped): md0, md1, md2 in role order, cached.
fs::path wiped_members() {
  static const fs::path dir = test::cached_fixture(
      "md-1_2-wiped-ext4-r5.d",
      {"zelto-core/tests/assemble/make_array_content.sh", "zelto-core/tests/raid/striper.py",
       "zelto-core/tests/raid/md_superblock.py"},
      [](const fs::path&, const fs::path& out) {
        const fs::path made = md_members("1.2", "ext4", "r5", 3);
        fs::create_directories(out);
        for (int role = 0; role < 3; ++role) {
          const std::string name = "md" + std::to_string(role);
          test::run("cp --sparse=always " + test::shell_quoted(made / name) + " " + test::shell_quoted(out / name));
          test::run("dd if=/dev/zero of=" + test::shell_quoted(out / name) +
                    " bs=4096 seek=1 count=1 conv=notrunc status=none");
          // No superblock is left for mdadm to read.
          EXPECT_EQ(test::run("mdadm --examine " + test::shell_quoted(out / name) + " >/dev/null 2>&1 && echo found || true"),
                    "");
        }
      });
  return dir;
}

// The wiped members assembled as the request `assembly` asks (its members
// filled in), with its messages.
Assembled assemble_wiped(nlohmann::json assembly) {
  const fs::path dir = wiped_members();
  assembly["members"] = {(dir / "md1").string(), (dir / "md2").string()};
  return assemble_storage(open_source((dir / "md0").string()), decode_value<Assembly>(assembly));
}

std::string joined(const std::vector<std::string>& messages) {
  std::string s;
  for (const std::string& m : messages) s += m + "\n";
  return s;
}

std::multiset<std::string> scan_assembled(const Assembled& a) {
  ScanOptions options;
  options.extra_parts = a.parts;
  options.covered = a.covered;
  options.skip_primary = a.raid_member;
  return deep_scan(a.source, options);
}

const std::string kNothingReads = "Nenhum volume nem sistema de arquivos foi reconhecido no RAID montado";
const std::string kReadsWrong = "O sistema de arquivos do RAID montado com os parâmetros informados não lê de forma coerente";

// With nothing given, discovery tries the usual data offsets and finds the
// array 1 MiB into each member: the scan is the array image's own.
TEST(WipedSuperblock, DiscoveryFindsTheDataOffset) {
  test::require_tool("mdadm");
  const Assembled a = assemble_wiped({{"raid", nlohmann::json::object()}});
  const std::string messages = joined(a.messages);
  EXPECT_NE(messages.find("Parâmetros do RAID descobertos: RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos "
                          "discos [0, 1, 2]"),
            std::string::npos)
      << messages;
  EXPECT_NE(messages.find("Os dados do RAID começam a 1024 KiB do início de cada disco."), std::string::npos)
      << messages;
  EXPECT_EQ(scan_assembled(a), image_scan("ext4"));
}

// A geometry given whole, data offset included, assembles the array as it
// is given: no warning, and the scan is the array image's own.
TEST(WipedSuperblock, GivenGeometryCarriesTheDataOffset) {
  test::require_tool("mdadm");
  const Assembled a = assemble_wiped(
      {{"raid",
        {{"level", "r5"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}, {"order", {0, 1, 2}}, {"data_offset_kb", 1024}}}});
  const std::string messages = joined(a.messages);
  EXPECT_EQ(messages.find(kNothingReads), std::string::npos) << messages;
  EXPECT_EQ(messages.find(kReadsWrong), std::string::npos) << messages;
  EXPECT_EQ(scan_assembled(a), image_scan("ext4"));
}

// A wrong geometry given by hand is still taken as given, but the examiner
// is told that nothing reads under it, or that its file system does not
// read coherently (a chunk of 16 KiB reads the ext4 volume's start, and
// its tree only in part).
TEST(WipedSuperblock, WrongGivenGeometryIsWarnedOf) {
  test::require_tool("mdadm");
  const struct {
    const char* name;
    nlohmann::json raid;
    const std::string& warning;
  } cases[] = {
      {"the data offset left out",
       {{"level", "r5"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}, {"order", {0, 1, 2}}}, kNothingReads},
      {"a wrong chunk",
       {{"level", "r5"}, {"chunk_kb", 16}, {"layout", "left-symmetric"}, {"order", {0, 1, 2}}, {"data_offset_kb", 1024}},
       kReadsWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string messages = joined(assemble_wiped({{"raid", c.raid}}).messages);
    EXPECT_NE(messages.find(c.warning), std::string::npos) << messages;
  }
}

}  // namespace
}  // namespace zelto
