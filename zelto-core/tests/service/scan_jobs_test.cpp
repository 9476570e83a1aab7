#include "service/scan_jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <barrier>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "audit/trail.hpp"
#include "recover/read_found.hpp"
#include "scan/known_files.hpp"
#include "service/dispatch.hpp"
#include "service/enrichment.hpp"
#include "open/open.hpp"
#include "support/carve_builders.hpp"
#include "support/counting_source.hpp"
#include "support/disk_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/gated_source.hpp"
#include "support/jpeg_photos.hpp"
#include "support/scan_images.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::MiB;

// A job's warnings without the statement of the space carving passed over as
// holes: how much of an image file the host's file system stores as holes
// is the file system's choice, not the scan's.
Json warnings_besides_skipped_space(const Json& warnings) {
  Json out = Json::array();
  for (const Json& w : warnings)
    if (w.get<std::string>().find(" em que a imagem não tem dados gravados (") == std::string::npos) out.push_back(w);
  return out;
}

// Waits, under the job's mutex, until the job has left the running state.
JobState wait_end(const JobPtr& job) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(job->mutex);
      if (job->state != JobState::Running) return job->state;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "job " << job->id << " still running";
  return JobState::Running;
}

// The counter once it reaches `want`, or its value after a while: the scan
// thread starts its follow-up work after it has set the end state.
int wait_count(const std::atomic<int>& counter, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (counter.load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return counter.load();
}

// What a job found, as "ext@first offset" texts, in a set.
std::set<std::string> found_set(const JobPtr& job) {
  std::lock_guard lk(job->mutex);
  std::set<std::string> out;
  for (const Found& f : job->inner.found.files())
    out.insert(f.ext + "@" + std::to_string(first_offset(f).value_or(0)) + "+" + std::to_string(f.size));
  return out;
}

void expect_unique_ids(const JobPtr& job) {
  std::lock_guard lk(job->mutex);
  std::set<uint64_t> ids;
  for (const Found& f : job->inner.found.files()) EXPECT_TRUE(ids.insert(f.id).second) << f.id;
}

// Counts what the hooks were asked to do; shared with job threads that may
// outlive the test body by a few instructions.
struct HookLog {
  std::atomic<int> autosaves{0}, enrichments{0}, finished_notices{0}, disconnect_notices{0};
  std::atomic<int> warnings_at_disconnect_notice{-1};
};

class ScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    auto log = hooks;
    service.scan_hooks.start_autosave = [log](const JobPtr&) { ++log->autosaves; };
    service.scan_hooks.start_enrichment = [log](const JobPtr&) { ++log->enrichments; };
    service.scan_hooks.notify_scan_finished = [log](const JobPtr&, uint64_t) { ++log->finished_notices; };
    // Called under the job's mutex: what it sees of the warnings is stable.
    service.scan_hooks.notify_disconnected = [log](const JobPtr& job) {
      ++log->disconnect_notices;
      log->warnings_at_disconnect_notice = static_cast<int>(job->inner.warnings.size());
    };
  }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  // The trail's entries as (action, detail).
  std::vector<std::pair<std::string, Json>> audit() {
    std::vector<std::pair<std::string, Json>> out;
    std::ifstream in(dir / "auditoria.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      out.emplace_back(e["action"].get<std::string>(), e["detail"]);
    }
    if (!out.empty()) {
      EXPECT_TRUE(audit_verify(dir / "auditoria.jsonl").intact);
    }
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  Service service;
  test::ScanImage image = test::fat32_scan_image();
};

TEST_F(ScanJob, StartRunsToDoneThroughDispatch) {
  Json answer = dispatch(service, "scan_start", Json{{"path", image.path.string()}});
  EXPECT_EQ(answer, (Json{{"job", "j1"}}));
  JobPtr job = service.get_job("j1");
  EXPECT_EQ(wait_end(job), JobState::Done);

  Json status = job_status(service, "j1");
  EXPECT_EQ(status["status"], "done");
  EXPECT_EQ(status["found"], image.deleted.size() + image.carved.size());
  EXPECT_EQ(status["layout"]["table"], "mbr");
  EXPECT_EQ(status["progress"]["phase"], "Varredura profunda por assinatura");
  EXPECT_EQ(status["progress"]["done"], status["progress"]["total"]);
  EXPECT_EQ(warnings_besides_skipped_space(status["warnings"]), Json::array());
  EXPECT_TRUE(status["elapsed"].is_number());
  EXPECT_TRUE(status["source"].get<bool>());
  EXPECT_EQ(job->fingerprint.get(), source_fingerprint(*open_source(image.path.string())));
  {
    std::lock_guard lk(job->mutex);
    EXPECT_FALSE(job->inner.checkpoint);
    EXPECT_TRUE(job->inner.final_elapsed);
  }
  expect_unique_ids(job);

  // Every found file reads back as what was planted or deleted.
  SourcePtr src = job_source(*job);
  std::multiset<Bytes> want, got;
  for (const auto& f : image.deleted) want.insert(f.bytes);
  for (const auto& f : image.carved) want.insert(f.bytes);
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) got.insert(read_range(FoundFileSource(*src, f), 0, f.size));
  }
  EXPECT_EQ(got, want);

  auto trail = audit();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0].first, "scan.start");
  EXPECT_EQ(trail[0].second, (Json{{"job", "j1"},
                                   {"source", image.path.string()},
                                   {"size", image.size},
                                   {"fingerprint", *job->fingerprint.get()},
                                   {"encrypted_volumes_opened", 0}}));
  EXPECT_EQ(trail[1].first, "scan.finish");
  EXPECT_EQ(trail[1].second, (Json{{"job", "j1"},
                                   {"source", image.path.string()},
                                   {"status", "done"},
                                   {"found", image.deleted.size() + image.carved.size()}}));
  EXPECT_EQ(hooks->autosaves, 1);
  EXPECT_EQ(wait_count(hooks->enrichments, 1), 1);
  EXPECT_EQ(hooks->finished_notices, 0);  // well under 20 s
}

// A deep scan that carves an E01 set whole checks it against the MD5 and
// SHA-1 its acquisition stored, as ewfverify does: a set with its third file
// taken from another acquisition of the same size does not match (ewfverify:
// FAILURE), the whole set does. The job says so among its notices, and the
// "scan.finish" entry carries the stored digests and the verdict.
TEST_F(ScanJob, AScanThatReadsAWholeSetChecksItsStoredDigests) {
  test::require_tool("ewfverify");
  const std::filesystem::path folder = test::ewf_acquisitions();
  const std::string md5 = test::run("md5sum '" + (folder / "a.raw").string() + "'").substr(0, 32);
  const std::string sha1 = test::run("sha1sum '" + (folder / "a.raw").string() + "'").substr(0, 40);
  struct Case {
    const char* set;
    const char* verdict;  // ewfverify's
    const char* check;
  };
  for (const Case& c : {Case{"whole", "SUCCESS", "confere"}, Case{"swapped", "FAILURE", "não confere"}}) {
    SCOPED_TRACE(c.set);
    const std::string e01 = (folder / c.set / "img.E01").string();
    const std::string verify = test::run("ewfverify -q '" + e01 + "' 2>&1 || true");
    EXPECT_NE(verify.find(std::string("ewfverify: ") + c.verdict), std::string::npos) << verify;
    JobPtr job = service.get_job(scan_start(service, e01, ScanOptions{}));
    ASSERT_EQ(wait_end(job), JobState::Done);
    const Json status = job_status(service, job->id);
    const std::string notice =
        std::string("Hashes gravados na imagem: ") + c.check + " (MD5 " + md5 + ", SHA-1 " + sha1 + ")";
    EXPECT_EQ(warnings_besides_skipped_space(status["warnings"]), Json::array({notice})) << status.dump();
    const auto trail = audit();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.back().first, "scan.finish");
    EXPECT_EQ(trail.back().second["job"], job->id);
    EXPECT_EQ(trail.back().second["status"], "done");
    EXPECT_EQ(trail.back().second["stored_check"], c.check);
    EXPECT_EQ(trail.back().second["stored_md5"], md5);
    EXPECT_EQ(trail.back().second["stored_sha1"], sha1);
  }
  // A raw disk stores no digests: its scan says nothing of them.
  JobPtr raw = service.get_job(scan_start(service, (folder / "a.raw").string(), ScanOptions{}));
  ASSERT_EQ(wait_end(raw), JobState::Done);
  EXPECT_FALSE(audit().back().second.contains("stored_check"));
}

TEST_F(ScanJob, StartFailuresMakeNoJob) {
  // Neither an image nor a disk: refused at once, a FIFO without a writer too.
  const auto fifo = dir / "fila";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "pasta");
  const std::string not_a_source = ": não é um arquivo de imagem nem um disco";
  struct Case {
    std::string name;
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {"no path", Json::object(), "parâmetro 'path' ausente"},
      {"options are read first", Json{{"options", 3}}, "JSON inválido: invalid type: integer `3`, expected struct ScanOptions"},
      {"null options fail", Json{{"path", image.path.string()}, {"options", nullptr}},
       "JSON inválido: invalid type: null, expected struct ScanOptions"},
      {"options need a mode", Json{{"path", image.path.string()}, {"options", Json::object()}},
       "JSON inválido: missing field `mode`"},
      {"a source that does not open", Json{{"path", "/nonexistent/disco.img"}},
       "Não foi possível abrir /nonexistent/disco.img: No such file or directory (os error 2)"},
      {"a FIFO", Json{{"path", fifo.string()}}, "Não foi possível abrir " + fifo.string() + not_a_source},
      {"a folder", Json{{"path", (dir / "pasta").string()}},
       "Não foi possível abrir " + (dir / "pasta").string() + not_a_source},
      {"a character device", Json{{"path", "/dev/zero"}}, "Não foi possível abrir /dev/zero" + not_a_source},
      {"an assembly that cannot be built",
       Json{{"path", image.path.string()}, {"options", {{"mode", "quick"}, {"assembly", {{"members", {"/dev/null"}}}}}}},
       "/dev/null: não é um arquivo de imagem nem um disco"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of([&] { dispatch(service, "scan_start", c.params); }), c.error);
  }
  EXPECT_EQ(test::error_of([&] { service.get_job("j1"); }), "job j1 não existe");
  EXPECT_TRUE(audit().empty());
}

TEST_F(ScanJob, PauseKeepsACheckpointAndResumeEndsWithTheSameSet) {
  JobPtr clean = service.get_job(scan_start(service, image.path.string(), ScanOptions{}));
  ASSERT_EQ(wait_end(clean), JobState::Done);

  auto gate = std::make_shared<test::GatedSource>(open_source(image.path.string()), 24 * MiB, 40 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, image.path.string(), ScanOptions{}, gate));
  gate->wait_reached();
  EXPECT_EQ(dispatch(service, "scan_pause", Json{{"job", job->id}}), Json::object());
  EXPECT_EQ(job->state.load(), JobState::Running);  // until the scan's next stop check
  gate->open();
  ASSERT_EQ(wait_end(job), JobState::Paused);
  {
    std::lock_guard lk(job->mutex);
    ASSERT_TRUE(job->inner.checkpoint);
    const Checkpoint& cp = *job->inner.checkpoint;
    EXPECT_TRUE(cp.fs_done);
    EXPECT_FALSE(cp.io_lost);
    EXPECT_TRUE(cp.layout);
    bool partly_carved = false;
    for (const RangeState& r : cp.ranges) partly_carved = partly_carved || (r.next > r.start && r.next < r.end);
    EXPECT_TRUE(partly_carved);
    EXPECT_GT(cp.next_id, 1u);
  }
  EXPECT_LT(found_set(job).size(), found_set(clean).size());
  EXPECT_EQ(job_status(service, job->id)["status"], "paused");

  EXPECT_EQ(dispatch(service, "scan_resume", Json{{"job", job->id}}), Json::object());
  ASSERT_EQ(wait_end(job), JobState::Done);
  EXPECT_EQ(found_set(job), found_set(clean));
  expect_unique_ids(job);
  {
    std::lock_guard lk(job->mutex);
    EXPECT_FALSE(job->inner.checkpoint);
  }
  EXPECT_EQ(hooks->autosaves, 3);  // clean start, start, resume
  EXPECT_EQ(wait_count(hooks->enrichments, 2), 2);
  std::vector<std::string> statuses;
  for (const auto& [action, detail] : audit())
    if (action == "scan.finish" && detail["job"] == job->id) statuses.push_back(detail["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"paused", "done"}));
}

TEST_F(ScanJob, StopEndsStoppedAndCannotBeResumed) {
  auto gate = std::make_shared<test::GatedSource>(open_source(image.path.string()), 24 * MiB, 40 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, image.path.string(), ScanOptions{}, gate));
  gate->wait_reached();
  dispatch(service, "scan_stop", Json{{"job", job->id}});
  gate->open();
  ASSERT_EQ(wait_end(job), JobState::Stopped);
  {
    std::lock_guard lk(job->mutex);
    EXPECT_FALSE(job->inner.checkpoint);
  }
  EXPECT_EQ(test::error_of([&] { dispatch(service, "scan_resume", Json{{"job", job->id}}); }),
            "a varredura não está pausada");
  // What it found before the stop is read as a finished scan's finds are.
  EXPECT_EQ(wait_count(hooks->enrichments, 1), 1);
  EXPECT_FALSE(job->stop_requested.load());
  EXPECT_EQ(audit().back().second["status"], "stopped");
}

// "Incluir áreas ainda em uso" only widens what a deep scan carves: a quick
// scan, which carves nothing, keeps no such claim in its options.
TEST_F(ScanJob, AQuickScanNeverClaimsTheAreasInUse) {
  for (const char* mode : {"quick", "deep"}) {
    SCOPED_TRACE(mode);
    const Json started = dispatch(service, "scan_start",
                                  Json{{"path", image.path.string()}, {"options", {{"mode", mode}, {"include_allocated", true}}}});
    JobPtr job = service.get_job(started["job"].get<std::string>());
    EXPECT_EQ(job->options.get().include_allocated, std::string(mode) == "deep");
    wait_end(job);
  }
}

// A paused scan has no thread to notice a stop: "Parar" ends it at once as
// stopped, its checkpoint dropped, audited and saved again, and it cannot be
// resumed; its elapsed time stays that of its run.
TEST_F(ScanJob, APausedScanStopsAtOnce) {
  auto gate = std::make_shared<test::GatedSource>(open_source(image.path.string()), 24 * MiB, 40 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, image.path.string(), ScanOptions{}, gate));
  gate->wait_reached();
  dispatch(service, "scan_pause", Json{{"job", job->id}});
  gate->open();
  ASSERT_EQ(wait_end(job), JobState::Paused);
  const Json paused = job_status(service, job->id);
  const int saves = hooks->autosaves;
  EXPECT_EQ(dispatch(service, "scan_stop", Json{{"job", job->id}}), Json::object());
  // No thread to wait for: stopped when the request answers.
  EXPECT_EQ(job->state.load(), JobState::Stopped);
  const Json stopped = job_status(service, job->id);
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["elapsed"], paused["elapsed"]);
  EXPECT_EQ(stopped["progress"], paused["progress"]);
  EXPECT_EQ(stopped["found"], paused["found"]);
  {
    std::lock_guard lk(job->mutex);
    EXPECT_FALSE(job->inner.checkpoint);
  }
  EXPECT_EQ(hooks->autosaves, saves + 1);
  EXPECT_EQ(test::error_of([&] { dispatch(service, "scan_resume", Json{{"job", job->id}}); }),
            "a varredura não está pausada");
  // A second stop changes nothing more.
  dispatch(service, "scan_stop", Json{{"job", job->id}});
  EXPECT_EQ(hooks->autosaves, saves + 1);
  std::vector<std::string> statuses;
  for (const auto& [action, detail] : audit())
    if (action == "scan.finish" && detail["job"] == job->id) statuses.push_back(detail["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"paused", "stopped"}));
}

// What a deep scan carved before a stop keeps what is read of it, as a
// finished scan's finds do: the photos' dates and camera (as exiftool wrote
// them) reach the results and the facets, whether the scan was stopped
// while it ran or paused first and then stopped.
TEST_F(ScanJob, AStoppedDeepScansPhotosKeepTheirDatesAndCamera) {
  test::require_tool("exiftool");
  struct Shot {
    const char* exif_date;
    int64_t taken;  // date -u -d '…' +%s
  };
  const std::vector<Shot> shots = {{"2024:02:11 10:30:00", 1707647400}, {"2023:07:04 08:15:00", 1688458500}};
  auto disk = std::make_shared<test::HoleySource>(256 * MiB, false);
  for (size_t i = 0; i < shots.size(); ++i) {
    const Bytes jpeg = test::cjpeg_photo(dir.path(), 320, 240, static_cast<int>(i) + 1, "-quality 85");
    const auto file = dir.path() / ("tagged" + std::to_string(i) + ".jpg");
    test::write_file(file, jpeg);
    test::run("exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 80D' '-DateTimeOriginal=" +
              std::string(shots[i].exif_date) + "' '" + file.string() + "'");
    disk->put((i + 1) * MiB, test::read_file(file));
  }
  for (const bool paused_first : {false, true}) {
    SCOPED_TRACE(paused_first ? "paused, then stopped" : "stopped while running");
    Service svc;
    install_enrichment_hook(svc);
    // Held inside the carving, far past the photos.
    auto gate = std::make_shared<test::GatedSource>(disk, 64 * MiB, 68 * MiB);
    JobPtr job = svc.get_job(scan_start_on(svc, "/dev/fotos", ScanOptions{}, gate));
    gate->wait_reached();
    if (paused_first) {
      dispatch(svc, "scan_pause", Json{{"job", job->id}});
      gate->open();
      ASSERT_EQ(wait_end(job), JobState::Paused);
      dispatch(svc, "scan_stop", Json{{"job", job->id}});
    } else {
      dispatch(svc, "scan_stop", Json{{"job", job->id}});
      gate->open();
    }
    ASSERT_EQ(wait_end(job), JobState::Stopped);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    Json status = job_status(svc, job->id);
    while (!status["enriching"].is_null() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      status = job_status(svc, job->id);
    }
    ASSERT_TRUE(status["enriching"].is_null()) << status.dump();
    EXPECT_EQ(status["status"], "stopped");

    const Json rows = dispatch(svc, "results", Json{{"job", job->id}, {"query", {{"sort", "date"}}}});
    std::vector<std::pair<Json, Json>> photos;
    for (const Json& r : rows["items"])
      if (r["ext"] == "jpg") photos.emplace_back(r["when"], r["camera"]);
    EXPECT_EQ(photos, (std::vector<std::pair<Json, Json>>{{shots[0].taken, "Canon EOS 80D"},
                                                           {shots[1].taken, "Canon EOS 80D"}}));
    const Json facets = dispatch(svc, "facets", Json{{"job", job->id}});
    EXPECT_EQ(facets["undated"], facets["total"].get<uint64_t>() - shots.size());
    EXPECT_EQ(facets["cameras"], (Json::array({{{"name", "Canon EOS 80D"}, {"count", 2}}})));
    std::vector<std::pair<int, uint64_t>> years;
    for (const Json& y : facets["years"]) years.emplace_back(y["year"].get<int>(), y["count"].get<uint64_t>());
    EXPECT_EQ(years, (std::vector<std::pair<int, uint64_t>>{{2024, 1}, {2023, 1}}));
    // The year filter takes what the facets count.
    const Json year = dispatch(svc, "results", Json{{"job", job->id}, {"query", {{"year", 2024}}}});
    ASSERT_EQ(year["total"], 1);
    EXPECT_EQ(year["items"][0]["when"], shots[0].taken);
  }
}

// The elapsed time of a resumed scan goes on from what its runs before took
// (as kept at the pause, or in a loaded session): it neither freezes while it
// runs nor starts again, and the time spent paused does not count. The runs
// before are set to 100 s here, far beyond this job's real age.
TEST_F(ScanJob, ElapsedGoesOnFromTheRunsBefore) {
  auto gate = std::make_shared<test::GatedSource>(open_source(image.path.string()), 24 * MiB, 40 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, image.path.string(), ScanOptions{}, gate));
  gate->wait_reached();
  dispatch(service, "scan_pause", Json{{"job", job->id}});
  gate->open();
  ASSERT_EQ(wait_end(job), JobState::Paused);
  {
    std::lock_guard lk(job->mutex);
    job->inner.final_elapsed = 100.0;
  }
  // The resumed run is held inside the disk, so that it is seen running.
  auto again = std::make_shared<test::GatedSource>(open_source(image.path.string()), 24 * MiB, 40 * MiB);
  job->source.set(again);
  const auto t0 = std::chrono::steady_clock::now();
  dispatch(service, "scan_resume", Json{{"job", job->id}});
  again->wait_reached();
  const double running = job_status(service, job->id)["elapsed"].get<double>();
  const double after_running = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(running, 100.0);
  EXPECT_LE(running, 100.0 + after_running);
  again->open();
  ASSERT_EQ(wait_end(job), JobState::Done);
  const double ended = job_status(service, job->id)["elapsed"].get<double>();
  const double after_end = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ended, running);
  EXPECT_LE(ended, 100.0 + after_end);
}

// A deep scan looks for lost volumes in the windows carving reads: one pass
// over the disk, its progress in bytes covered, a stop or a pause heeded
// between windows. A gate holds the pass inside a disk that tells no holes (a
// petabyte: read whole, it would take days); stopped there, the job ends
// stopped with its progress at most one window past the gate. Paused there,
// it keeps the map and how far the search got; on resume it goes on from
// there and finds the volume behind the place it was paused at.
TEST_F(ScanJob, TheDeepScanStopsAndPausesBetweenWindows) {
  constexpr std::string_view kCarving = "Varredura profunda por assinatura";
  const uint64_t huge = 1ull << 50;
  auto gate = std::make_shared<test::GatedSource>(std::make_shared<test::HoleySource>(huge, false), 64 * MiB,
                                                  68 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, "/dev/grande", ScanOptions{}, gate));
  gate->wait_reached();
  dispatch(service, "job_stop", Json{{"job", job->id}});
  gate->open();
  ASSERT_EQ(wait_end(job), JobState::Stopped);
  {
    std::lock_guard lk(job->mutex);
    EXPECT_EQ(job->inner.progress.phase, kCarving);
    EXPECT_LE(job->inner.progress.done, 72 * MiB);
    EXPECT_EQ(job->inner.progress.total, huge);
  }

  auto small = std::make_shared<test::HoleySource>(256 * MiB, false);
  small->put(200 * MiB, test::ntfs_boot(8 * MiB));
  auto gated = std::make_shared<test::GatedSource>(small, 64 * MiB, 68 * MiB);
  job = service.get_job(scan_start_on(service, "/dev/pequeno", ScanOptions{}, gated));
  gated->wait_reached();
  dispatch(service, "scan_pause", Json{{"job", job->id}});
  gated->open();
  ASSERT_EQ(wait_end(job), JobState::Paused);
  {
    std::lock_guard lk(job->mutex);
    ASSERT_TRUE(job->inner.checkpoint);
    const Checkpoint& cp = *job->inner.checkpoint;
    ASSERT_TRUE(cp.layout);
    EXPECT_TRUE(cp.layout->partitions.empty());
    EXPECT_TRUE(cp.fs_done);
    EXPECT_EQ(cp.search, (std::vector<Gap>{{0, 256 * MiB}}));
    ASSERT_EQ(cp.ranges.size(), 1u);
    EXPECT_LE(cp.ranges[0].next, 72 * MiB);
    EXPECT_EQ(job->inner.progress.phase, kCarving);
    EXPECT_LT(job->inner.progress.done, 200 * MiB);
  }
  dispatch(service, "scan_resume", Json{{"job", job->id}});
  ASSERT_EQ(wait_end(job), JobState::Done);
  std::lock_guard lk(job->mutex);
  ASSERT_TRUE(job->inner.layout);
  ASSERT_EQ(job->inner.layout->partitions.size(), 1u);
  EXPECT_EQ(job->inner.layout->partitions[0].start, 200 * MiB);
  EXPECT_TRUE(job->inner.layout->partitions[0].lost);
}

// A partition behind a gap gets its warning once the search for lost volumes
// has passed the gap (a volume found there would renumber it); a scan
// stopped before that gives it as it ends, its map being final then.
TEST_F(ScanJob, AWarningHeldBackBehindAGapIsGivenWhenTheScanStops) {
  const std::string luks = "Partição 2 está cifrada com LUKS: informe a senha, a chave de recuperação ou o arquivo de "
                           "chave para abrir e varrer o conteúdo.";
  const auto disk = [] {
    auto d = std::make_shared<test::HoleySource>(64 * MiB, false);
    d->put(0, test::mbr_sector({{0x83, 2048, 2048}, {0x83, 48 * 2048, 8 * 2048}}));
    d->put(48 * MiB, test::luks_header());
    return d;
  };
  const auto warnings = [](const JobPtr& job) {
    std::lock_guard lk(job->mutex);
    return job->inner.warnings;
  };
  const auto has = [&](const JobPtr& job) {
    const std::vector<std::string> w = warnings(job);
    return std::count(w.begin(), w.end(), luks);
  };

  // Held at the gate in the gap: not yet given; stopped: given.
  auto gated = std::make_shared<test::GatedSource>(disk(), 24 * MiB, 28 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, "/dev/cifrado", ScanOptions{}, gated));
  gated->wait_reached();
  EXPECT_EQ(has(job), 0);
  dispatch(service, "job_stop", Json{{"job", job->id}});
  gated->open();
  ASSERT_EQ(wait_end(job), JobState::Stopped);
  EXPECT_EQ(has(job), 1);

  // Unbroken: given once.
  job = service.get_job(scan_start_on(service, "/dev/cifrado", ScanOptions{}, disk()));
  ASSERT_EQ(wait_end(job), JobState::Done);
  EXPECT_EQ(has(job), 1);
}

// A deep scan of 4 PiB of zeros whose source cannot tell its holes (every
// byte must be read) stops within moments of being asked: every step heeds
// the stop.
TEST_F(ScanJob, ADeepScanOfAHugeSourceStopsWhenAsked) {
  const auto zeros = std::make_shared<test::HoleySource>(4ull << 50, false);
  JobPtr job = service.get_job(scan_start_on(service, "/dev/enorme", ScanOptions{}, zeros));
  // Asked once the scan is under way: its progress names a total.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (bool going = false; !going && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    std::lock_guard lk(job->mutex);
    going = job->inner.progress.total > 0 || job->state != JobState::Running;
  }
  const auto asked = std::chrono::steady_clock::now();
  dispatch(service, "job_stop", Json{{"job", job->id}});
  ASSERT_EQ(wait_end(job), JobState::Stopped);
  // Reading the source would take years; a loaded machine takes seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  std::lock_guard lk(job->mutex);
  EXPECT_EQ(job->inner.progress.total, 4ull << 50);
}

// A deep scan of a 4 PiB QCOW2 image (6 MB on disk, every cluster a hole)
// passes over what the image does not hold: it ends by itself, having
// carved the whole space, and says what it passed over.
TEST_F(ScanJob, ADeepScanOfAHugeSparseImageEndsAndSaysWhatItPassedOver) {
  test::require_tool("qemu-img");
  const std::string path = (dir / "enorme.qcow2").string();
  test::run("qemu-img create -q -f qcow2 -o cluster_size=2M " + test::shell_quoted(path) + " 4P");
  JobPtr job = service.get_job(scan_start(service, path, ScanOptions{}));
  ASSERT_EQ(wait_end(job), JobState::Done);
  const Json status = job_status(service, job->id);
  EXPECT_EQ(status["progress"]["done"], 4ull << 50);
  EXPECT_EQ(status["progress"]["total"], 4ull << 50);
  EXPECT_EQ(status["warnings"],
            Json::array({"Um trecho em que a imagem não tem dados gravados (4503599627370496 bytes, 4096.0 TB, a partir da "
                         "posição "
                         "0) foi pulado pela busca por assinatura: ele se lê como zeros e não contém arquivos."}));
}

// A disk that is gone in the middle of carving (the device itself, not some
// sectors) pauses the job; once it answers again, resuming ends as a clean
// scan would.
TEST_F(ScanJob, ALostSourcePausesTheJobAndAResumeFinishesIt) {
  JobPtr clean = service.get_job(scan_start(service, image.path.string(), ScanOptions{}));
  ASSERT_EQ(wait_end(clean), JobState::Done);

  auto faulty = std::make_shared<test::FaultySource>(test::read_file(image.path));
  faulty->fail_range(16 * MiB, 25 * MiB, ENODEV);
  JobPtr job = service.get_job(scan_start_on(service, image.path.string(), ScanOptions{}, faulty));
  ASSERT_EQ(wait_end(job), JobState::Paused);
  {
    std::lock_guard lk(job->mutex);
    EXPECT_EQ(job->inner.warnings, (std::vector<std::string>{std::string(kDisconnectWarning)}));
    ASSERT_TRUE(job->inner.checkpoint);
    EXPECT_TRUE(job->inner.checkpoint->io_lost);
    // Set back to the window that first failed: the one reaching into 16 MiB.
    bool at_first_failure = false;
    for (const RangeState& r : job->inner.checkpoint->ranges)
      at_first_failure = at_first_failure || (r.next < 16 * MiB && r.next + 8 * MiB > 16 * MiB && r.next % 512 == 0);
    EXPECT_TRUE(at_first_failure);
  }
  EXPECT_EQ(hooks->disconnect_notices, 1);
  EXPECT_EQ(hooks->warnings_at_disconnect_notice, 0);  // the notice goes out before the warning

  // Still failing: resumed, it pauses again and the warning is there once more.
  dispatch(service, "scan_resume", Json{{"job", job->id}});
  ASSERT_EQ(wait_end(job), JobState::Paused);
  EXPECT_EQ(job_status(service, job->id)["warnings"], (Json::array({std::string(kDisconnectWarning)})));

  faulty->heal();
  dispatch(service, "scan_resume", Json{{"job", job->id}});
  ASSERT_EQ(wait_end(job), JobState::Done);
  EXPECT_EQ(found_set(job), found_set(clean));
  expect_unique_ids(job);
  EXPECT_EQ(job_status(service, job->id)["warnings"], Json::array());
}

// A disk that still answers but holds a 64 MiB band of read errors (a
// head-damaged disk) is carved around: the scan ends done, every file beside
// the band is found and the warning names the band exactly.
TEST_F(ScanJob, ABadBandOnADiskThatStillAnswersEndsDone) {
  Bytes data(96 * MiB, 0);
  const Bytes png = test::png_file(400);
  const std::vector<uint64_t> planted = {MiB, 16 * MiB - 4096, 80 * MiB, 90 * MiB};
  for (uint64_t at : planted) std::copy(png.begin(), png.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  auto faulty = std::make_shared<test::FaultySource>(std::move(data));
  faulty->fail_range(16 * MiB, 64 * MiB);
  JobPtr job = service.get_job(scan_start_on(service, "/dev/falhando", ScanOptions{}, faulty));
  ASSERT_EQ(wait_end(job), JobState::Done);
  std::set<std::string> want;
  for (uint64_t at : planted) want.insert("png@" + std::to_string(at) + "+" + std::to_string(png.size()));
  EXPECT_EQ(found_set(job), want);
  EXPECT_EQ(job_status(service, job->id)["warnings"],
            Json::array({"Um trecho do disco não pôde ser lido (67108864 bytes a partir da posição 16777216) e "
                         "ficou fora da busca por assinatura; arquivos gravados nele podem não aparecer."}));
  EXPECT_EQ(hooks->disconnect_notices, 0);
  EXPECT_EQ(audit().back().second["status"], "done");
}

TEST_F(ScanJob, ConcurrentResumesLetExactlyOneThrough) {
  // Reconnecting takes a while: a resume that checked the state only before
  // it would let both through.
  service.scan_hooks.reconnect = [](const JobPtr&) -> std::optional<std::string> {
    std::this_thread::sleep_for(2ms);
    return std::nullopt;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto src = std::make_shared<test::SparseSource>(MiB);
    JobPtr job = service.new_job(JobKind::Scan, "/mem", src);
    {
      std::lock_guard lk(job->mutex);
      Checkpoint cp;
      cp.fs_done = true;
      cp.io_lost = true;
      cp.layout = DiskLayout{};
      cp.ranges = {{0, MiB, MiB}};
      job->inner.checkpoint = cp;
      job->state = JobState::Paused;
    }
    std::barrier sync(2);
    std::array<std::string, 2> errors;
    auto resume = [&](int i) {
      sync.arrive_and_wait();
      errors[i] = test::error_of([&] { scan_resume(service, job->id); });
    };
    std::thread a(resume, 0), b(resume, 1);
    a.join();
    b.join();
    std::multiset<std::string> outcome(errors.begin(), errors.end());
    EXPECT_EQ(outcome, (std::multiset<std::string>{"", "a varredura não está pausada"}));
    EXPECT_EQ(wait_end(job), JobState::Done);
  }
}

TEST_F(ScanJob, ResumeRulesAndErrors) {
  EXPECT_EQ(test::error_of([&] { dispatch(service, "scan_pause", Json{{"job", "j7"}}); }), "job j7 não existe");
  EXPECT_EQ(test::error_of([&] { dispatch(service, "scan_resume", Json::object()); }), "parâmetro 'job' ausente");

  JobPtr running = service.new_job(JobKind::Scan, "/mem", std::make_shared<test::SparseSource>(MiB));
  EXPECT_EQ(test::error_of([&] { scan_resume(service, running->id); }), "a varredura não está pausada");

  // A lost source that cannot be given back leaves the job as it was.
  service.scan_hooks.reconnect = [](const JobPtr&) -> std::optional<std::string> {
    return "Não foi possível abrir /dev/sdz: No such file or directory (os error 2)";
  };
  JobPtr lost = service.new_job(JobKind::Scan, "/dev/sdz", nullptr);
  lost->state = JobState::Paused;
  EXPECT_EQ(test::error_of([&] { scan_resume(service, lost->id); }),
            "A origem desta sessão não está disponível (Não foi possível abrir /dev/sdz: No such file or directory (os "
            "error 2)). Reconecte o disco ou escolha a origem para continuar.");
  EXPECT_EQ(lost->state.load(), JobState::Paused);

  // Without a checkpoint a resume starts over from the partition table and
  // keeps the files the job has.
  service.scan_hooks.reconnect = nullptr;
  auto src = std::make_shared<test::SparseSource>(4 * MiB);
  src->put(MiB, test::png_file(400));
  JobPtr job = service.new_job(JobKind::Scan, "/mem", src);
  Found kept;
  kept.id = 9;
  kept.name = "guardado.txt";
  kept.data = DataLoc{DataLoc::Resident{{'a'}}};
  {
    std::lock_guard lk(job->mutex);
    job->inner.found.add(kept);
    job->inner.warnings = {"A leitura do dispositivo falhou antes.", "outro aviso"};
    job->state = JobState::Paused;
  }
  job->pause_requested = true;
  job->stop_requested = true;
  scan_resume(service, job->id);
  ASSERT_EQ(wait_end(job), JobState::Done);
  std::lock_guard lk(job->mutex);
  ASSERT_EQ(job->inner.found.size(), 2u);
  EXPECT_EQ(job->inner.found.files()[0].name, "guardado.txt");
  EXPECT_EQ(job->inner.found.files()[1].name, "arquivo_10.png");
  EXPECT_EQ(job->inner.warnings, (std::vector<std::string>{"outro aviso"}));
  EXPECT_TRUE(job->inner.layout);
  EXPECT_FALSE(job->pause_requested.load());
}

TEST_F(ScanJob, AJobWithoutASourceEndsInError) {
  JobPtr job = service.new_job(JobKind::Scan, "/dev/sdz", nullptr);
  scan_job(job, std::nullopt, service.scan_hooks);
  EXPECT_EQ(job->state.load(), JobState::Error);
  EXPECT_EQ(job_status(service, job->id)["error"],
            "A origem desta sessão não está disponível. Reconecte o disco ou escolha a origem para pré-visualizar e "
            "recuperar.");
  EXPECT_TRUE(audit().empty());
}

TEST(ScanJobSink, ReportsUnderTheJob) {
  Service service;
  JobPtr job = service.new_job(JobKind::Scan, "/x", nullptr);
  JobScanSink sink(job);
  auto file = [](uint64_t id, Confidence c, Category cat) {
    Found f;
    f.id = id;
    f.confidence = c;
    f.category = cat;
    return f;
  };
  sink.add_found(file(1, Confidence::Low, Category::Image));
  sink.add_found(file(2, Confidence::High, Category::Document));
  sink.raise_confidence(1, Confidence::Medium);
  sink.raise_confidence(2, Confidence::Low);   // never lowers
  sink.raise_confidence(77, Confidence::High);  // unknown: nothing
  sink.update_found(file(2, Confidence::Low, Category::Video));
  sink.update_found(file(5, Confidence::High, Category::Audio));  // unknown: appended
  sink.set_progress("fase", 3, 9);
  sink.add_warning("aviso");
  sink.add_warning("outro");
  sink.add_warning("aviso");
  DiskLayout layout;
  layout.size = 123;
  layout.table = "gpt";
  sink.set_layout(layout);

  Json status = job_status(service, job->id);
  EXPECT_EQ(status["found"], 3);
  EXPECT_EQ(status["confidence"], (Json{{"low", 1}, {"medium", 1}, {"high", 1}}));
  EXPECT_EQ(status["categories"], (Json{{"audio", 1}, {"image", 1}, {"video", 1}}));
  EXPECT_EQ(status["progress"], (Json{{"phase", "fase"}, {"done", 3}, {"total", 9}}));
  EXPECT_EQ(status["warnings"], (Json{"aviso", "outro"}));
  EXPECT_EQ(status["layout"]["size"], 123);
  EXPECT_EQ(status["layout"]["table"], "gpt");
}

TEST(ScanJobAssembly, AssembleSourceFallsBackToTheSource) {
  SourcePtr src = std::make_shared<test::SparseSource>(MiB);
  EXPECT_EQ(assemble_source(src, Assembly{})->size(), MiB);
  Assembly raid;
  raid.members = {"/dev/null"};
  EXPECT_EQ(assemble_source(src, raid), src);
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// The FAT32 scan disk in a DMG of the tests' generator (zlib, ADC, bzip2,
// LZFSE and raw chunks; zero and ignored ones for the empty space): inspect
// answers the raw disk's layout and a scan through dispatch finds and reads
// back every planted and deleted file.
TEST_F(ScanJob, ADmgOfTheDiskScansAsTheDisk) {
  test::require_tool("python3");
  const std::filesystem::path dmg = test::cached_fixture(
      "scan-fat32.dmg",
      {"zelto-core/tests/vdisk/make_dmg.py", "zelto-core/tests/support/apple_codecs.py",
       "zelto-core/tests/support/scan_images.cpp"},
      [&](const std::filesystem::path&, const std::filesystem::path& out) {
        test::run("python3 '" + (test::source_dir() / "zelto-core/tests/vdisk/make_dmg.py").string() + "' '" +
                  image.path.string() + "' '" + out.string() + "' --kinds zlib,adc,bzip2,lzfse,raw --chunk-sectors 256");
      });
  EXPECT_EQ(dispatch(service, "inspect", Json{{"path", dmg.string()}}),
            dispatch(service, "inspect", Json{{"path", image.path.string()}}));
  Json answer = dispatch(service, "scan_start", Json{{"path", dmg.string()}});
  JobPtr job = service.get_job(answer["job"].get<std::string>());
  EXPECT_EQ(wait_end(job), JobState::Done);
  Json status = job_status(service, answer["job"].get<std::string>());
  EXPECT_EQ(status["layout"]["table"], "mbr");
  EXPECT_EQ(warnings_besides_skipped_space(status["warnings"]), Json::array());
  SourcePtr src = job_source(*job);
  EXPECT_EQ(src->size(), image.size);
  std::multiset<Bytes> want, got;
  for (const auto& f : image.deleted) want.insert(f.bytes);
  for (const auto& f : image.carved) want.insert(f.bytes);
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : job->inner.found.files()) got.insert(read_range(FoundFileSource(*src, f), 0, f.size));
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelto
