#pragma once
// The one place a job's thread starts and ends. Every kind of job (scan,
// recovery, and those to come: search, imaging, hashing) hands its work to
// run_job, which owns the thread entry, the catch-all, and the recording of
// the end: the end state, the error text, the final elapsed time and the
// closing audit entry, all under the job's mutex so that a status poll sees
// either none or all of them.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/service.hpp"

namespace zelto {

// How a job ends.
struct JobEnd {
  JobState state = JobState::Done;
  // Why the job failed (state Error).
  std::optional<std::string> error;
  // The closing audit entry, if this end writes one: action and detail.
  std::optional<std::pair<std::string, nlohmann::json>> audit;
  // Runs once the job's mutex is released (a finished scan's enrichment
  // thread). What it throws is dropped: the job has already ended.
  std::function<void()> then;
};

// The step that records what the work produced (a report, a checkpoint, a
// warning) and decides how the job ends. It runs under the job's mutex, as
// the caller of run_job gives it the job; it sends what must go out under
// that mutex (desktop notices).
using JobFinish = std::function<JobEnd(Job& job)>;

// A job's work: runs on the job's thread without any job lock held, and
// answers its finish step. Whatever it throws ends the job in the error
// state: a CoreError with its own text, anything else as an internal error
// of that kind of job.
using JobWork = std::function<JobFinish()>;

// Runs `work` on the calling thread, then, under the job's mutex, its finish
// step, the closing audit entry, the final elapsed time and, last, the end
// state; then the end's follow-up. Nothing escapes it.
void run_job_here(const JobPtr& job, const JobWork& work) noexcept;

// Runs `body` on a detached thread; whatever it throws is dropped. Every
// thread of the service that outlives its request starts here. Throws
// std::system_error when no thread can be started.
void start_detached(std::function<void()> body);

// run_job_here on a detached thread of the job's own. When no thread can be
// started the job ends in error at once and the request fails with
// "não foi possível iniciar ...".
void run_job(const JobPtr& job, JobWork work);

}  // namespace zelto
