// A disk with a Btrfs partition whose files the kernel wrote (compressed with
// zstd) and deleted, scanned and recovered through the request service as
// the page does it: scan_start, results, recover_start.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "hash/multi_hasher.hpp"
#include "service/dispatch.hpp"
#include "service/service.hpp"
#include "support/carve_builders.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;
using Json = nlohmann::json;

// Built once, on the first call, and shared by the fixture that writes the files and the test that
// checks them, so both sides work from the same bytes. The keys are paths relative to the volume
// as the scan is expected to report them.
const std::map<std::string, Bytes>& originals() {
  static const std::map<std::string, Bytes> m = [] {
    std::map<std::string, Bytes> o;
    o["ferias.jpg"] = test::jpeg_file(80000);
    std::string text;
    // Lines are 19 or 20 bytes and repeat every 50 (990 bytes), so the text is easy to compress.
    // The size is tested before each append, so it ends between 150000 and 150019 bytes.
    for (int i = 0; text.size() < 150000; ++i) text += "registro " + std::to_string(i % 50) + " do caso\n";
    o["a/b/notas.txt"] = Bytes(text.begin(), text.end());
    return o;
  }();
  return m;
}

std::string sha256(ByteSpan b) {
  MultiHasher h;
  h.update(b);
  return h.finish().sha256;
}

// The volume at 1 MiB of an MBR disk.
fs::path btrfs_scan_disk_image() {
  return test::cached_fixture(
      "btrfs-disk", {"zelto-core/tests/service/btrfs_scan_test.cpp", "zelto-core/tests/fs/btrfs/make_fixture.sh"},
      [](const fs::path& tmp, const fs::path& out) {
        const fs::path src = tmp / "src";
        for (const auto& [path, bytes] : originals()) {
          fs::create_directories((src / "gone" / path).parent_path());
          test::write_file(src / "gone" / path, bytes);
        }
        // Shares the directory a/b with the deleted notas.txt, so the test can tell a kept file
        // from a deleted one in the same place.
        test::write_text(src / "keep" / "a" / "b" / "fica.txt", "continua\n");
        const fs::path vol = tmp / "vol";
        fs::create_directories(vol);
        test::run("sh " + shell_quote((test::source_dir() / "zelto-core/tests/fs/btrfs/make_fixture.sh").string()) +
                  " " + shell_quote(vol.string()) + " zstd " + shell_quote(src.string()) + " 2>&1");
        const std::string d = shell_quote(out.string());
        // Sector 2048 of 512 bytes is 1 MiB, which is where dd's seek=1 with bs=1M puts the
        // volume; 262144 sectors are 128 MiB, so the partition ends at 129 MiB, inside the 130 MiB
        // file. Without notrunc, dd would cut the file's length.
        test::run("truncate -s 130M " + d + " && echo 'start=2048, size=262144, type=83' | sfdisk -q " + d +
                  " 2>&1 && dd if=" + shell_quote((vol / "vol.img").string()) + " of=" + d +
                  " bs=1M seek=1 conv=notrunc,sparse status=none");
      });
}

class BtrfsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  }
  // Runs after a skipped SetUp as well; unsetting a variable that was never set does no harm.
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  Json wait_done(const std::string& id) {
    // At least 60 seconds in all (6000 waits of 10 ms). Any status other than "running" ends the
    // wait, so a failed job comes back at once and the caller's assertion prints it.
    for (int i = 0; i < 6000; ++i) {
      Json st = dispatch(service, "status", Json{{"job", id}});
      if (st["status"] != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  // Declared before the service, so it is destroyed after it.
  test::TempDir dir;
  Service service;
};

TEST_F(BtrfsScan, QuickScanListsAndRecoversTheDeletedFiles) {
  const fs::path img = btrfs_scan_disk_image();
  const std::string scan =
      dispatch(service, "scan_start", Json{{"path", img.string()}, {"options", {{"mode", "quick"}}}})["job"];
  const Json st = wait_done(scan);
  ASSERT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(st["warnings"], Json::array());
  const Json page = dispatch(service, "results", Json{{"job", scan}, {"query", {{"limit", 1000}}}});
  std::map<std::string, uint64_t> ids;  // path -> id
  for (const Json& f : page["items"]) {
    EXPECT_EQ(f["origin"], "btrfs") << f.dump();
    const std::string dir_text = f.contains("dir") && f["dir"].is_string() ? f["dir"].get<std::string>() : "";
    // The first character of dir is dropped: "/a/b" and "notas.txt" give "a/b/notas.txt", the form
    // of the keys in originals(). A missing, null or empty dir leaves the bare name.
    ids[(dir_text.empty() ? "" : dir_text.substr(1) + "/") + f["name"].get<std::string>()] = f["id"];
  }
  for (const auto& [path, bytes] : originals()) EXPECT_EQ(ids.count(path), 1u) << path << "\n" << page.dump();
  EXPECT_EQ(ids.count("a/b/fica.txt"), 0u);

  const fs::path dest = dir / "destino";
  std::vector<uint64_t> chosen;
  for (const auto& [path, id] : ids) chosen.push_back(id);
  const Json rec = wait_done(dispatch(service, "recover_start",
                                      Json{{"job", scan}, {"dest", dest.string()}, {"ids", chosen}})["job"]);
  ASSERT_EQ(rec["status"], "done") << rec.dump();
  std::map<std::string, std::string> written;  // file name -> sha256 of what was written
  for (const Json& rf : rec["report"]["recovered"]) {
    const fs::path p = dest / rf["path"].get<std::string>();
    // The reported hash must match the file read back from the destination; the loop at the end
    // then compares it with the original. A file that was not recovered yields an empty string
    // there, which equals no hash.
    EXPECT_EQ(rf["sha256"], sha256(test::read_file(p)));
    written[p.filename().string()] = rf["sha256"];
  }
  for (const auto& [path, bytes] : originals())
    EXPECT_EQ(written[fs::path(path).filename().string()], sha256(bytes)) << path;
}

}  // namespace
}  // namespace zelto
