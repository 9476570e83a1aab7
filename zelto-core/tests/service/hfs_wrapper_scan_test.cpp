// An HFS+ volume inside an HFS wrapper (as older Macs formatted disks), in an
// MBR partition, scanned through the request service as the page does it.
// The HFS+ volume is xorriso's, the wrapper hformat's (hfsutils); sleuthkit
// reads the wrapped volume through the wrapper and is the oracle of the
// listing and the bytes. Files are then deleted the way a volume leaves them
// (records in the leaf's free space, blocks cleared); the partition must be
// typed hfsplus and the scan must list exactly those files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "fs/hfs/reader.hpp"
#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "service/service.hpp"
#include "support/carve_builders.hpp"
#include "support/found_bytes.hpp"
#include "support/hfs_images.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::shell_quote;
using Json = nlohmann::json;

constexpr const char* kWrapperKept = "fica.txt";

// The wrapped volume, nothing deleted yet.
fs::path wrapped_volume() {
  return test::cached_fixture(
      "hfs-wrapped.img",
      {"zelto-core/tests/service/hfs_wrapper_scan_test.cpp", "zelto-core/tests/support/hfs_images.cpp"},
      [](const fs::path& tmp, const fs::path& out) {
        const fs::path src = tmp / "src";
        fs::create_directories(src / "fotos");
        test::write_file(src / "grande.bin", test::random_bytes(100000, 61));
        test::write_file(src / "fotos" / "praia.jpg", test::jpeg_file(30000));
        test::write_text(src / "docs" / "nota.txt", "anotação do caso\n");
        test::write_text(src / "docs" / kWrapperKept, "continua no volume\n");
        const fs::path iso = tmp / "hfsplus.iso";
        test::run("xorriso -as mkisofs -hfsplus -o " + shell_quote(iso.string()) + " " + shell_quote(src.string()) +
                  " 2>&1");
        std::smatch m;
        const std::string mmls = test::run("mmls " + shell_quote(iso.string()));
        if (!std::regex_search(mmls, m, std::regex(R"(\s(\d+)\s+\d+\s+(\d+)\s+Apple_HFS)")))
          throw std::runtime_error("no HFS+ partition in xorriso's image: " + mmls);
        const Bytes all = test::read_file(iso);
        const uint64_t at = std::stoull(m[1]) * 512, len = std::stoull(m[2]) * 512;
        const ByteSpan volume = ByteSpan(all).subspan(at, len);
        test::write_file(out, test::hfs_wrap(tmp, volume, 2 << 20).image);
      });
}

class HfsWrapperScan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xorriso", "hformat", "mmls", "fls", "icat", "fsstat", "sfdisk"}) test::require_tool(tool);
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  JobPtr scan(const fs::path& disk) {
    const Json answer = dispatch(service, "scan_start", Json{{"path", disk.string()}, {"options", {{"mode", "quick"}}}});
    JobPtr job = service.get_job(answer["job"].get<std::string>());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(job->mutex);
        if (job->state != JobState::Running) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lk(job->mutex);
    EXPECT_EQ(job->state, JobState::Done);
    return job;
  }

  test::TempDir dir;
  Service service;
};

TEST_F(HfsWrapperScan, TheWrappedVolumeIsTypedAndItsDeletedFilesListed) {
  const fs::path wrapped = wrapped_volume();
  const std::string w = shell_quote(wrapped.string());
  // sleuthkit finds the embedded volume through the wrapper: where it lies,
  // and every file with its bytes.
  std::smatch m;
  const std::string fsstat = test::run("fsstat " + w);
  ASSERT_TRUE(std::regex_search(fsstat, m, std::regex(R"(embedded in an HFS wrapper at offset (\d+))"))) << fsstat;
  const uint64_t embedded = std::stoull(m[1]);
  std::map<std::string, Bytes> theirs;  // "/folder/name" → bytes, the deleted ones
  std::istringstream fls(test::run("fls -r -p " + w));
  const std::regex line(R"(^r/r (\d+):\t(.*)$)");
  std::string l;
  while (std::getline(fls, l)) {
    if (!std::regex_match(l, m, line) || std::stoull(m[1]) < 16 || l.ends_with(kWrapperKept)) continue;
    const fs::path out = dir / ("icat-" + m[1].str());
    test::run("icat " + w + " " + m[1].str() + " > " + shell_quote(out.string()));
    theirs["/" + m[2].str()] = test::read_file(out);
  }
  ASSERT_EQ(theirs.size(), 3u);

  // Deleted, then put in a partition at 1 MiB of an MBR disk.
  Bytes vol = test::read_file(wrapped);
  const test::HfsDeletion del = test::hfs_delete_files(vol, embedded, kWrapperKept);
  ASSERT_EQ(del.moved, 3u);
  ASSERT_TRUE(del.fitted);
  const fs::path disk = dir / "disco.img";
  const uint64_t sectors = (vol.size() + 511) / 512;
  test::run("truncate -s " + std::to_string((2048 + sectors + 2048) * 512) + " " + shell_quote(disk.string()) +
            " && echo 'start=2048, size=" + std::to_string(sectors) + ", type=af' | sfdisk -q " +
            shell_quote(disk.string()) + " 2>&1");
  {
    Bytes d = test::read_file(disk);
    std::copy(vol.begin(), vol.end(), d.begin() + (1 << 20));
    test::write_file(disk, d);
  }

  const Json layout = dispatch(service, "inspect", Json{{"path", disk.string()}});
  ASSERT_EQ(layout["partitions"].size(), 1u) << layout.dump();
  EXPECT_EQ(layout["partitions"][0]["fs"], "hfsplus") << layout.dump();

  const JobPtr job = scan(disk);
  const Json items = dispatch(service, "results", Json{{"job", job->id}, {"query", {{"limit", 1000}}}})["items"];
  std::map<std::string, uint64_t> ours;  // path → id
  for (const Json& f : items) {
    EXPECT_EQ(f["origin"], "hfs") << f.dump();
    const std::string d = f["dir"].get<std::string>();
    ours[(d == "/" ? "" : d) + "/" + f["name"].get<std::string>()] = f["id"].get<uint64_t>();
  }
  ASSERT_EQ(ours.size(), theirs.size()) << items.dump(1);
  SourcePtr src = job_source(*job);
  std::lock_guard lk(job->mutex);
  for (const Found& f : job->inner.found.files()) {
    const std::string path = (*f.dir == "/" ? "" : *f.dir) + "/" + f.name;
    ASSERT_TRUE(theirs.contains(path)) << path;
    EXPECT_TRUE(test::found_bytes(*src, f) == theirs[path]) << path;
    EXPECT_EQ(f.note, std::optional<std::string>(kHfsFreeNote)) << path;
  }
}

}  // namespace
}  // namespace zelto
