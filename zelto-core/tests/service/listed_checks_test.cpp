// Nothing states a listed file's confidence before its whole check settled
// it: a quick scan of a FAT32 volume where a later photo was written over a
// deleted one (mtools), stopped at "done" before its pass starts, where
// status says checks are under way, the files show at most "média", and a
// recovery and a CSV export check what they state first; a deep scan of the
// same volume and of FAT16 and ext4 volumes with photos written over a
// deleted file sleuthkit still lists, where carving finds those photos in
// the listed file's clusters and the listed file keeps its check's verdict;
// a session saved before the checks; a check another thread has taken.

#include "service/listed_checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "limits.hpp"
#include "recover/read_found.hpp"
#include "service/dispatch.hpp"
#include "service/enrichment.hpp"
#include "service/scan_jobs.hpp"
#include "service/sessions.hpp"
#include "support/carve_builders.hpp"
#include "support/found_bytes.hpp"
#include "support/overwritten_fat.hpp"
#include "support/photo_over_listed.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class ListedChecks : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (tmp / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override {
    if (!released) release.set_value();  // a test that failed early still lets its pass end
    if (pass.joinable()) pass.join();
    unsetenv("ZELTO_AUDIT_LOG");
  }
  void let_passes_go() {
    released = true;
    release.set_value();
  }

  // The job's status once `done` holds of it, polled with a generous deadline.
  Json wait_for(const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    Json st = dispatch(service, "status", Json{{"job", id}});
    while (!done(st) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      st = dispatch(service, "status", Json{{"job", id}});
    }
    EXPECT_TRUE(done(st)) << st.dump();
    return st;
  }
  Json wait_ended(const std::string& id) {
    return wait_for(id, [](const Json& st) { return st["status"] != "running"; });
  }
  // Settled: the scan ended, its pass is over and no check is to come.
  Json wait_settled(const std::string& id) {
    return wait_for(id, [](const Json& st) {
      return st["status"] != "running" && st["enriching"].is_null() && st["checking"] == false;
    });
  }

  // Passes that start only once `go` is set: the state between a scan's
  // end and its pass, held as long as a test needs it.
  void hold_passes() {
    service.scan_hooks.start_enrichment = [this](const JobPtr& job) {
      {
        std::lock_guard lk(job->mutex);
        ++job->inner.passes;
      }
      pass = std::thread([this, job] {
        go.wait();
        enrich_job(job);
        std::lock_guard lk(job->mutex);
        --job->inner.passes;
      });
    };
  }

  test::TempDir tmp;
  Service service;
  std::promise<void> release;
  bool released = false;
  std::shared_future<void> go = release.get_future().share();
  std::thread pass;
};

// The file whose name ends with `rest` (a deleted short name's first letter
// is the reader's guess).
const Found& named(const std::vector<Found>& files, const std::string& rest) {
  for (const Found& f : files) {
    std::string up = f.name;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up.size() == rest.size() + 1 && up.substr(1) == rest) return f;
  }
  throw std::runtime_error("not listed: " + rest);
}

std::vector<Found> files_of(const JobPtr& job) {
  std::lock_guard lk(job->mutex);
  return job->inner.found.files();
}

TEST_F(ListedChecks, AtDoneTheChecksAreUnderWayAndARecoveryOrExportStatesOnlySettledConfidences) {
  hold_passes();
  const fs::path img = test::overwritten_photo_fat();
  const std::string id =
      dispatch(service, "scan_start", Json{{"path", img.string()}, {"options", {{"mode", "quick"}}}})["job"];
  const JobPtr job = service.get_job(id);
  // Done, its pass not begun: the checks are to come and nothing is "alta".
  Json st = wait_ended(id);
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["checking"], true);
  EXPECT_EQ(st["enriching"], (Json{{"done", 0}, {"total", 0}}));
  EXPECT_EQ(st["confidence"], (Json{{"low", 0}, {"medium", 4}, {"high", 0}}));
  const std::vector<Found> listed = files_of(job);
  const uint64_t over = named(listed, "OBRE.JPG").id;

  // A recovery of the photo written over checks it before its manifest
  // states anything of it.
  const std::string rec =
      dispatch(service, "recover_start",
               Json{{"job", id}, {"dest", (tmp / "um").string()}, {"ids", {over}}})["job"];
  Json done = wait_ended(rec);
  ASSERT_EQ(done["status"], "done") << done.dump();
  ASSERT_EQ(done["report"]["recovered"].size(), 1u);
  EXPECT_EQ(done["report"]["recovered"][0]["confidence"], "low");
  EXPECT_EQ(done["report"]["recovered"][0]["partial"], true);
  EXPECT_EQ(dispatch(service, "status", Json{{"job", id}})["checking"], true);  // the others still wait

  // A CSV of every file checks the others first.
  const fs::path csv = tmp / "lista.csv";
  EXPECT_EQ(dispatch(service, "export_csv", Json{{"job", id}, {"path", csv.string()}})["rows"], 4);
  std::map<uint64_t, std::string> said;
  std::istringstream lines(test::read_text(csv));
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::stringstream cut(line);
    for (std::string cell; std::getline(cut, cell, ';');) cells.push_back(cell);
    ASSERT_GT(cells.size(), 7u) << line;
    said[std::stoull(cells[0])] = cells[7];
  }
  const std::vector<Found> settled = files_of(job);
  EXPECT_EQ(said.at(named(settled, "NTACTA.JPG").id), "high");
  EXPECT_EQ(said.at(named(settled, "IGURA.PNG").id), "high");
  EXPECT_EQ(said.at(over), "low");
  EXPECT_EQ(said.at(named(settled, "OTA.TXT").id), "medium");
  for (const Found& f : settled) EXPECT_EQ(said.at(f.id), enum_name(f.confidence)) << f.name;
  EXPECT_EQ(named(settled, "OBRE.JPG").note, std::string(kListedBrokenNote));

  // The pass then has nothing left to check; once it is over status says so.
  let_passes_go();
  st = wait_settled(id);
  EXPECT_EQ(st["confidence"], (Json{{"low", 1}, {"medium", 1}, {"high", 2}}));
}

// A deep scan meets the overwritten photo's start, and the later photo in
// its clusters: that photo is carved as a file of its own, the listed one
// stays at what its check says (it was once raised back to "alta" by the
// probe's answer at its start), and the intact ones are not carved again.
TEST_F(ListedChecks, ADeepScanCarvesThePhotoInAListedFilesClustersAndNeverRaisesIt) {
  install_enrichment_hook(service);
  const fs::path img = test::overwritten_photo_fat();
  const std::string id =
      dispatch(service, "scan_start", Json{{"path", img.string()}, {"options", {{"mode", "deep"}}}})["job"];
  wait_settled(id);
  const JobPtr job = service.get_job(id);
  const std::vector<Found> files = files_of(job);
  const Found& over = named(files, "OBRE.JPG");
  EXPECT_EQ(over.confidence, Confidence::Low);
  EXPECT_EQ(over.note, std::string(kListedBrokenNote));
  const uint64_t over_at = std::get<DataLoc::Extents>(over.data.v).extents.at(0).offset;
  const SourcePtr source = open_file_source(img.string());
  std::vector<const Found*> carved;
  for (const Found& f : files)
    if (f.origin == Origin::Carved) carved.push_back(&f);
  // The later photo, from the fifth of the listed photo's 512-byte clusters.
  const auto later = std::find_if(carved.begin(), carved.end(), [&](const Found* f) {
    return std::get<DataLoc::Extents>(f->data.v).extents.at(0).offset == over_at + test::kOverwrittenFatKeptClusters * 512;
  });
  ASSERT_NE(later, carved.end());
  EXPECT_EQ((*later)->ext, "jpg");
  EXPECT_EQ((*later)->confidence, Confidence::High);
  test::write_file(tmp / "later.jpg", test::found_bytes(*source, **later));
  EXPECT_NE(test::run("jpeginfo -c " + test::shell_quoted(tmp / "later.jpg") + " || true").find(" OK"), std::string::npos);
  // The intact ones hold their clusters: nothing carved starts there.
  for (const char* whole : {"NTACTA.JPG", "IGURA.PNG"}) {
    const Found& f = named(files, whole);
    EXPECT_EQ(f.confidence, Confidence::High) << whole;
    const uint64_t at = std::get<DataLoc::Extents>(f.data.v).extents.at(0).offset;
    for (const Found* c : carved)
      EXPECT_NE(std::get<DataLoc::Extents>(c->data.v).extents.at(0).offset, at) << whole;
  }
}

// A photo written over a deleted file a file system still lists (and a
// second one in its middle) is carved; the listed file stays at what its
// check says: its format (the first photo's) ends before it does.
TEST_F(ListedChecks, APhotoWrittenOverAListedDeletedFileIsCarved) {
  for (const char* tool : {"fls", "icat", "jpeginfo"}) test::require_tool(tool);
  install_enrichment_hook(service);
  for (const std::string kind : {"fat16", "ext4"}) {
    SCOPED_TRACE(kind);
    const test::PhotoOverListed disk = test::photo_over_listed(kind);
    // sleuthkit lists the deleted file, whose bytes start with the first photo.
    const std::string fls = test::run("fls -r -d " + test::shell_quoted(disk.image));
    const size_t line = fls.find("OTO.JPG");
    ASSERT_NE(line, std::string::npos) << fls;
    const size_t star = fls.rfind("* ", line);
    const std::string inode = fls.substr(star + 2, fls.find_first_of(":(", star + 2) - star - 2);
    test::run("icat " + test::shell_quoted(disk.image) + " " + inode + " > " + test::shell_quoted(tmp / "tsk.bin"));
    const Bytes tsk = test::read_file(tmp / "tsk.bin");
    ASSERT_EQ(tsk.size(), disk.listed_size);
    ASSERT_TRUE(std::equal(disk.first.begin(), disk.first.end(), tsk.begin()));

    const std::string id =
        dispatch(service, "scan_start", Json{{"path", disk.image.string()}, {"options", {{"mode", "deep"}}}})["job"];
    wait_settled(id);
    const std::vector<Found> files = files_of(service.get_job(id));
    const SourcePtr source = open_file_source(disk.image.string());
    const Found& listed = named(files, "OTO.JPG");
    EXPECT_EQ(listed.size, disk.listed_size);
    EXPECT_EQ(test::found_bytes(*source, listed), tsk);
    EXPECT_EQ(listed.confidence, Confidence::Medium);
    ASSERT_TRUE(listed.note);
    EXPECT_TRUE(listed.note->ends_with(kListedShorterNote)) << *listed.note;
    const uint64_t at = std::get<DataLoc::Extents>(listed.data.v).extents.at(0).offset;
    for (const auto& [photo, where] : {std::pair{&disk.first, at}, std::pair{&disk.middle, at + disk.middle_at}}) {
      const uint64_t offset = where;
      const auto it = std::find_if(files.begin(), files.end(), [&](const Found& f) {
        return f.origin == Origin::Carved && std::get<DataLoc::Extents>(f.data.v).extents.at(0).offset == offset;
      });
      ASSERT_NE(it, files.end()) << offset;
      EXPECT_EQ(it->confidence, Confidence::High);
      const Bytes got = test::found_bytes(*source, *it);
      EXPECT_TRUE(got == *photo) << offset << ": " << got.size() << " bytes, not " << photo->size();
      test::write_file(tmp / "carved.jpg", got);
      EXPECT_NE(test::run("jpeginfo -c " + test::shell_quoted(tmp / "carved.jpg") + " || true").find(" OK"),
                std::string::npos);
    }
  }
}

// Saved before its checks, a session keeps them to come: the file is stored
// as its listing gave it, and a load holds it at "média" until its pass has
// checked it.
TEST_F(ListedChecks, ASessionSavedBeforeTheChecksKeepsThemToCome) {
  hold_passes();
  const Bytes png = test::png_file(5000);
  Bytes disk(256 * 1024, 0);
  std::copy(png.begin(), png.end(), disk.begin() + 65536);
  const fs::path img = tmp / "disco.img";
  test::write_file(img, disk);
  const JobPtr job = service.new_job(JobKind::Scan, img.string(), open_file_source(img.string()));
  Found f;
  f.id = 5;
  f.name = "figura.png";
  f.ext = "png";
  f.origin = Origin::Fat;
  f.confidence = Confidence::High;
  f.size = png.size();
  f.data.v = DataLoc::Extents{{Extent{65536, png.size(), false}}};
  {
    JobScanSink sink(job);
    sink.add_found(f);
  }
  job->state = JobState::Done;
  EXPECT_EQ(files_of(job).at(0).confidence, Confidence::Medium);
  const fs::path saved = tmp / "sessao.json";
  save_session(*job, saved);
  const Json stored = Json::parse(test::read_text(saved));
  ASSERT_EQ(stored["found"].size(), 1u);
  EXPECT_EQ(stored["found"][0]["confidence"], "high");
  EXPECT_TRUE(stored["found"][0]["sig"].is_null());

  Service other;
  other.scan_hooks.start_enrichment = service.scan_hooks.start_enrichment;
  const std::string id = session_load(other, saved.string());
  Json st = dispatch(other, "status", Json{{"job", id}});
  EXPECT_EQ(st["checking"], true);
  EXPECT_EQ(st["confidence"], (Json{{"low", 0}, {"medium", 1}, {"high", 0}}));
  let_passes_go();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (dispatch(other, "status", Json{{"job", id}})["checking"] == true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::vector<Found> loaded = files_of(other.get_job(id));
  EXPECT_EQ(loaded.at(0).confidence, Confidence::High);
  EXPECT_TRUE(loaded.at(0).sig);
}

// A check gives the file the fingerprint the pass would give it, from the
// bytes it read (a file too large for the check from its head and tail), so
// that a session saved afterwards tells it checked.
TEST_F(ListedChecks, ACheckGivesTheFileItsFingerprint) {
  const Bytes png = test::png_file(100'000);
  const uint64_t large = limits::kDiscoveredCheckBytes + 4096;
  auto disk = std::make_shared<test::SparseSource>(large + 2 * test::MiB);
  disk->put(4096, png);
  disk->put(test::MiB, test::random_bytes(40'000, 5));
  disk->put(test::MiB + large - 40'000, test::random_bytes(40'000, 6));
  const JobPtr job = service.new_job(JobKind::Scan, "/img", disk);
  std::vector<Found> files;
  for (const auto& [id, at, size] : {std::tuple{uint64_t{1}, uint64_t{4096}, uint64_t{png.size()}},
                                     std::tuple{uint64_t{2}, uint64_t{test::MiB}, large}}) {
    Found f;
    f.id = id;
    f.name = "f" + std::to_string(id) + ".png";
    f.ext = "png";
    f.origin = Origin::Ntfs;
    f.confidence = Confidence::High;
    f.size = size;
    f.data.v = DataLoc::Extents{{Extent{at, size, false}}};
    files.push_back(f);
    JobScanSink(job).add_found(f);
  }
  EXPECT_EQ(check_before_stating(job, {1, 2}), (std::vector<uint64_t>{1, 2}));
  const std::vector<Found> now = files_of(job);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(now[i].sig) << i;
    EXPECT_EQ(now[i].sig, file_fingerprint(*disk, files[i])) << i;
  }
  EXPECT_EQ(now[0].confidence, Confidence::High);  // whole
  EXPECT_EQ(now[1].confidence, Confidence::High);  // too large to check: as listed
}

// A check another thread has taken is waited for, not made twice.
TEST_F(ListedChecks, ACheckAnotherThreadHasIsWaitedFor) {
  const Bytes png = test::png_file(5000);
  Bytes disk(128 * 1024, 0);
  std::copy(png.begin(), png.end(), disk.begin() + 8192);
  const JobPtr job = service.new_job(JobKind::Scan, "/img", std::make_shared<MemorySource>(disk));
  Found f;
  f.id = 9;
  f.name = "figura.png";
  f.ext = "png";
  f.origin = Origin::Fat;
  f.confidence = Confidence::High;
  f.size = png.size() + 4096;  // more than the picture: it ends early
  f.data.v = DataLoc::Extents{{Extent{8192, f.size, false}}};
  {
    std::lock_guard lk(job->mutex);
    hold_for_check_locked(job->inner, f);
    job->inner.found.add(f);
    ASSERT_TRUE(job->inner.awaiting.take(9));  // another thread's
  }
  std::vector<uint64_t> checked;
  std::promise<void> begun;
  std::thread waiter([&] {
    bool told = false;
    checked = check_before_stating(job, {9, 9, 77}, [] { return false; }, [&](uint64_t, uint64_t) {
      if (!told) begun.set_value();
      told = true;
    });
  });
  begun.get_future().wait();
  // That thread's verdict (not the one the bytes would give: they end
  // early) is what the file settles at; the waiter made no check of its own.
  {
    std::lock_guard lk(job->mutex);
    settle_check_locked(*job, 9, WholeCheckResult{WholeCheck::Broken, std::nullopt});
  }
  waiter.join();
  EXPECT_EQ(checked, std::vector<uint64_t>{9});
  const Found now = files_of(job).at(0);
  EXPECT_EQ(now.confidence, Confidence::Low);
  EXPECT_EQ(now.note, std::string(kListedBrokenNote));
}

}  // namespace
}  // namespace zelto
