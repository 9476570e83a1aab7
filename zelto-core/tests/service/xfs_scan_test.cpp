// A scan of an XFS volume through the request dispatcher, as the page starts
// it: the quick scan lists the deleted file the volume still remembers, named
// and in its folder; the deep scan carves the volume's free space only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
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
  EXPECT_EQ(list[0]["confidence"], "high");
  EXPECT_TRUE(bytes_of(job, list[0]["id"].get<uint64_t>()) == test::xfs_planted_jpeg());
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

}  // namespace
}  // namespace zelto
