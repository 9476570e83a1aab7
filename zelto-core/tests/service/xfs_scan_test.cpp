// A scan of an XFS volume through the request dispatcher, as the page starts
// it: the quick scan lists the deleted file the volume still remembers, named
// and in its folder; the deep scan carves the volume's free space only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <thread>

#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
#include "service/listed_checks.hpp"
#include "service/scan_jobs.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class XfsScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    test::require_tool("mkfs.xfs");
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    image = test::planted_xfs_image();
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  JobPtr run(const std::string& mode) {
    const Json answer = dispatch(service, "scan_start", Json{{"path", image.string()}, {"options", {{"mode", mode}}}});
    JobPtr job = service.get_job(answer["job"].get<std::string>());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(job->mutex);
        if (job->state != JobState::Running) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lk(job->mutex);
    EXPECT_EQ(job->state, JobState::Done);
    return job;
  }
  Json items(const JobPtr& job) {
    return dispatch(service, "results", Json{{"job", job->id}, {"query", {{"limit", 1000}}}})["items"];
  }
  Bytes bytes_of(const JobPtr& job, uint64_t id) {
    SourcePtr src = job_source(*job);
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) {
      if (f.id == id) return test::xfs_found_bytes(*src, f);
    }
    return {};
  }

  test::TempDir dir;
  Service service;
  std::filesystem::path image;
};

TEST_F(XfsScanJob, QuickScanListsTheDeletedFile) {
  const JobPtr job = run("quick");
  const Json list = items(job);
  ASSERT_EQ(list.size(), 1u) << list.dump(1);
  EXPECT_EQ(list[0]["name"], "foto.jpg");
  EXPECT_EQ(list[0]["dir"], "/pasta");
  EXPECT_EQ(list[0]["origin"], "xfs");
  // Listed from free blocks, it is "alta" only once its bytes check whole
  // (no pass runs here: checked as a recovery would first). The planted
  // picture's scan data is random bytes no decoder follows, as jpeginfo says.
  EXPECT_EQ(list[0]["confidence"], "medium");
  const Bytes bytes = bytes_of(job, list[0]["id"].get<uint64_t>());
  EXPECT_TRUE(bytes == test::xfs_planted_jpeg());
  test::write_file(dir / "foto.jpg", bytes);
  const bool decodes = test::run("jpeginfo -c " + test::shell_quoted(dir / "foto.jpg") + " || true").find(" OK") !=
                       std::string::npos;
  EXPECT_FALSE(decodes);
  EXPECT_EQ(check_before_stating(job, {list[0]["id"].get<uint64_t>()}), std::vector<uint64_t>{list[0]["id"]});
  EXPECT_EQ(items(job)[0]["confidence"], decodes ? "high" : "low");
}

// Only the free space is carved: the PNG no inode points to is found, the
// live JPEG in used space is not.
TEST_F(XfsScanJob, DeepScanCarvesTheFreeSpaceOnly) {
  const JobPtr job = run("deep");
  const Json list = items(job);
  int carved_png = 0, xfs = 0;
  for (const Json& f : list) {
    if (f["origin"] == "xfs") ++xfs;
    if (f["origin"] == "carved") {
      const Bytes b = bytes_of(job, f["id"].get<uint64_t>());
      EXPECT_EQ(f["ext"], "png") << f.dump();
      if (b == test::xfs_planted_png()) ++carved_png;
    }
  }
  EXPECT_EQ(xfs, 1) << list.dump(1);
  EXPECT_EQ(carved_png, 1) << list.dump(1);
}

// A volume the kernel filled with about 3,000 files and emptied of a third
// before writing any inode back, scanned as the page does it: no directory is
// listed as a file, and at least 90 % of the deleted files that held bytes
// come back byte-exact (their SHA-256 against what was written).
TEST_F(XfsScanJob, KernelVolumeEmptiedBeforeWriteback) {
  const std::string why = test::loop_mount_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const test::XfsKernelVolume v = test::xfs_three_thousand_volume();
  image = v.image;
  const JobPtr job = run("quick");
  std::set<std::string> listed;  // SHA-256 of every listed file
  uint64_t offset = 0;
  for (;;) {
    const Json page = dispatch(service, "results",
                               Json{{"job", job->id}, {"query", {{"limit", 1000}, {"offset", offset}}}});
    for (const Json& f : page["items"]) {
      const Bytes b = bytes_of(job, f["id"].get<uint64_t>());
      const std::string head = b.size() >= 4 ? std::string(b.begin(), b.begin() + 4) : "";
      EXPECT_TRUE(head != "XDB3" && head != "XDD3" && head != "XD2B" && head != "XD2D")
          << f["dir"] << "/" << f["name"] << " is a directory's block";
      listed.insert(test::sha256_hex(b));
    }
    offset += page["items"].size();
    if (page["items"].empty() || offset >= page["total"].get<uint64_t>()) break;
  }
  size_t wanted = 0, exact = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (g.bytes.empty()) continue;
    ++wanted;
    if (listed.contains(test::sha256_hex(g.bytes))) ++exact;
  }
  ASSERT_GT(wanted, 900u);
  EXPECT_GE(exact * 10, wanted * 9) << exact << " of " << wanted << " deleted files come back byte-exact";
}

}  // namespace
}  // namespace zelto
