#include "service/job_runner.hpp"

#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "audit/trail.hpp"
#include "error/core_error.hpp"

namespace zelto {
namespace {

// Detached threads may still be running when the process exits. OpenSSL's
// own exit handler frees every thread's OpenSSL state, and a thread still
// alive frees its own again when it ends: a double free at exit. So OpenSSL
// is told, before anything else uses it, to leave its state to the system.
// This file holds it because every detached thread starts here.
const bool openssl_left_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The work of each kind, as the error texts name it.
struct KindWords {
  const char* in;    // "erro interno na varredura"
  const char* what;  // "não foi possível iniciar a varredura"
};

KindWords words_of(JobKind kind) {
  switch (kind) {
    case JobKind::Scan: return {"na varredura", "a varredura"};
    case JobKind::Recover: return {"na recuperação", "a recuperação"};
    case JobKind::Image: return {"na criação da imagem", "a criação da imagem"};
    case JobKind::Search: return {"na busca", "a busca"};
    case JobKind::Hash: return {"no cálculo de hashes", "o cálculo de hashes"};
  }
  return {"no trabalho", "o trabalho"};
}

// The error text of a fault that escaped a job's work; called inside a catch.
std::string fault_text(JobKind kind) {
  const std::string prefix = std::string("erro interno ") + words_of(kind).in;
  try {
    throw;
  } catch (const CoreError& e) {
    return e.display();
  } catch (const std::exception& e) {
    return prefix + ": " + e.what();
  } catch (...) {
    return prefix;
  }
}

// Records the end under the job's mutex; the state goes last, so that whoever
// sees it also sees the rest.
void record_end_locked(Job& job, const JobEnd& end) {
  if (end.error) job.inner.error = *end.error;
  if (end.audit) audit_record(end.audit->first, end.audit->second);
  job.inner.final_elapsed = job.elapsed_locked();
  job.inner.resumed.reset();
  job.state.store(end.state);
}

}  // namespace

void run_job_here(const JobPtr& job, const JobWork& work) noexcept {
  std::function<void()> then;
  try {
    JobFinish finish;
    std::optional<std::string> fault;
    try {
      finish = work();
    } catch (...) {
      fault = fault_text(job->kind);
    }
    std::lock_guard lk(job->mutex);
    JobEnd end;
    if (!fault) {
      try {
        end = finish(*job);
      } catch (...) {
        fault = fault_text(job->kind);
      }
    }
    if (fault) end = JobEnd{JobState::Error, std::move(fault), std::nullopt, nullptr};
    record_end_locked(*job, end);
    then = std::move(end.then);
  } catch (...) {
    // Out of memory while recording the end: the state at least says so.
    job->state.store(JobState::Error);
    return;
  }
  if (!then) return;
  try {
    then();
  } catch (...) {
  }
}

void start_detached(std::function<void()> body) {
  (void)openssl_left_at_exit;
  std::thread([body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A thread entry lets nothing escape.
    }
    // Hands back this thread's OpenSSL state itself, under OpenSSL's lock,
    // in case OpenSSL was set up before the line above could ask.
    OPENSSL_thread_stop();
  }).detach();
}

void run_job(const JobPtr& job, JobWork work) {
  try {
    start_detached([job, work = std::move(work)] { run_job_here(job, work); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(job->mutex);
      record_end_locked(*job, JobEnd{JobState::Error, e.what(), std::nullopt, nullptr});
    }
    throw CoreError::message(std::string("não foi possível iniciar ") + words_of(job->kind).what + ": " + e.what());
  }
}

}  // namespace zelto
