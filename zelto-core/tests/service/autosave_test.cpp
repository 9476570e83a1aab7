#include "service/autosave.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "service/dispatch.hpp"
#include "service/scan_jobs.hpp"
#include "service/sessions.hpp"
#include "open/open.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gated_source.hpp"
#include "support/scan_images.hpp"
#include "support/tools.hpp"
#include "types/session.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A world whose time passes only when the loop sleeps or saves.
struct FakeWorld {
  Clock::time_point t{};
  // Seconds (from the start) at which the job leaves the running state.
  std::optional<double> stop_at;
  JobState end_state = JobState::Paused;
  // How long each save takes, in order (the last one repeats).
  std::vector<std::chrono::milliseconds> save_takes{1ms};
  bool fail = false;
  std::vector<double> saves;  // seconds from the start at which saves began
  int sleeps = 0;

  double now_s() const { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

  AutosaveWorld world(const JobPtr& job) {
    return AutosaveWorld{
        [this] { return t; },
        [this, job](std::chrono::milliseconds d) {
          ++sleeps;
          ASSERT_EQ(d, 500ms);
          t += d;
          if (stop_at && now_s() >= *stop_at) {
            std::lock_guard lk(job->mutex);
            job->state = end_state;
          }
        },
        [this](Job&, const fs::path&) {
          saves.push_back(now_s());
          t += save_takes[std::min(saves.size() - 1, save_takes.size() - 1)];
          if (fail) throw CoreError::message("disco cheio");
        },
    };
  }
};

JobPtr running_job(const char* session) {
  auto job = std::make_shared<Job>("j1", JobKind::Scan, "/x/d.img", nullptr);
  if (session) job->session_path.set(std::string(session));
  return job;
}

TEST(Autosave, TimingAsATable) {
  struct Case {
    std::string name;
    const char* session;
    std::optional<double> stop_at;
    std::vector<std::chrono::milliseconds> takes;
    bool fail;
    std::vector<double> saves;  // when saves began
  };
  const Case cases[] = {
      {"a scan paused after 10 s: one save within 500 ms", "/s.json", 10.0, {1ms}, false, {10.0}},
      {"saves every 45 s, the last after the stop", "/s.json", 100.0, {0ms}, false, {45.0, 90.0, 100.0}},
      {"a 6 s save makes the next interval 60 s", "/s.json", 120.0, {6000ms, 0ms}, false, {45.0, 111.0, 120.0}},
      {"a 3 s save leaves it at 45 s", "/s.json", 100.0, {3000ms, 0ms}, false, {45.0, 93.0, 100.0}},
      {"no session path: ends without saving", nullptr, {}, {1ms}, false, {}},
      {"a failed save ends the thread", "/s.json", {}, {1ms}, true, {45.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.stop_at = c.stop_at;
    w.save_takes = c.takes;
    w.fail = c.fail;
    JobPtr job = running_job(c.session);
    autosave_loop(job, w.world(job));
    ASSERT_EQ(w.saves.size(), c.saves.size());
    for (size_t i = 0; i < c.saves.size(); ++i) EXPECT_NEAR(w.saves[i], c.saves[i], 0.51) << i;
  }
  // A job already stopped when the thread starts is saved once, at once.
  FakeWorld w;
  JobPtr job = running_job("/s.json");
  job->state = JobState::Done;
  autosave_loop(job, w.world(job));
  EXPECT_EQ(w.saves, std::vector<double>{0.5});
}

// The whole road as an examiner takes it: a scan paused by hand is saved at
// once into its automatic session; a later run loads it as the paused job it
// was and finishes it; a moved image is found again by a relink.
class AutosaveRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
    setenv("ZELTO_CONFIG_DIR", (dir / "cfg").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELTO_AUDIT_LOG");
    unsetenv("ZELTO_CONFIG_DIR");
  }
  test::TempDir dir;
  test::FakeSysfs sys;
};

JobState wait_end(const JobPtr& job) {
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lk(job->mutex);
      if (job->state != JobState::Running) return job->state;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "still running";
  return JobState::Running;
}

// Waits until the file's summary has `status`, or a while.
Json wait_summary(const fs::path& session, const std::string& status) {
  const auto deadline = Clock::now() + 60s;
  Json m;
  while (Clock::now() < deadline) {
    try {
      m = Json::parse(test::read_text(session_summary_path(session)));
      if (m["status"] == status) return m;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return m;
}

Json results(Service& s, const std::string& id) {
  return dispatch(s, "results", Json{{"job", id}, {"query", {{"limit", 100000}}}});
}

TEST_F(AutosaveRoad, PauseSaveLoadResumeAndRelink) {
  const test::ScanImage image = test::fat32_scan_image();
  const fs::path img = dir / "disco.img";
  fs::copy_file(image.path, img);
  const uint64_t MiB = 1 << 20;

  Json clean_results;
  {
    Service clean;
    clean.system_paths = sys.paths();
    JobPtr j = clean.get_job(scan_start(clean, img.string(), ScanOptions{}));
    ASSERT_EQ(wait_end(j), JobState::Done);
    clean_results = results(clean, j->id);
  }

  static Service first;  // job threads may outlive the test body a little
  first.system_paths = sys.paths();
  install_session_hooks(first);
  auto gate = std::make_shared<test::GatedSource>(open_source(img.string()), 24 * MiB, 40 * MiB);
  JobPtr job = first.get_job(scan_start_on(first, img.string(), ScanOptions{}, gate));
  const fs::path session = *job->session_path.get();
  EXPECT_EQ(session.parent_path(), dir / "cfg/sessoes");
  gate->wait_reached();
  dispatch(first, "scan_pause", Json{{"job", job->id}});
  gate->open();
  ASSERT_EQ(wait_end(job), JobState::Paused);
  const auto paused_at = Clock::now();
  Json summary = wait_summary(session, "pausada");
  // Written because the scan paused, not by the periodic save: well inside
  // its interval, with room for a loaded machine.
  EXPECT_LT(Clock::now() - paused_at, kAutosaveInterval / 3);
  EXPECT_EQ(summary["status"], "pausada");
  struct stat st;
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(session.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Json paused_results = results(first, job->id);

  // A later run.
  Service second;
  second.system_paths = sys.paths();
  install_session_hooks(second);
  const std::string id = dispatch(second, "session_load", Json{{"path", session.string()}})["job"];
  EXPECT_EQ(job_status(second, id)["status"], "paused");
  EXPECT_EQ(job_status(second, id)["warnings"], Json::array());
  EXPECT_EQ(results(second, id), paused_results);
  dispatch(second, "scan_resume", Json{{"job", id}});
  ASSERT_EQ(wait_end(second.get_job(id)), JobState::Done);
  EXPECT_EQ(results(second, id)["total"], clean_results["total"]);
  EXPECT_EQ(wait_summary(session, "concluída")["status"], "concluída");

  // The image moved: the load warns, a relink to the new name clears it.
  fs::rename(img, dir / "movida.img");
  Service third;
  third.system_paths = sys.paths();
  install_session_hooks(third);
  const std::string again = dispatch(third, "session_load", Json{{"path", session.string()}})["job"];
  Json warnings = job_status(third, again)["warnings"];
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with("A origem " + img.string() + " não está disponível agora"));
  dispatch(third, "session_relink", Json{{"job", again}, {"path", (dir / "movida.img").string()}});
  EXPECT_EQ(job_status(third, again)["warnings"], Json::array());
  EXPECT_TRUE(job_status(third, again)["source"].get<bool>());
}

// Saves of a scan while it runs, beside polls, manual saves and loads: every
// file written decodes (ThreadSanitizer watches the locks).
TEST_F(AutosaveRoad, SavesBesideARunningScanAlwaysDecode) {
  const test::ScanImage image = test::fat32_scan_image();
  static Service svc;
  svc.system_paths = sys.paths();
  JobPtr job = svc.get_job(scan_start(svc, image.path.string(), ScanOptions{}));
  const fs::path path = dir / "manual.json";
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    while (!stop) {
      save_session(*job, path);
      (void)session_file_from_json(test::read_text(path));
    }
  });
  std::thread saver2([&] {
    while (!stop) save_session(*job, path);
  });
  std::thread poller([&] {
    while (!stop) (void)job_status(svc, job->id);
  });
  wait_end(job);
  stop = true;
  saver.join();
  saver2.join();
  poller.join();
  save_session(*job, path);
  const SessionFile back = session_file_from_json(test::read_text(path));
  std::lock_guard lk(job->mutex);
  EXPECT_EQ(back.found, job->inner.found.files());
}

}  // namespace
}  // namespace zelto
