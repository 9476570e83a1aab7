#include "service/job_runner.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "error/core_error.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class JobRunner : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1); }
  void TearDown() override { unsetenv("ZELTO_AUDIT_LOG"); }

  std::vector<std::string> actions() {
    std::vector<std::string> out;
    std::ifstream in(dir / "auditoria.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["action"]);
    return out;
  }

  static JobState wait_end(const JobPtr& job) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(job->mutex);
        if (job->state != JobState::Running) return job->state;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "job " << job->id << " still running";
    return JobState::Running;
  }

  test::TempDir dir;
  Service service;
};

// Whatever escapes a job's work, or its finish step, ends that job in error
// with a text that says what happened, its elapsed time recorded and no
// closing audit entry.
TEST_F(JobRunner, FaultsEndTheJobInError) {
  struct Case {
    const char* name;
    JobKind kind;
    JobWork work;
    std::string error;
  };
  const auto finish_done = [](Job&) { return JobEnd{JobState::Done, std::nullopt, {{"x.finish", Json::object()}}, nullptr}; };
  const Case cases[] = {
      {"a core error keeps its text", JobKind::Scan,
       []() -> JobFinish { throw CoreError::message("o disco sumiu"); }, "o disco sumiu"},
      {"an I/O error shows as one", JobKind::Recover,
       []() -> JobFinish { throw CoreError::os(EIO); }, ""},
      {"another exception names the kind of work", JobKind::Scan,
       []() -> JobFinish { throw std::runtime_error("boom"); }, "erro interno na varredura: boom"},
      {"the recovery's own words", JobKind::Recover,
       []() -> JobFinish { throw std::runtime_error("boom"); }, "erro interno na recuperação: boom"},
      {"something that is no exception", JobKind::Hash, []() -> JobFinish { throw 7; },
       "erro interno no cálculo de hashes"},
      {"a finish step that throws", JobKind::Image,
       []() -> JobFinish { return [](Job&) -> JobEnd { throw std::length_error("cheio"); }; },
       "erro interno na criação da imagem: cheio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobPtr job = service.new_job(c.kind, "/x", nullptr);
    run_job_here(job, c.work);
    std::lock_guard lk(job->mutex);
    EXPECT_EQ(job->state.load(), JobState::Error);
    ASSERT_TRUE(job->inner.error);
    if (!c.error.empty()) EXPECT_EQ(*job->inner.error, c.error);
    else EXPECT_TRUE(job->inner.error->starts_with("erro de E/S: ")) << *job->inner.error;
    EXPECT_TRUE(job->inner.final_elapsed);
  }
  EXPECT_TRUE(actions().empty());
  // The same job with a finish step that works: one closing entry.
  JobPtr job = service.new_job(JobKind::Hash, "/x", nullptr);
  run_job_here(job, [&]() -> JobFinish { return finish_done; });
  EXPECT_EQ(job->state.load(), JobState::Done);
  EXPECT_EQ(actions(), std::vector<std::string>{"x.finish"});
}

// A status poll holds the job's mutex: once it sees the job ended, it sees
// everything the end recorded with it, and the closing entry is in the trail.
TEST_F(JobRunner, APollSeesTheEndWholeOrNotAtAll) {
  for (int round = 0; round < 20; ++round) {
    JobPtr job = service.new_job(JobKind::Recover, "/dest", nullptr);
    std::atomic<bool> bad{false};
    std::thread poller([&] {
      while (true) {
        {
          std::lock_guard lk(job->mutex);
          const JobState s = job->state;
          if (s != JobState::Running) {
            if (!job->inner.report || !job->inner.final_elapsed || s != JobState::Stopped) bad = true;
            return;
          }
          if (job->inner.report || job->inner.final_elapsed) bad = true;
        }
        std::this_thread::yield();
      }
    });
    run_job(job, [] {
      return JobFinish([](Job& j) {
        j.inner.report = Json{{"cancelled", true}};
        return JobEnd{JobState::Stopped, std::nullopt, {{"recover.finish", Json{{"cancelled", true}}}}, nullptr};
      });
    });
    poller.join();
    EXPECT_FALSE(bad.load()) << round;
  }
  EXPECT_EQ(actions().size(), 20u);
}

// The follow-up runs after the mutex is released and after the state is set;
// what it throws leaves the job as it ended.
TEST_F(JobRunner, TheFollowUpRunsAfterTheEnd) {
  JobPtr job = service.new_job(JobKind::Scan, "/x", nullptr);
  JobState seen = JobState::Running;
  run_job_here(job, [&]() -> JobFinish {
    return [&](Job&) {
      JobEnd end;
      end.then = [&] {
        std::lock_guard lk(job->mutex);  // would deadlock if still held
        seen = job->state;
        throw std::runtime_error("a thread that did not start");
      };
      return end;
    };
  });
  EXPECT_EQ(seen, JobState::Done);
  EXPECT_EQ(job->state.load(), JobState::Done);
  std::lock_guard lk(job->mutex);
  EXPECT_FALSE(job->inner.error);
}

// The job's thread is its own: run_job answers while the work still runs.
TEST_F(JobRunner, RunJobReturnsAtOnce) {
  JobPtr job = service.new_job(JobKind::Search, "/x", nullptr);
  std::atomic<bool> release{false};
  run_job(job, [&]() -> JobFinish {
    while (!release) std::this_thread::sleep_for(1ms);
    return [](Job&) { return JobEnd{}; };
  });
  EXPECT_EQ(job->state.load(), JobState::Running);
  release = true;
  EXPECT_EQ(wait_end(job), JobState::Done);
}

}  // namespace
}  // namespace zelto
