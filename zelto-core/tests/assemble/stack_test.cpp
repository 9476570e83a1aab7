// One disk carrying a whole stack made by the field's tools (make_stack.sh):
// a LUKS2 partition holding FAT32 and an md RAID 1 over two partitions whose
// array holds an LVM2 volume with NTFS inside. Through the request service:
// inspect answers every layer, each placed volume reads back as the tools
// made it (and their checkers accept it), the scan lists the deleted files of
// both file systems, and a remembered key opens the volume later on its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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


const fs::path& stack() {
  static const fs::path dir = test::cached_fixture(
      "assembly-stack",
      {"zelto-core/tests/assemble/make_stack.sh", "zelto-core/tests/raid/md_superblock.py",
       "zelto-core/tests/lvm/lvm_lvs.py"},
      [](const fs::path& tmp, const fs::path& out) {
        for (const char* t : {"sgdisk", "cryptsetup", "mdadm", "pvcreate", "losetup", "mkfs.fat", "mkntfs", "ntfscp",
                              "ntfs-3g", "mcopy"})
          test::require_tool(t);
        test::run("bash " + test::shell_quoted(test::source_dir() / "zelto-core/tests/assemble/make_stack.sh") + " " + test::shell_quoted(out) + " >" +
                  test::shell_quoted(tmp / "log") + " 2>&1");
      });
  return dir;
}

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "the LVM2 layer is written on a loop device, which needs root"

class Stack : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  Json assembly(bool remember = false) const {
    return Json{{"secrets", {{{"kind", "password"}, {"value", test::read_text(stack() / "pass")}}}},
                {"remember_keys", remember}};
  }
  std::string disk() const { return (stack() / "disk.img").string(); }

  test::TempDir dir;
  Service service;
};

TEST_F(Stack, InspectAnswersEveryLayer) {
  REQUIRE_ROOT();
  const Json layout = dispatch(service, "inspect", Json{{"path", disk()}, {"assembly", assembly()}});
  const Json& w = layout["warnings"];
  for (const char* want : {"RAID 1 host:pilha montado.", "Volume aberto em 1048576: LUKS2 (aes-xts-plain64)."})
    EXPECT_NE(std::find(w.begin(), w.end(), Json(want)), w.end()) << want << "\n" << w.dump();
  EXPECT_EQ(layout["table"], "gpt");
  std::vector<std::string> seen;
  for (const Json& p : layout["partitions"])
    seen.push_back(p["fs"].get<std::string>() + " " + (p["label"].is_string() ? p["label"].get<std::string>() : "-"));
  // The LUKS partition shows its plaintext; the two members; the array
  // (a PV) and the LV behind the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"fat32 PILHAFAT", "raid -", "raid -", "lvm RAID 1 host:pilha",
                                            "ntfs LVM pilha/dados"}))
      << layout.dump();

  // Without the password the volume is reported closed.
  const Json closed = dispatch(service, "inspect", Json{{"path", disk()}});
  const Json& cw = closed["warnings"];
  EXPECT_NE(std::find(cw.begin(), cw.end(),
                      Json("Volume cifrado em 1048576 continua fechado: volume cifrado: informe a senha, a chave de "
                           "recuperação ou o arquivo de chave.")),
            cw.end())
      << cw.dump();
}

// Each placed volume, read out of the combined space, is what the tools made
// and what their own checkers accept.
TEST_F(Stack, PlacedVolumesReadBackAsMade) {
  REQUIRE_ROOT();
  Assembly a;
  a.secrets = {SecretInput{SecretInput::Password{test::read_text(stack() / "pass")}}};
  const Assembled as = assemble_storage(open_source(disk()), a);
  const auto* space = dynamic_cast<const OverlaySource*>(as.source.get());
  ASSERT_TRUE(space);
  std::map<std::string, const MountedVolume*> by_name;
  for (const MountedVolume& v : space->items()) by_name[v.name] = &v;
  ASSERT_TRUE(by_name.count("LVM pilha/dados"));
  const Bytes fat = test::read_file(stack() / "fat.img");
  const Bytes ntfs = test::read_file(stack() / "ntfs.img");
  const Bytes fat_read = read_range(*as.source, 1 * MiB, fat.size());
  const Bytes ntfs_read = read_range(*as.source, by_name["LVM pilha/dados"]->start, ntfs.size());
  EXPECT_TRUE(fat_read == fat);
  EXPECT_TRUE(ntfs_read == ntfs);
  test::write_file(dir / "fat", fat_read);
  test::write_file(dir / "ntfs", ntfs_read);
  test::run("fsck.fat -n " + test::shell_quoted(dir / "fat") + " 2>&1");
  test::run("ntfsfix -n " + test::shell_quoted(dir / "ntfs") + " 2>&1");
  // The two member partitions, and the array where it turned out to be a PV.
  ASSERT_EQ(as.covered.size(), 3u);
  EXPECT_EQ(as.covered[2], by_name["RAID 1 host:pilha"]->start);
  EXPECT_LT(as.covered[1], space->base()->size());
}

TEST_F(Stack, ScanFindsTheFilesInsideAndRemembersTheKey) {
  REQUIRE_ROOT();
  const Json answer = dispatch(service, "scan_start",
                               Json{{"path", disk()}, {"options", {{"mode", "quick"}, {"assembly", assembly(true)}}}});
  JobPtr job = service.get_job(answer["job"].get<std::string>());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(job->mutex);
      if (job->state != JobState::Running) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::string want_jpg = test::read_text(stack() / "foto.jpg.sha");
  const std::string want_txt = test::read_text(stack() / "lista.txt.sha");
  std::multiset<std::string> got;
  {
    SourcePtr src = job_source(*job);
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) {
      if (f.ext != "jpg" && f.ext != "txt") continue;
      test::write_file(dir / "found", read_range(FoundFileSource(*src, f), 0, f.size));
      got.insert(f.ext + " " + test::run("sha256sum " + test::shell_quoted(dir / "found") + " | cut -c1-64"));
    }
  }
  // One of each in the FAT inside LUKS and in the NTFS inside the LV.
  EXPECT_EQ(got, (std::multiset<std::string>{"jpg " + want_jpg, "jpg " + want_jpg, "txt " + want_txt,
                                             "txt " + want_txt}));

  // The job carries the volume key (never the password), and that key alone
  // opens the volume.
  const std::string key = test::read_text(stack() / "luks.key");
  ASSERT_EQ(job->options.get().assembly.keys.size(), 1u);
  EXPECT_EQ(job->options.get().assembly.keys[0].key_hex, key);
  EXPECT_EQ(job->options.get().assembly.keys[0].start, MiB);
  Assembly saved;
  saved.keys = job->options.get().assembly.keys;
  const Assembled again = assemble_storage(open_source(disk()), saved);
  ASSERT_EQ(again.opened.size(), 1u);
  EXPECT_TRUE(read_range(*again.source, MiB, 4096) == read_range(*open_source((stack() / "fat.img").string()), 0, 4096));
}

}  // namespace
}  // namespace zelto
