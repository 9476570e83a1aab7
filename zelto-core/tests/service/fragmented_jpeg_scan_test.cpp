// A deep scan started through dispatch, as the page starts it, over a disk
// image holding JPEGs stored in several pieces: the results list each
// reassembled picture with its note, and a recovery writes it back with the
// SHA-256 of the original.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "service/dispatch.hpp"
#include "support/fragmented_disk.hpp"
#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test gets its own service and temporary folder, and drives the service only through
// dispatch: start a job, poll its status until it ends, then ask for results or read the report.
class FragmentedJpegScan : public ::testing::Test {
 protected:
  // Sends the audit trail to the test's own folder, so runs neither share a log nor leave entries
  // elsewhere.
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  // Polls for at least 60 seconds (6000 waits of 10 ms). Any status other than running counts as
  // ended, errors included, so callers must check for done themselves.
  Json wait_done(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      Json st = dispatch(service, "status", Json{{"job", id}});
      if (st["status"] != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  // Declared before the service, so it is destroyed after it and the folder outlives the service.
  test::TempDir dir;
  Service service;
};

// The digest comes from the system's sha256sum, independent of the program's own hashing. Its
// output starts with 64 hex digits, and the rest is cut. The path must not contain a single quote.
std::string sha256_of(const fs::path& p) { return test::run("sha256sum '" + p.string() + "'").substr(0, 64); }

// The pieces are interleaved: picture 2 begins and the whole of picture 1 lies between the two
// halves of picture 0. Joining neighbouring pieces blindly would therefore mix pictures.
TEST_F(FragmentedJpegScan, DeepScanListsReassembledPicturesAndRecoveryWritesThemWhole) {
  std::vector<Bytes> photos;
  for (int i = 0; i < 3; ++i) photos.push_back(test::cjpeg_photo(dir.path(), 512, 384, 60 + i, "-quality 90"));
  // Picture 0 in two pieces, 1 whole, 2 in three pieces, in random data.
  const auto d = test::fragmented_disk(photos, {{5}, {1}, {4, 4}},
                                       {{-1, 16}, {0, 0}, {-1, 3}, {2, 0}, {-1, 1}, {1, 0}, {1, 1}, {-1, 2}, {0, 1},
                                        {-1, 5}, {2, 1}, {-1, 1}, {2, 2}, {-1, 4}},
                                       21);
  Bytes image = d.bytes;
  // Rounds up to the next MiB and fills with zeros. A size already on a boundary gains a full MiB,
  // so zeros always follow the data: 2 MiB becomes 3 MiB.
  image.resize((image.size() + (1 << 20)) / (1 << 20) * (1 << 20), 0);
  const fs::path disk = dir / "disco.img";
  test::write_file(disk, image);

  const std::string scan =
      dispatch(service, "scan_start", Json{{"path", disk.string()}, {"options", {{"mode", "deep"}}}})["job"];
  const Json scanned = wait_done(scan);
  ASSERT_EQ(scanned["status"], "done") << scanned.dump();
  const Json results = dispatch(service, "results", Json{{"job", scan}, {"query", {{"limit", 1000}}}});
  std::map<std::string, Json> by_name;
  for (const Json& row : results["items"])
    if (row["ext"] == "jpg") by_name[row["name"].get<std::string>()] = row;
  // Rows are keyed by name, so exactly three distinct JPEG names must appear: no picture missing,
  // and no loose fragment listed as a further one.
  ASSERT_EQ(by_name.size(), 3u) << results.dump();
  size_t reassembled = 0;
  for (const auto& [name, row] : by_name) {
    // High confidence belongs to the picture stored whole. The count after the loop makes sure
    // that exactly two rows got past this line.
    if (row["confidence"] == "high") continue;
    ++reassembled;
    EXPECT_EQ(row["confidence"], "medium") << row.dump();
    // The file size tells which picture a row is, which works because pictures 0 and 2 are
    // expected to differ in length.
    const std::string pieces = row["size"] == photos[0].size() ? "2" : "3";
    EXPECT_EQ(row["note"], "remontado a partir de " + pieces + " fragmentos separados no disco; confira a imagem");
  }
  EXPECT_EQ(reassembled, 2u);

  std::set<std::string> originals;
  for (size_t i = 0; i < photos.size(); ++i) {
    test::write_file(dir / ("original" + std::to_string(i) + ".jpg"), photos[i]);
    originals.insert(sha256_of(dir / ("original" + std::to_string(i) + ".jpg")));
  }
  const fs::path dest = dir / "recuperados";
  const Json recovered = wait_done(dispatch(service, "recover_start", Json{{"job", scan}, {"dest", dest.string()}})["job"]);
  ASSERT_EQ(recovered["status"], "done") << recovered.dump();
  std::set<std::string> written;
  for (const Json& rf : recovered["report"]["recovered"]) {
    const std::string path = rf["path"];
    // The report may list other kinds of file too; only the JPEGs are compared.
    if (path.size() < 4 || path.substr(path.size() - 4) != ".jpg") continue;
    EXPECT_EQ(sha256_of(dest / path), rf["sha256"]);
    written.insert(rf["sha256"].get<std::string>());
  }
  // Comparing sets ignores the order of recovery, but a missing, altered or additional picture
  // still breaks the equality.
  EXPECT_EQ(written, originals);
}

}  // namespace
}  // namespace zelto
