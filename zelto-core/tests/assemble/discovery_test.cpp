// Disks of RAID 5 and RAID 6 arrays without any metadata (striped by the
// tests' own striper from volumes the file systems' tools made: FAT32 and
// ext4, each bare at offset 0 and behind an MBR), given whole or with one or
// two disks missing, in a shuffled order, with chunks of 32, 64 and 512 KiB:
// the storage assembly either discovers the right geometry or refuses
// saying why, and a deep scan of what it assembles never gives wrong bytes
// at "média" or "alta". Every file read through the discovered geometry
// carries the note saying so. The truth is the deep scan of the volume's own
// image, whose deleted photo sleuthkit's icat reads alike.
//
// Then md 1.2 members whose superblocks were wiped, their data 128 MiB in
// (what mdadm chooses on large disks; sparse members), found by discovery
// alone and by the given offset with the disk order still to find; a data
// offset no usual one names, found from the one superblock left; a member
// whose superblock was wiped, scanned with the others given as members; and
// a GPT disk on 1.2 members, read through them without a warning of a
// damaged GPT (sgdisk -v finds no problem in the array's image).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "assemble/assemble.hpp"
#include "open/open.hpp"
#include "partition/layout.hpp"
#include "scan/discovered.hpp"
#include "scan/driver.hpp"
#include "support/found_bytes.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"
#include "types/assembly.hpp"

namespace zelto {
namespace discovery_table {
namespace {

namespace fs = std::filesystem;

fs::path tests_dir() { return test::source_dir() / "zelto-core/tests"; }

const fs::path& content_image(const std::string& kind) {
  static std::map<std::string, fs::path> made;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  const fs::path img = test::cached_fixture(
      "array-content-" + kind + ".img", {"zelto-core/tests/assemble/make_array_content.sh"},
      [&](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"mkfs.ext4", "debugfs", "sfdisk", "mkfs.fat", "mcopy", "cjpeg"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(tests_dir() / "assemble/make_array_content.sh") + " " + kind + " " +
                  test::shell_quoted(out) + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return made.emplace(kind, img).first->second;
}

// The members striper.py makes of `kind`'s volume: m0, m1, ... in role
// order, their empty stretches left as holes.
fs::path striped_members(const std::string& kind, const std::string& level, int disks, uint64_t chunk_kib) {
  return test::cached_fixture(
      "array-content-" + kind + "-" + level + "-" + std::to_string(disks) + "-" + std::to_string(chunk_kib) + ".d",
      {"zelto-core/tests/assemble/make_array_content.sh", "zelto-core/tests/raid/striper.py"},
      [&](const fs::path&, const fs::path& out) {
        test::require_tool("fallocate");
        test::run("python3 " + test::shell_quoted(tests_dir() / "raid/striper.py") + " " +
                  test::shell_quoted(content_image(kind)) + " " + test::shell_quoted(out) + " " + level + " " +
                  std::to_string(disks) + " " + std::to_string(chunk_kib * 1024));
        for (int i = 0; i < disks; ++i) test::run("fallocate -d " + test::shell_quoted(out / ("m" + std::to_string(i))));
      });
}

// Every file a deep scan finds with its confidence: the map from id to the
// last record the sink got.
std::map<uint64_t, Found> deep_scan_files(const SourcePtr& source, ScanOptions options) {
  options.mode = ScanMode::Deep;
  test::RecordingSink sink;
  EXPECT_EQ(run_scan(source, options, std::nullopt, {}, [] { return false; }, sink), std::nullopt);
  std::map<uint64_t, Found> by_id;
  for (const Found& f : sink.found) by_id[f.id] = f;
  for (const Found& f : sink.updated) by_id[f.id] = f;
  return by_id;
}

// A file by content: the name a file system lists (carved files by their
// kind) with the sha256 of the bytes recovery reads for it.
std::string by_content(const ByteSource& source, const Found& f) {
  const std::string what = f.origin == Origin::Carved ? "(carved)." + f.ext : f.name;
  return what + " " + test::sha256_hex(test::found_bytes(source, f));
}

// The deep scan of the volume's own image, by content.
const std::multiset<std::string>& truth(const std::string& kind) {
  static std::map<std::string, std::multiset<std::string>> done;
  if (auto it = done.find(kind); it != done.end()) return it->second;
  const SourcePtr image = open_source(content_image(kind).string());
  std::multiset<std::string> files;
  for (const auto& [id, f] : deep_scan_files(image, {})) files.insert(by_content(*image, f));
  // sleuthkit reads the deleted photo alike.
  const bool mbr = kind == "fat32" || kind == "ext4-mbr";
  const bool ext = kind.starts_with("ext4");
  const std::string deleted = ext ? "foto2.jpg" : "_oto2.jpg";
  const std::string img = test::shell_quoted(content_image(kind));
  const std::string offset = mbr ? "-o 2048 " : "";
  const std::string inode = test::run("fls -r " + offset + img + " | sed -n 's/.*\\* \\([0-9]*\\):\\t" + deleted +
                                      "$/\\1/p' | tr -d '\\n'");
  const std::string sha = test::run("icat " + offset + img + " " + inode + " | sha256sum | cut -c1-64 | tr -d '\\n'");
  std::string listed;
  for (const std::string& f : files) listed += f + "\n";
  EXPECT_EQ(files.count(deleted + " " + sha), 1u) << kind << "\n" << listed;
  return done.emplace(kind, std::move(files)).first->second;
}

const std::string kRefused = "não foi possível descobrir os parâmetros do RAID";

struct Case {
  const char* name;
  const char* kind;
  const char* level;  // "r5" or "r6"
  int disks;
  uint64_t chunk_kib;
  std::vector<int> missing;  // roles left out
  // The geometry must be found (where the volume holds enough photos
  // across chunks); otherwise a refusal is as good an answer.
  bool must_find;
};

class NoMetadata : public ::testing::TestWithParam<Case> {};

TEST_P(NoMetadata, FoundRightOrRefusedNeverWrongBytes) {
  const Case& c = GetParam();
  for (const char* t : {"fls", "icat"}) test::require_tool(t);
  const std::multiset<std::string>& want = truth(c.kind);
  const fs::path dir = striped_members(c.kind, c.level, c.disks, c.chunk_kib);
  // The disks present, given last role first.
  std::vector<std::string> given;
  for (int role = c.disks - 1; role >= 0; --role)
    if (std::find(c.missing.begin(), c.missing.end(), role) == c.missing.end())
      given.push_back((dir / ("m" + std::to_string(role))).string());
  Assembly assembly;
  assembly.raid = RaidSpec{};
  assembly.members.assign(given.begin() + 1, given.end());
  Assembled a;
  try {
    a = assemble_storage(open_source(given[0]), assembly);
  } catch (const CoreError& e) {
    EXPECT_FALSE(c.must_find) << e.display();
    EXPECT_TRUE(e.display().starts_with(kRefused + ": ")) << e.display();
    return;
  }
  std::string messages;
  for (const std::string& m : a.messages) messages += m + "\n";
  ASSERT_EQ(a.discovered.size(), 1u) << messages;

  ScanOptions options;
  options.extra_parts = a.parts;
  options.covered = a.covered;
  options.skip_primary = a.raid_member;
  options.discovered = a.discovered;
  std::multiset<std::string> got;
  for (const auto& [id, f] : deep_scan_files(a.source, options)) {
    const std::string file = by_content(*a.source, f);
    got.insert(file);
    if (f.confidence != Confidence::Low) EXPECT_EQ(want.count(file), 1u) << file << "\n" << messages;
    EXPECT_TRUE(f.note && f.note->find(kDiscoveredNote) != std::string::npos) << file;
  }
  if (c.must_find) {
    const std::string level = std::string(c.level) == "r5" ? "RAID 5" : "RAID 6";
    EXPECT_NE(messages.find("Parâmetros do RAID descobertos: " + level + ", faixa de " + std::to_string(c.chunk_kib) +
                            " KiB, layout LeftSymmetric"),
              std::string::npos)
        << messages;
    EXPECT_EQ(got, want) << messages;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoMetadata,
    ::testing::Values(
        // What was taken wrong: three disks of a RAID 5 of 64 KiB over FAT32
        // with photos, and any two of them.
        Case{"fat32_r5_whole_64", "fat32", "r5", 3, 64, {}, true},
        Case{"fat32_r5_without_third_64", "fat32", "r5", 3, 64, {2}, true},
        Case{"fat32_r5_without_second_64", "fat32", "r5", 3, 64, {1}, true},
        Case{"fat32_r5_without_first_64", "fat32", "r5", 3, 64, {0}, true},
        Case{"fat32_bare_r5_whole_32", "fat32-bare", "r5", 3, 32, {}, true},
        Case{"fat32_bare_r6_without_two_64", "fat32-bare", "r6", 4, 64, {0, 3}, false},
        Case{"fat32_r6_without_one_512", "fat32", "r6", 4, 512, {1}, false},
        Case{"ext4_r5_without_one_32", "ext4", "r5", 3, 32, {1}, false},
        Case{"ext4_r6_whole_64", "ext4", "r6", 4, 64, {}, false},
        Case{"ext4_mbr_r6_without_two_32", "ext4-mbr", "r6", 4, 32, {1, 2}, false},
        Case{"ext4_mbr_r5_whole_512", "ext4-mbr", "r5", 3, 512, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// md 1.2 members of a RAID 5 of 64 KiB over `image` (striped, each wrapped
// by the tests' superblock writer with its data `offset` bytes in, mdadm
// --examine accepting each), then their superblocks overwritten with zeros
// save those of the roles in `kept`: md0, md1, md2, cached.
fs::path md12_members(const std::string& name, const fs::path& image, const std::vector<std::string>& recipe,
                      uint64_t offset, const std::vector<int>& kept) {
  std::vector<std::string> files = recipe;
  files.push_back("zelto-core/tests/raid/striper.py");
  files.push_back("zelto-core/tests/raid/md_superblock.py");
  return test::cached_fixture(name + ".d", files, [&](const fs::path& tmp, const fs::path& out) {
    test::require_tool("mdadm");
    test::run("python3 " + test::shell_quoted(tests_dir() / "raid/striper.py") + " " + test::shell_quoted(image) + " " +
              test::shell_quoted(tmp) + " r5 3 65536 left-symmetric");
    fs::create_directories(out);
    for (int role = 0; role < 3; ++role) {
      const fs::path member = out / ("md" + std::to_string(role));
      test::run("python3 " + test::shell_quoted(tests_dir() / "raid/md_superblock.py") + " " +
                test::shell_quoted(tmp / ("m" + std::to_string(role))) + " " + test::shell_quoted(member) +
                " --version 1.2 --level 5 --layout 2 --chunk 65536 --raid-disks 3 --role " + std::to_string(role) +
                " --events 5 --uuid 6b6b6b6b000011112222333344445555 --name host:grande --data-offset " +
                std::to_string(offset));
      const std::string exam = test::run("mdadm --examine " + test::shell_quoted(member) + " 2>&1");
      EXPECT_NE(exam.find("Data Offset : " + std::to_string(offset / 512) + " sectors"), std::string::npos) << exam;
      if (std::find(kept.begin(), kept.end(), role) == kept.end())
        test::run("dd if=/dev/zero of=" + test::shell_quoted(member) + " bs=4096 seek=1 count=1 conv=notrunc status=none");
    }
  });
}

std::multiset<std::string> scan_of(const Assembled& a) {
  ScanOptions options;
  options.extra_parts = a.parts;
  options.covered = a.covered;
  options.skip_primary = a.raid_member;
  options.discovered = a.discovered;
  std::multiset<std::string> out;
  for (const auto& [id, f] : deep_scan_files(a.source, options)) out.insert(by_content(*a.source, f));
  return out;
}

Assembled assemble_members(const fs::path& dir, const nlohmann::json& raid) {
  nlohmann::json assembly = {{"raid", raid}, {"members", {(dir / "md1").string(), (dir / "md2").string()}}};
  return assemble_storage(open_source((dir / "md0").string()), decode_value<Assembly>(assembly));
}

std::string joined(const Assembled& a) {
  std::string s;
  for (const std::string& m : a.messages) s += m + "\n";
  return s;
}

// Data 128 MiB into each member, no superblock left: found by discovery
// alone, and with the offset given and the disk order still to find.
TEST(WipedDataOffset, MdsLargeOffsetIsFound) {
  for (const char* t : {"fls", "icat"}) test::require_tool(t);
  const fs::path dir = md12_members("md-1_2-128mib-wiped-ext4-r5", content_image("ext4"),
                                    {"zelto-core/tests/assemble/make_array_content.sh"}, uint64_t{128} << 20, {});
  const struct {
    const char* name;
    nlohmann::json raid;
  } cases[] = {
      {"nothing given", nlohmann::json::object()},
      {"the offset, level, chunk and layout given",
       {{"level", "r5"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}, {"data_offset_kb", 131072}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Assembled a = assemble_members(dir, c.raid);
    const std::string messages = joined(a);
    EXPECT_NE(messages.find("Parâmetros do RAID descobertos: RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos "
                            "discos [0, 1, 2]"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("Os dados do RAID começam a 131072 KiB do início de cada disco."), std::string::npos)
        << messages;
    EXPECT_EQ(scan_of(a), truth("ext4"));
  }
}

// An offset none of the usual ones names (3 MiB), with one member's
// superblock left: discovery reads the offset there.
TEST(WipedDataOffset, SurvivingSuperblockNamesTheOffset) {
  for (const char* t : {"fls", "icat"}) test::require_tool(t);
  const fs::path dir = md12_members("md-1_2-3mib-one-left-ext4-r5", content_image("ext4"),
                                    {"zelto-core/tests/assemble/make_array_content.sh"}, uint64_t{3} << 20, {2});
  const Assembled a = assemble_members(dir, nlohmann::json::object());
  const std::string messages = joined(a);
  EXPECT_NE(messages.find("Os dados do RAID começam a 3072 KiB do início de cada disco."), std::string::npos)
      << messages;
  EXPECT_EQ(scan_of(a), truth("ext4"));
}

// An md member whose superblock was wiped, given as the disk to scan with
// the two others as members: the parity of the others confirms it as the
// array's missing member, so the array is whole and the disk's own bytes
// are not scanned apart from it (what is found is what the array's image
// holds). A copy of it with other bytes in one block (a member left behind
// while the array went on being written) is not taken: the array is built
// without it, from parity.
TEST(WipedMember, ScannedDiskThatReadsAsAMemberIsOne) {
  for (const char* t : {"fls", "icat"}) test::require_tool(t);
  const fs::path dir = md12_members("md-1_2-1mib-first-wiped-ext4-r5", content_image("ext4"),
                                    {"zelto-core/tests/assemble/make_array_content.sh"}, uint64_t{1} << 20, {1, 2});
  Assembly assembly;
  assembly.members = {(dir / "md1").string(), (dir / "md2").string()};
  const Assembled a = assemble_storage(open_source((dir / "md0").string()), assembly);
  const std::string messages = joined(a);
  EXPECT_NE(messages.find("RAID 5 host:grande: o disco examinado não tem superbloco de md, mas a redundância dos "
                          "outros membros confirma que é o membro da posição 0 do array; lido como membro.\n"
                          "RAID 5 host:grande montado.\n"),
            std::string::npos)
      << messages;
  EXPECT_TRUE(a.raid_member);
  EXPECT_EQ(scan_of(a), truth("ext4"));

  test::TempDir tmp;
  const fs::path stale = tmp / "stale";
  fs::copy_file(dir / "md0", stale);
  const Bytes other = test::random_bytes(4096, 91);
  {
    std::fstream f(stale, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  const Assembled b = assemble_storage(open_source(stale.string()), assembly);
  const std::string degraded = joined(b);
  EXPECT_NE(degraded.find("RAID 5 host:grande: montado sem 1 membro(s) (modo degradado)."), std::string::npos)
      << degraded;
  EXPECT_EQ(degraded.find("lido como membro"), std::string::npos) << degraded;
  EXPECT_FALSE(b.raid_member);
}

// A GPT disk on the members of an md 1.2 array, read through them: its
// table from the array, and no warning of a damaged primary header (the
// combined space ends with the array's own backup header, which is not the
// member's).
TEST(MdArrays, GptOnMembersWarnsOfNothing) {
  test::require_tool("sgdisk");
  const fs::path image = test::cached_fixture(
      "md-gpt-fat16.img", {"zelto-core/tests/raid_detect/make_gpt_fat.sh"}, [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "mkfs.fat", "mcopy", "cjpeg"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(tests_dir() / "raid_detect/make_gpt_fat.sh") + " " +
                  test::shell_quoted(out) + " 14 16 >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  const std::string verify = test::run("sgdisk -v " + test::shell_quoted(image) + " 2>&1");
  ASSERT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const fs::path dir = md12_members("md-1_2-gpt-fat16-r5", image, {"zelto-core/tests/raid_detect/make_gpt_fat.sh"},
                                    uint64_t{1} << 20, {0, 1, 2});
  Assembly assembly;
  assembly.members = {(dir / "md1").string(), (dir / "md2").string()};
  const Assembled a = assemble_storage(open_source((dir / "md0").string()), assembly);
  const std::string messages = joined(a);
  ASSERT_NE(messages.find("RAID 5 host:grande montado."), std::string::npos) << messages;
  DiskLayout layout = read_disk_layout(*a.source, false);
  for (const std::string& w : layout.warnings) EXPECT_EQ(w.find("GPT"), std::string::npos) << w;
  place_assembled_parts(layout, a.raid_member, a.parts);
  ASSERT_EQ(layout.partitions.size(), 1u);
  EXPECT_EQ(layout.partitions[0].fs, FsKind::Fat16);
  EXPECT_EQ(layout.partitions[0].table_type, "Microsoft basic data");
}

}  // namespace
}  // namespace discovery_table
}  // namespace zelto
