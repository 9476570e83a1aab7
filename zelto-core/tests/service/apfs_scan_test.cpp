// A GPT disk with two APFS partitions, scanned through the request service
// as the page does it: the first container holds files deleted since a
// snapshot and files left in a stale leaf block, the second an encrypted
// volume beside its plain one. The quick scan lists the older files with
// origin apfs and warns about the encrypted volume by name.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "service/dispatch.hpp"
#include "service/service.hpp"
#include "support/apfs_builder.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;
using Json = nlohmann::json;

test::ApfsPlantedFile file(uint64_t id, std::string name, uint64_t parent, size_t size) {
  test::ApfsPlantedFile f;
  f.id = id;
  f.name = std::move(name);
  f.parent = parent;
  f.data = test::random_bytes(size, id);
  return f;
}

test::ApfsPlan plan(bool encrypted) {
  test::ApfsPlan p;
  test::ApfsPlantedFile docs = file(20, "docs", 2, 0);
  docs.folder = true;
  p.live = {docs, file(21, "fica.bin", 20, 5000)};
  p.deleted = {file(30, "apagado.bin", 20, 10000)};
  p.snapshot = {file(40, "instantaneo.bin", 20, 9000)};
  if (encrypted) p.encrypted_volume = "Cofre";
  return p;
}

// Two 128 MiB containers at 1 MiB and 129 MiB of a GPT disk.
fs::path disk_image() {
  return test::cached_fixture(
      "apfs-gpt-disk.img", {"zelto-core/tests/service/apfs_scan_test.cpp", "zelto-core/tests/support/apfs_builder.cpp"},
      [](const fs::path& tmp, const fs::path& out) {
        const std::string d = shell_quote(out.string());
        test::run("truncate -s 262M " + d + " && sgdisk -n 1:2048:+128M -t 1:AF0A -n 2:0:+128M -t 2:AF0A " + d +
                  " >/dev/null 2>&1");
        for (int i = 0; i < 2; ++i) {
          const fs::path vol = tmp / ("vol" + std::to_string(i));
          test::run("cp --sparse=always " + shell_quote(test::apfs_mkapfs_fixture(128, "Zelto").string()) + " " +
                    shell_quote(vol.string()));
          test::apfs_plant(vol, plan(i == 1));
          test::run("dd if=" + shell_quote(vol.string()) + " of=" + d + " bs=1M seek=" + std::to_string(1 + 128 * i) +
                    " conv=notrunc,sparse status=none");
        }
      });
}

class ApfsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkapfs", "sgdisk"}) test::require_tool(tool);
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  Json wait_done(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      Json st = dispatch(service, "status", Json{{"job", id}});
      if (st["status"] != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  test::TempDir dir;
  Service service;
};

TEST_F(ApfsScan, QuickScanListsOlderFilesAndWarnsAboutTheEncryptedVolume) {
  const fs::path img = disk_image();
  const std::string scan =
      dispatch(service, "scan_start", Json{{"path", img.string()}, {"options", {{"mode", "quick"}}}})["job"];
  const Json st = wait_done(scan);
  ASSERT_EQ(st["status"], "done") << st.dump();
  const std::string cofre = "APFS: o volume \"Cofre\" está cifrado (FileVault)";
  int named = 0;
  for (const Json& w : st["warnings"]) named += w.get<std::string>().rfind(cofre, 0) == 0;
  EXPECT_EQ(named, 1) << st["warnings"].dump();

  const Json page = dispatch(service, "results", Json{{"job", scan}, {"query", {{"limit", 1000}}}});
  std::multiset<std::string> listed;
  for (const Json& f : page["items"]) {
    EXPECT_EQ(f["origin"], "apfs") << f.dump();
    EXPECT_EQ(f["dir"], "/docs") << f.dump();
    listed.insert(f["name"].get<std::string>());
  }
  // The first container: its stale leaf and its snapshot; the second (two
  // volumes, so no stale-leaf pass): its snapshot only.
  EXPECT_EQ(listed, (std::multiset<std::string>{"apagado.bin", "instantaneo.bin", "instantaneo.bin"}))
      << page.dump();
}

}  // namespace
}  // namespace zelto
