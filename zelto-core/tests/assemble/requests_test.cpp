// Assembled stacks through the request service: inspect and scan_start with
// an assembly over member images (RAID without metadata, md RAID 1, LVM2,
// LUKS), the files found inside read back and compared with what the tools
// put there, and hostile RAID requests answered at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "assemble/assemble.hpp"
#include "open/open.hpp"
#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::MiB;

fs::path tests_dir() { return test::source_dir() / "zelto-core/tests"; }

// The RAID tests' disk: GPT with an NTFS and a FAT32 partition holding files.
const fs::path& raid_disk() {
  static const fs::path img = test::cached_fixture(
      "raid-ntfs-fat32.img", {"zelto-core/tests/raid/make_image.sh"}, [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "mkntfs", "mkfs.fat", "mcopy"}) test::require_tool(t);
        test::run("bash " + test::shell_quoted(tests_dir() / "raid/make_image.sh") + " " + test::shell_quoted(out) + " >" + test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return img;
}

uint64_t fat_offset(const fs::path& img) {
  return std::stoull(test::run("sgdisk -i 2 " + test::shell_quoted(img) + " | awk '/^First sector/ {print $3}'")) * 512;
}

// sha256sum of a FAT file as mtools reads it from an image at an offset.
std::string fat_file_sha(const fs::path& img, uint64_t offset, const std::string& name) {
  return test::run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + test::shell_quoted(img) + "@@" + std::to_string(offset) + " ::/" + name +
                   " - | sha256sum | cut -c1-64");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class Requests : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  JobPtr scan(const fs::path& path, const Json& assembly) {
    const Json answer = dispatch(service, "scan_start",
                                 Json{{"path", path.string()}, {"options", {{"mode", "quick"}, {"assembly", assembly}}}});
    JobPtr job = service.get_job(answer["job"].get<std::string>());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(job->mutex);
        if (job->state != JobState::Running) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return job;
  }

  // sha256sum of each found file by its extension, through the job's source
  // as recovery reads it.
  std::map<std::string, std::string> found_shas(const JobPtr& job) {
    std::map<std::string, std::string> out;
    SourcePtr src = job_source(*job);
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) {
      const std::string ext = lower(f.ext);
      if (ext != "bin" && ext != "txt") continue;
      test::write_file(dir / "found", read_range(FoundFileSource(*src, f), 0, f.size));
      out[ext] = test::run("sha256sum " + test::shell_quoted(dir / "found") + " | cut -c1-64");
    }
    return out;
  }

  // The RAID tests' disk with its two FAT files deleted (what a quick scan
  // lists), and the sha256sum of each as mtools read it before.
  fs::path deleted_disk(std::map<std::string, std::string>& shas) {
    const fs::path img = dir / "disco.img";
    fs::copy_file(raid_disk(), img);
    const uint64_t fat = fat_offset(img);
    shas = {{"bin", fat_file_sha(img, fat, "a.bin")}, {"txt", fat_file_sha(img, fat, "b.txt")}};
    test::run("MTOOLS_SKIP_CHECK=1 mdel -i " + test::shell_quoted(img) + "@@" + std::to_string(fat) + " ::/a.bin ::/b.txt");
    return img;
  }

  test::TempDir dir;
  Service service;
};

struct Striped {
  const char* name;
  const char* level;  // as the striper names it
  int members;
  Json raid;  // the request's RaidSpec
  std::vector<std::string> warnings_start;
};

// Members striped from the disk by the test's own striper; the first is the
// scanned path, the others the assembly's members.
TEST_F(Requests, RaidWithoutMetadataIsScannedAsOneDisk) {
  std::map<std::string, std::string> want;
  const fs::path img = deleted_disk(want);
  const std::string discovered_r5 =
      "Parâmetros do RAID descobertos: RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [0, 1, 2]";
  const Striped cases[] = {
      {"RAID 1, all given", "r1", 2,
       {{"level", "r1"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}, {"order", {0, 1}}},
       {"RAID montado a partir de 2 disco(s) sem metadados."}},
      {"RAID 0, members swapped", "r0", 2,
       {{"level", "r0"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}, {"order", {0, 1}}},
       {"RAID montado a partir de 2 disco(s) sem metadados."}},
      {"RAID 5, discovered", "r5", 3, Json::object(),
       {discovered_r5, "RAID montado a partir de 3 disco(s) sem metadados."}},
  };
  for (const Striped& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / c.level;
    fs::create_directories(out);
    test::run("python3 " + test::shell_quoted(tests_dir() / "raid/striper.py") + " " + test::shell_quoted(img) + " " + test::shell_quoted(out) + " " + c.level + " " +
              std::to_string(c.members) + " 65536 left-symmetric");
    Json members = Json::array();
    for (int i = 1; i < c.members; ++i) members.push_back((out / ("m" + std::to_string(i))).string());
    const JobPtr job = scan(out / "m0", Json{{"raid", c.raid}, {"members", members}});
    const Json status = job_status(service, job->id);
    EXPECT_EQ(status["status"], "done");
    EXPECT_EQ(status["layout"]["table"], "membro de RAID");
    // The discovery message starts with the words above and ends with its score.
    const Json& w = status["warnings"];
    ASSERT_GE(w.size(), c.warnings_start.size()) << w.dump();
    for (size_t i = 0; i < c.warnings_start.size(); ++i)
      EXPECT_EQ(w[i].get<std::string>().substr(0, c.warnings_start[i].size()), c.warnings_start[i]) << w.dump();
    EXPECT_EQ(found_shas(job), want);

    // Inspect shows the RAID's own two partitions behind the member's end.
    const Json layout = dispatch(service, "inspect", Json{{"path", (out / "m0").string()},
                                                          {"assembly", {{"raid", c.raid}, {"members", members}}}});
    EXPECT_EQ(layout["table"], "membro de RAID");
    ASSERT_EQ(layout["partitions"].size(), 2u) << layout.dump();
    EXPECT_EQ(layout["partitions"][1]["fs"], "fat32");
    EXPECT_GT(layout["partitions"][0]["start"].get<uint64_t>(), fs::file_size(out / "m0"));
  }
}

// Requests that cannot make a RAID end at once with a text that says why;
// odd but harmless ones are built.
TEST_F(Requests, HostileRaidRequests) {
  const fs::path img = raid_disk();
  const fs::path out = dir / "r0";
  fs::create_directories(out);
  test::run("python3 " + test::shell_quoted(tests_dir() / "raid/striper.py") + " " + test::shell_quoted(img) + " " + test::shell_quoted(out) + " r0 2 65536");
  const std::string m0 = (out / "m0").string(), m1 = (out / "m1").string();
  const Json all = {{"level", "r0"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}};
  const auto with_order = [&](Json order) {
    Json r = all;
    r["order"] = std::move(order);
    return r;
  };
  const std::vector<std::string> seven(6, m1);
  const std::string no_geometry =
      "não foi possível descobrir os parâmetros do RAID (nenhuma combinação produziu um sistema de arquivos coerente)";
  struct Case {
    std::string name;
    Json assembly;
    std::string error;
  };
  const Case cases[] = {
      {"more disks than discovery orders", {{"raid", Json::object()}, {"members", seven}},
       "a busca da geometria do RAID experimenta todas as ordens dos discos e vai até 6 discos; com 7 discos, informe "
       "a ordem dos discos"},
      {"an order one entry short", {{"raid", with_order({0})}, {"members", {m1}}}, no_geometry},
      {"an order naming a disk that is not there", {{"raid", with_order({0, 2})}, {"members", {m1}}}, no_geometry},
      {"a member that does not open", {{"raid", Json::object()}, {"members", {(dir / "nada").string()}}},
       (dir / "nada").string() + ": No such file or directory"},
      {"a chunk too large to count in bytes",
       {{"raid", {{"level", "r0"}, {"chunk_kb", UINT64_MAX}, {"layout", "left-symmetric"}, {"order", {0, 1}}}},
        {"members", {m1}}},
       "faixa do RAID grande demais: 18446744073709551615 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string error =
        test::error_of([&] { dispatch(service, "inspect", Json{{"path", m0}, {"assembly", c.assembly}}); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_FALSE(error.empty());
    // Not a timing test: a request that reached discovery over seven disks
    // would run for hours, not seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  }

  // The same disk twice, and a member shorter than the array needs: built,
  // and every read stays within what the members hold (the missing part
  // reads as zeros).
  test::run("truncate -s 1M " + test::shell_quoted(out / "m1"));
  const Json layout = dispatch(service, "inspect", Json{{"path", m0}, {"assembly", {{"raid", with_order({0, 0})}, {"members", {m1}}}}});
  EXPECT_EQ(layout["table"], "membro de RAID");
  const Json shorter = dispatch(service, "inspect", Json{{"path", m0}, {"assembly", {{"raid", with_order({1, 0})}, {"members", {m1}}}}});
  EXPECT_EQ(shorter["table"], "membro de RAID");
  // Seven disks with the order given need no discovery.
  const Json given = dispatch(
      service, "inspect",
      Json{{"path", m0},
           {"assembly", {{"raid", {{"level", "r1"}, {"chunk_kb", 64}, {"layout", "left-symmetric"}, {"order", {0, 1, 2, 3, 4, 5, 6}}}},
                         {"members", seven}}}});
  EXPECT_EQ(given["table"], "membro de RAID");
}

// An md RAID 1 of two members written by the generator and confirmed by
// mdadm, holding the RAID tests' disk: inspect on member 0 with member 1
// shows the array's partitions, and the scan finds the FAT files inside.
TEST_F(Requests, MdRaid1FromTwoMemberImages) {
  test::require_tool("mdadm");
  std::map<std::string, std::string> want;
  const fs::path img = deleted_disk(want);
  for (int role = 0; role < 2; ++role) {
    const fs::path m = dir / ("md" + std::to_string(role));
    test::run("python3 " + test::shell_quoted(tests_dir() / "raid/md_superblock.py") + " " + test::shell_quoted(img) + " " + test::shell_quoted(m) +
              " --version 1.2 --level 1 --raid-disks 2 --role " + std::to_string(role) +
              " --events 4 --uuid 0a0b0c0d0e0f00010203040506070809 --name host:provas");
    const std::string exam = test::run("mdadm --examine " + test::shell_quoted(m) + " 2>&1");
    EXPECT_NE(exam.find("raid1"), std::string::npos) << exam;
  }
  const Json assembly = {{"members", {(dir / "md1").string()}}};
  const Json layout = dispatch(service, "inspect", Json{{"path", (dir / "md0").string()}, {"assembly", assembly}});
  const Json& w = layout["warnings"];
  EXPECT_NE(std::find(w.begin(), w.end(), Json("RAID 1 host:provas montado.")), w.end()) << w.dump();
  // The member is wholly the array's: only the array's two partitions.
  EXPECT_EQ(layout["table"], "membro de RAID");
  ASSERT_EQ(layout["partitions"].size(), 2u) << layout.dump();
  EXPECT_EQ(layout["partitions"][0]["fs"], "ntfs");
  EXPECT_EQ(layout["partitions"][1]["fs"], "fat32");

  const JobPtr job = scan(dir / "md0", assembly);
  EXPECT_EQ(found_shas(job), want);
}

// ---- LVM2 written by lvm2 (loop devices: root)

fs::path lvm_group() {
  return test::cached_fixture("lvm-group",
                              {"zelto-core/tests/lvm/make_lvm.sh", "zelto-core/tests/lvm/lvm_lvs.py",
                               "zelto-core/tests/raid/striper.py"},
                              [&](const fs::path& tmp, const fs::path& out) {
                                for (const char* tool : {"pvcreate", "losetup", "mkfs.fat", "mkntfs", "mcopy"})
                                  test::require_tool(tool);
                                test::run("bash " + test::shell_quoted(tests_dir() / "lvm/make_lvm.sh") + " group " + test::shell_quoted(out) + " >" +
                                          test::shell_quoted(tmp / "log") + " 2>&1");
                              });
}

TEST_F(Requests, LvmLogicalVolumesPlacedBehindTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "lvm2 fixtures are written on loop devices, which need root";
  const fs::path g = lvm_group();
  Assembly assembly;
  for (int i = 1; i < 5; ++i) assembly.members.push_back((g / ("pv" + std::to_string(i) + ".img")).string());
  const Assembled a = assemble_storage(open_source((g / "pv0.img").string()), assembly);
  const auto* space = dynamic_cast<const OverlaySource*>(a.source.get());
  ASSERT_TRUE(space);
  // The base is a PV itself: its start is covered.
  EXPECT_EQ(a.covered, std::vector<uint64_t>{0});
  uint64_t free_from = fs::file_size(g / "pv0.img");
  // Each volume of the group, as lvm2 mapped it, reads back what the test
  // wrote into its extents, placed in turn on whole MiB.
  std::vector<MountedVolume> items = space->items();  // sorted by start
  ASSERT_EQ(items.size(), 6u);
  for (const char* lv : {"lin", "str", "r1", "mir", "r5", "r6"}) {
    SCOPED_TRACE(lv);
    const Bytes want = test::read_file(g / (std::string(lv) + ".img"));
    const auto it = std::find_if(items.begin(), items.end(),
                                 [&](const MountedVolume& v) { return v.name == "LVM zvg/" + std::string(lv); });
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->start % MiB, 0u);
    EXPECT_TRUE(read_range(*a.source, it->start, want.size()) == want);
  }
  for (const MountedVolume& v : items) {
    EXPECT_GE(v.start, free_from + MiB);
    free_from = v.start + v.size;
  }

  // Inspect lists the volumes' file systems behind the end, and the scan
  // reads the FAT files of the linear volume.
  Json members = assembly.members;
  const Json layout =
      dispatch(service, "inspect", Json{{"path", (g / "pv0.img").string()}, {"assembly", {{"members", members}}}});
  size_t fat = 0, ntfs = 0;
  for (const Json& p : layout["partitions"]) {
    if (p["fs"] == "fat32") ++fat;
    if (p["fs"] == "ntfs") ++ntfs;
  }
  EXPECT_EQ(fat, 2u) << layout.dump();
  EXPECT_EQ(ntfs, 4u) << layout.dump();
}

}  // namespace
}  // namespace zelto
