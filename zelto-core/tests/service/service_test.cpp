/*
 * Checks the job registry and the answers built from it: ids and lookup, stop and pause flags, the
 * jobs list, the counts in a status answer, and requests that need no job. Jobs come from new_job
 * and nothing here starts work on them, so a job keeps the state it has until a test assigns
 * another. The tests therefore write flags, states, options and found files straight into a job,
 * then call dispatch with a method name and JSON params and compare the answer or the error text.
 * Each test builds its own Service, so numbering begins again at j1.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include "support/tools.hpp"

#include <thread>

#include "error/core_error.hpp"
#include "service/dispatch.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// One counter serves all kinds: the image job takes j1 and the scan after it j2. The failing ids
// sit just outside that range (j0, j3) or differ in form (empty, capital J), so lookup has to
// match the whole id exactly.
TEST(Service, JobIdsCountUpWhateverTheKind) {
  Service s;
  EXPECT_EQ(s.new_job(JobKind::Image, "/dev/sda", nullptr)->id, "j1");
  EXPECT_EQ(s.new_job(JobKind::Scan, "/x", nullptr)->id, "j2");
  auto j = s.get_job("j2");
  EXPECT_EQ(j->kind, JobKind::Scan);
  EXPECT_EQ(j->source_path.get(), "/x");
  EXPECT_EQ(j->state.load(), JobState::Running);
  for (const char* id : {"j0", "j3", "", "J1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(test::error_of([&] { s.get_job(id); }), std::string("job ") + id + " não existe");
  }
}

// The result is bounded at both ends: 16 is cut to 6, 4 passes unchanged, and 0 still gives 2.
TEST(Service, RenderLimit) {
  EXPECT_EQ(render_limit(16), 6u);
  EXPECT_EQ(render_limit(4), 4u);
  EXPECT_EQ(render_limit(0), 2u);
}

TEST(Service, StopAndPauseRequests) {
  Service s;
  auto job = s.new_job(JobKind::Scan, "/x", nullptr);
  StopCheck stop{job};
  EXPECT_FALSE(stop());
  // Either request makes StopCheck answer true, but a pause must leave stop_requested unset,
  // because that flag is what tells a stopped job from a paused one.
  job->pause_requested = true;  // scan_pause alone
  EXPECT_TRUE(stop());
  EXPECT_FALSE(job->stop_requested.load());

  // Stopping a job that has already ended is accepted and raises both flags, yet its state stays
  // Done.
  auto done = s.new_job(JobKind::Hash, "/y", nullptr);
  done->state = JobState::Done;
  EXPECT_EQ(dispatch(s, "job_stop", Json{{"job", done->id}}), Json::object());
  EXPECT_EQ(done->state.load(), JobState::Done);
  EXPECT_TRUE(done->stop_requested.load());
  EXPECT_TRUE(done->pause_requested.load());
  EXPECT_EQ(dispatch(s, "scan_stop", Json{{"job", job->id}}), Json::object());
  EXPECT_TRUE(job->stop_requested.load());
}

// What a page that has just loaded is told of the jobs already running or
// ended: every job, oldest first (j10 after j9), with the state it is in.
TEST(Service, JobsListAnswersEveryJobOldestFirst) {
  Service s;
  EXPECT_EQ(dispatch(s, "jobs_list", Json::object()), Json::array());
  std::vector<JobPtr> made;
  // Eleven jobs are needed to expose ordering by text, which would put j10 and j11 before j2. The
  // second one, index 1, is an image job, so it is the entry expected to have no mode.
  for (int i = 1; i <= 11; ++i) made.push_back(s.new_job(i == 2 ? JobKind::Image : JobKind::Scan, "/dev/sd" + std::to_string(i), nullptr));
  made[0]->state = JobState::Done;
  made[2]->state = JobState::Paused;
  made[9]->state = JobState::Error;
  const Json list = dispatch(s, "jobs_list", Json::object());
  ASSERT_EQ(list.size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    // The same words as each job's own status answer.
    const Json st = dispatch(s, "status", Json{{"job", made[i]->id}});
    Json want{{"id", st["id"]}, {"kind", st["kind"]}, {"target", st["target"]}, {"status", st["status"]}};
    // A scan also tells its mode; every job when it began.
    if (i != 1) want["mode"] = "deep";
    want["started"] = *made[i]->inner.start_unix;
    EXPECT_EQ(list[i], want);
  }
  // The earlier list is a snapshot taken before this change, so the mode is read from a fresh
  // call, while the checks after it still use the snapshot.
  made[3]->options.set(ScanOptions{.mode = ScanMode::Quick});
  EXPECT_EQ(dispatch(s, "jobs_list", Json::object())[3]["mode"], "quick");
  EXPECT_EQ(list[1]["kind"], "image");
  EXPECT_EQ(list[0]["status"], "done");
  EXPECT_EQ(list[9]["status"], "error");
  EXPECT_EQ(list[10]["id"], "j11");
}

TEST(Service, ConcurrentJobCreationGivesUniqueIds) {
  Service s;
  std::vector<std::thread> ts;
  std::vector<std::string> ids(400);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Each thread fills its own 50 slots, thread 2 for instance 100 to 149, so the vector needs
      // no lock and only new_job is contended.
      for (int i = 0; i < 50; ++i) ids[t * 50 + i] = s.new_job(JobKind::Search, "/", nullptr)->id;
    });
  for (auto& t : ts) t.join();
  // std::unique finds only adjacent duplicates, hence the sort. With 8 × 50 = 400 creations on a
  // fresh service, the numbering must also have reached j400.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_NO_THROW(s.get_job("j400"));
}

Found file(uint64_t id, Category cat, Confidence conf) {
  Found f;
  f.id = id;
  f.category = cat;
  f.confidence = conf;
  return f;
}

TEST(Status, AFreshJob) {
  Service s;
  auto job = s.new_job(JobKind::Scan, "/dev/sdz", nullptr);
  Json st = dispatch(s, "status", Json{{"job", job->id}});
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  // nlohmann::json keeps object keys sorted, so this list is alphabetical and a new status field
  // has to be inserted in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "checking", "confidence", "elapsed", "enriching", "error",
                                             "found", "hits", "id", "kind", "layout", "manifest", "progress", "report",
                                             "session_file", "source", "source_path", "status", "target",
                                             "warnings"}));
  EXPECT_EQ(st["status"], "running");
  EXPECT_EQ(st["kind"], "scan");
  EXPECT_EQ(st["progress"], (Json{{"phase", ""}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(st["found"], 0);
  EXPECT_EQ(st["categories"], Json::object());
  EXPECT_EQ(st["confidence"], (Json{{"low", 0}, {"medium", 0}, {"high", 0}}));
  EXPECT_EQ(st["warnings"], Json::array());
  for (const char* k : {"layout", "error", "report", "manifest", "enriching", "session_file"})
    EXPECT_TRUE(st[k].is_null()) << k;
  EXPECT_EQ(st["hits"], 0);
  EXPECT_EQ(st["checking"], false);
  EXPECT_EQ(st["source"], false);
  EXPECT_EQ(st["source_path"], st["target"]);
  EXPECT_GE(st["elapsed"].get<double>(), 0.0);
  // A job id of the wrong type, here a number, is reported as an absent parameter, not as an
  // unknown job.
  EXPECT_EQ(test::error_of([&] { dispatch(s, "status", Json{{"job", 1}}); }), "parâmetro 'job' ausente");
  EXPECT_EQ(test::error_of([&] { dispatch(s, "status", Json{{"job", "j9"}}); }), "job j9 não existe");
}

TEST(Status, CountsFollowAddsUpdatesAndRaises) {
  Service s;
  auto job = s.new_job(JobKind::Scan, "/x", std::make_shared<MemorySource>(Bytes(10)));
  {
    std::lock_guard lk(job->mutex);
    auto& found = job->inner.found;
    for (uint64_t i = 1; i <= 3; ++i) found.add(file(i, Category::Image, Confidence::Low));
    found.add(file(4, Category::Document, Confidence::High));
    // With final_elapsed set, status reports exactly this value, which allows an equality check on
    // a time.
    job->inner.final_elapsed = 2.5;
  }
  Json st = dispatch(s, "status", Json{{"job", job->id}});
  EXPECT_EQ(st["categories"], (Json{{"document", 1}, {"image", 3}}));
  EXPECT_EQ(st["confidence"], (Json{{"high", 1}, {"low", 3}, {"medium", 0}}));
  EXPECT_EQ(st["elapsed"], 2.5);
  EXPECT_EQ(st["source"], true);
  {
    std::lock_guard lk(job->mutex);
    auto& found = job->inner.found;
    found.raise_confidence(1, Confidence::Medium);
    found.raise_confidence(4, Confidence::Low);  // never lowers
    found.update(file(2, Category::Video, Confidence::High));
    found.update(file(9, Category::Audio, Confidence::Low));  // unknown id: added
    found.add(file(3, Category::Image, Confidence::Low));     // same id twice: both kept
    EXPECT_EQ(found.size(), 6u);
    // With two entries under id 3, find returns the one added last.
    EXPECT_EQ(found.find(3), &found.files().back());
  }
  st = dispatch(s, "status", Json{{"job", job->id}});
  EXPECT_EQ(st["found"], 6);
  EXPECT_EQ(st["categories"], (Json{{"audio", 1}, {"document", 1}, {"image", 3}, {"video", 1}}));
  // High is 4 and the updated 2, medium is the raised 1, and low is 9 and both entries with id 3.
  // The images are 1 and the two 3s, since 2 moved to video.
  EXPECT_EQ(st["confidence"], (Json{{"high", 2}, {"low", 3}, {"medium", 1}}));
}

TEST(Dispatch, FixedAnswersAndUnknownMethods) {
  Service s;
  // The version is spelled out here, so this line has to change together with it.
  EXPECT_EQ(dispatch(s, "version", Json::object()), (Json{{"version", "1.4.0"}, {"os", "linux"}}));
  Json d = dispatch(s, "defaults", Json::object());
  EXPECT_EQ(d["sep"], "/");
  EXPECT_TRUE(d["home"].is_string());
  // Method names must match exactly: a different case, a trailing space or an extra letter is
  // unknown, and the name is echoed unchanged in the error.
  for (const char* m : {"Status", "status ", "", "versions"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(test::error_of([&] { dispatch(s, m, Json::object()); }), std::string("método desconhecido: ") + m);
  }
  EXPECT_EQ(test::error_of([&] { dispatch(s, "job_stop", Json{{"job", "j9"}}); }), "job j9 não existe");
  // The machine's own disks: an array of device objects, never a failure.
  Json devs = dispatch(s, "devices", Json::object());
  ASSERT_TRUE(devs.is_array());
  // An empty list passes as well, so the test does not depend on the machine having disks.
  for (const auto& d : devs) EXPECT_TRUE(d.contains("path") && d.contains("trim"));
  EXPECT_EQ(test::error_of([&] { dispatch(s, "health", Json::object()); }), "parâmetro 'path' ausente");
  // A path that does not exist is answered with available set to false, whereas a missing path
  // parameter is an error.
  Json h = dispatch(s, "health", Json{{"path", "/nonexistent/disk"}});
  EXPECT_EQ(h["available"], false);
}

}  // namespace
}  // namespace zelto
