#include "service/service.hpp"

#include <gtest/gtest.h>

#include "support/tools.hpp"

#include <thread>

#include "error/core_error.hpp"
#include "service/dispatch.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

TEST(Service, JobIdsCountUpWhateverTheKind) {
  Service s;
  EXPECT_EQ(s.new_job(JobKind::Image, "/dev/sda", std::nullopt)->id, "j1");
  EXPECT_EQ(s.new_job(JobKind::Scan, "/x", std::nullopt)->id, "j2");
  auto j = s.get_job("j2");
  EXPECT_EQ(j->kind, JobKind::Scan);
  EXPECT_EQ(j->source_path.get(), "/x");
  EXPECT_EQ(j->state.load(), JobState::Running);
  for (const char* id : {"j0", "j3", "", "J1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(test::error_of([&] { s.get_job(id); }), std::string("job ") + id + " não existe");
  }
}

TEST(Service, RenderLimit) {
  EXPECT_EQ(render_limit(16), 6u);
  EXPECT_EQ(render_limit(4), 4u);
  EXPECT_EQ(render_limit(0), 2u);
}

TEST(Service, StopAndPauseRequests) {
  Service s;
  auto job = s.new_job(JobKind::Scan, "/x", std::nullopt);
  StopCheck stop{job};
  EXPECT_FALSE(stop());
  job->pause_requested = true;  // scan_pause alone
  EXPECT_TRUE(stop());
  EXPECT_FALSE(job->stop_requested.load());

  auto done = s.new_job(JobKind::Hash, "/y", std::nullopt);
  done->state = JobState::Done;
  EXPECT_EQ(dispatch(s, "job_stop", Json{{"job", done->id}}), Json::object());
  EXPECT_EQ(done->state.load(), JobState::Done);
  EXPECT_TRUE(done->stop_requested.load());
  EXPECT_TRUE(done->pause_requested.load());
  EXPECT_EQ(dispatch(s, "scan_stop", Json{{"job", job->id}}), Json::object());
  EXPECT_TRUE(job->stop_requested.load());
}

TEST(Service, ConcurrentJobCreationGivesUniqueIds) {
  Service s;
  std::vector<std::thread> ts;
  std::vector<std::string> ids(400);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ids[t * 50 + i] = s.new_job(JobKind::Search, "/", std::nullopt)->id;
    });
  for (auto& t : ts) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_NO_THROW(s.get_job("j400"));
}

TEST(Dispatch, FixedAnswersAndUnknownMethods) {
  Service s;
  EXPECT_EQ(dispatch(s, "version", Json::object()), (Json{{"version", "1.4.0"}, {"os", "linux"}}));
  Json d = dispatch(s, "defaults", Json::object());
  EXPECT_EQ(d["sep"], "/");
  EXPECT_TRUE(d["home"].is_string());
  for (const char* m : {"Status", "status ", "", "versions"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(test::error_of([&] { dispatch(s, m, Json::object()); }), std::string("método desconhecido: ") + m);
  }
  EXPECT_EQ(test::error_of([&] { dispatch(s, "job_stop", Json{{"job", "j9"}}); }), "job j9 não existe");
  // The machine's own disks: an array of device objects, never a failure.
  Json devs = dispatch(s, "devices", Json::object());
  ASSERT_TRUE(devs.is_array());
  for (const auto& d : devs) EXPECT_TRUE(d.contains("path") && d.contains("trim"));
  EXPECT_EQ(test::error_of([&] { dispatch(s, "health", Json::object()); }), "parâmetro 'path' ausente");
  Json h = dispatch(s, "health", Json{{"path", "/nonexistent/disk"}});
  EXPECT_EQ(h["available"], false);
}

}  // namespace
}  // namespace zelto
