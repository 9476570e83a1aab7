// A deep scan started through dispatch, as the page starts it, over a disk
// image holding files of the further carved formats: each is listed in the
// results with its extension, and a recovery writes each one back with the
// SHA-256 of the planted original.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "scan/carve.hpp"
#include "service/dispatch.hpp"
#include "support/carve_builders.hpp"
#include "support/more_carve_builders.hpp"
#include "support/scan_images.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The temporary folder is declared before the service, so it is destroyed after it and still
// exists while the service shuts down. The audit log variable is set before each test and removed
// afterwards, so its entries go to that folder.
class MoreFormatsScan : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  // Polls the job's status every 10 ms, up to 6000 times, so a job gets at least a minute.
  // Whatever status is not "running" ends the wait, a failed job's included, which is why callers
  // still compare the returned status with "done".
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

TEST_F(MoreFormatsScan, DeepScanListsThemAndRecoveryWritesThemBack) {
  test::require_tool("sha256sum");
  // The key is both the planted file's label and the extension the scan must report for it. A map
  // walks in key order, so evtx is planted first and zst last, whatever the order written here.
  const std::map<std::string, Bytes> planted = {
      {"gz", test::gzip_member(test::random_bytes(3000, 5), "notas.txt")},
      {"rar", test::rar4_file({{"leia.txt", text("Zeltó\n")}, {"dados.bin", test::random_bytes(2000, 7)}})},
      {"ogg", test::ogg_file(2, 4)},
      {"tif", test::tiff_file(true, 8, {{8, {{273, 4, 1, 600}, {279, 4, 1, 1400}}}}, {}, 2000)},
      {"evtx", test::evtx_file(1)},
      {"mid", test::midi_file({400, 900})},
      {"pcap", test::pcap_file(true, 65535, {60, 1514, 590})},
      {"zst", test::zstd_frame({1000, 2000}, true)},
  };
  // Random data with each file at a sector start, zero slack after it.
  Bytes image = test::random_bytes(64 << 10, 1);
  std::map<uint64_t, std::string> where;
  uint64_t seed = 10;
  for (const auto& [ext, bytes] : planted) {
    where[image.size()] = ext;
    // The image is a whole number of sectors long here, so the file starts on a sector boundary.
    image.insert(image.end(), bytes.begin(), bytes.end());
    // Adding a full 512 before rounding down leaves at least one zero byte after the file: 1000
    // bytes grow to 1024, and 1024 grow to 1536. A file that ends exactly on a sector still gets
    // slack.
    image.resize((image.size() + 512) / 512 * 512, 0);
    // Between 2 and 8 sectors of noise separate the files: seed 10 gives 2 + 3 = 5 sectors, seed
    // 14 gives 2. Whole sectors keep the next file aligned, and the changing seed makes each gap
    // different.
    const Bytes gap = test::random_bytes(512 * (2 + seed % 7), seed);
    image.insert(image.end(), gap.begin(), gap.end());
    ++seed;
  }
  // Zeros fill the image up to the next whole MiB, with at least one byte added even if it already
  // ends on one.
  image.resize((image.size() + (1 << 20)) / (1 << 20) * (1 << 20), 0);
  const fs::path disk = dir / "disco.img";
  test::write_file(disk, image);

  const std::string scan =
      dispatch(service, "scan_start", Json{{"path", disk.string()}, {"options", {{"mode", "deep"}}}})["job"];
  const Json scanned = wait_done(scan);
  ASSERT_EQ(scanned["status"], "done") << scanned.dump();

  const Json results = dispatch(service, "results", Json{{"job", scan}, {"query", {{"limit", 1000}}}});
  std::map<std::string, Json> by_ext;
  // Rows are keyed by extension, so a second row with the same one replaces the first and the size
  // check below sees the last.
  for (const Json& row : results["items"]) by_ext[row["ext"].get<std::string>()] = row;
  for (const auto& [ext, bytes] : planted) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(by_ext.count(ext)) << results.dump();
    // An exact size shows that the end of the file was found: a carve running on into the zero
    // slack would be longer.
    EXPECT_EQ(by_ext[ext]["size"], bytes.size());
  }

  const fs::path dest = dir / "recuperados";
  // The request names no files, and the checks below expect every planted one back.
  const Json recovered = wait_done(dispatch(service, "recover_start", Json{{"job", scan}, {"dest", dest.string()}})["job"]);
  ASSERT_EQ(recovered["status"], "done") << recovered.dump();
  std::map<std::string, std::string> sha_by_ext;
  for (const Json& rf : recovered["report"]["recovered"]) {
    const std::string path = rf["path"];
    // The text after the last dot is the key, so a path ending in "x.gz" files its hash under
    // "gz".
    sha_by_ext[path.substr(path.rfind('.') + 1)] = rf["sha256"];
    EXPECT_TRUE(fs::exists(dest / path)) << path;
  }
  for (const auto& [ext, bytes] : planted) {
    SCOPED_TRACE(ext);
    // The expected hash comes from sha256sum run over the planted bytes, so it does not depend on
    // the hash the service reports. The first 64 characters of its output are the SHA-256 in hex,
    // followed by the file name. An extension that was not recovered reads as an empty string and
    // fails.
    test::write_file(dir / ("original." + ext), bytes);
    const std::string sum = test::run("sha256sum '" + (dir / ("original." + ext)).string() + "'");
    EXPECT_EQ(sha_by_ext[ext], sum.substr(0, 64));
  }
}

// A recording cut short and a photo written over its tail, as the examiner
// sees them after a deep scan: the recording is not trusted and ends where
// the photo begins, and the photo is listed whole and recovered byte-exact.
TEST_F(MoreFormatsScan, APhotoWrittenOverACutRecordingIsListedAndTheRecordingEndsThere) {
  for (const char* tool : {"ffmpeg", "cjpeg", "sha256sum"}) test::require_tool(tool);
  // The builder works in a scratch folder and leaves both files in the output folder, which it has
  // to create before moving the recording there. The move is a plain rename, so both folders must
  // be on one file system.
  const fs::path made = test::cached_fixture(
      "cut-wav-and-photo", {"zelto-core/tests/service/more_formats_scan_test.cpp"},
      [](const fs::path& tmp, const fs::path& out) {
        test::run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i sine=frequency=440:duration=3 "
                  "-c:a pcm_s16le " + test::shell_quoted(tmp / "som.wav"));
        fs::create_directories(out);
        fs::rename(tmp / "som.wav", out / "som.wav");
        test::write_file(out / "foto.jpg", test::cjpeg_image(tmp, 320, 240, 12));
      });
  const Bytes wav = test::read_file(made / "som.wav"), photo = test::read_file(made / "foto.jpg");
  // The recording's first 60 % at 64 KiB, the photo from the next 4 KiB on.
  Bytes image = test::random_bytes(64 << 10, 21);
  image.insert(image.end(), wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(wav.size() * 6 / 10));
  // Rounds up to a multiple of 4096, adding nothing when already on one. A recording of 200000
  // bytes is cut to 120000, the image then ends at 185536 and the photo starts at 188416.
  const uint64_t photo_at = (image.size() + 4095) / 4096 * 4096;
  // The photo must start inside the range the uncut recording would fill, or it would not
  // overwrite anything of it.
  ASSERT_LT(photo_at, (64u << 10) + wav.size());
  image.resize(photo_at, 0);
  image.insert(image.end(), photo.begin(), photo.end());
  image.resize((image.size() + (1 << 20)) / (1 << 20) * (1 << 20), 0);
  const fs::path disk = dir / "disco.img";
  test::write_file(disk, image);

  const std::string scan =
      dispatch(service, "scan_start", Json{{"path", disk.string()}, {"options", {{"mode", "deep"}}}})["job"];
  ASSERT_EQ(wait_done(scan)["status"], "done");
  const Json results = dispatch(service, "results", Json{{"job", scan}, {"query", {{"limit", 1000}}}});
  std::map<std::string, Json> by_ext;
  for (const Json& row : results["items"]) by_ext[row["ext"].get<std::string>()] = row;
  ASSERT_TRUE(by_ext.count("wav") && by_ext.count("jpg")) << results.dump();
  EXPECT_EQ(by_ext["wav"]["confidence"], "low");
  // The size runs up to the photo, with the zero fill after the cut counted in: 188416 - 65536 =
  // 122880 in the example above, not 120000.
  EXPECT_EQ(by_ext["wav"]["size"], photo_at - (64u << 10));
  EXPECT_EQ(by_ext["wav"]["note"], std::string(kOverwrittenNote));
  EXPECT_EQ(by_ext["jpg"]["confidence"], "high");
  EXPECT_EQ(by_ext["jpg"]["size"], photo.size());

  const fs::path dest = dir / "recuperados";
  const Json recovered = wait_done(dispatch(service, "recover_start", Json{{"job", scan}, {"dest", dest.string()}})["job"]);
  ASSERT_EQ(recovered["status"], "done") << recovered.dump();
  const std::string want = test::run("sha256sum " + test::shell_quoted(made / "foto.jpg")).substr(0, 64);
  bool found = false;
  // One .jpg with the right hash is enough, so further carved pictures do not fail the test.
  for (const Json& rf : recovered["report"]["recovered"])
    if (rf["path"].get<std::string>().ends_with(".jpg")) found = found || rf["sha256"] == want;
  EXPECT_TRUE(found) << recovered.dump();
}

}  // namespace
}  // namespace zelto
