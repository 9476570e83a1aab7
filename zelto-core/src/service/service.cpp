#include "service/service.hpp"

#include <thread>

#include "error/core_error.hpp"

namespace zelto {

const char* job_kind_word(JobKind k) {
  switch (k) {
    case JobKind::Scan: return "scan";
    case JobKind::Recover: return "recover";
    case JobKind::Image: return "image";
    case JobKind::Search: return "search";
    case JobKind::Hash: return "hash";
  }
  return "";
}

const char* job_state_word(JobState s) {
  switch (s) {
    case JobState::Running: return "running";
    case JobState::Paused: return "paused";
    case JobState::Done: return "done";
    case JobState::Stopped: return "stopped";
    case JobState::Error: return "error";
  }
  return "";
}

Job::Job(std::string id_, JobKind kind_, std::string target_, std::optional<SourcePtr> source_)
    : id(std::move(id_)),
      kind(kind_),
      target(std::move(target_)),
      started(std::chrono::steady_clock::now()),
      source(std::move(source_)),
      source_path(target) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs >= 0) inner.start_unix = secs;
}

double Job::elapsed_locked() const {
  if (inner.final_elapsed) return *inner.final_elapsed;
  auto d = std::chrono::steady_clock::now() - started;
  double s = std::chrono::duration<double>(d).count();
  return s < 0 ? 0 : s;
}

void RenderGate::acquire() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return in_use_ < limit_; });
  ++in_use_;
}

void RenderGate::release() {
  {
    std::lock_guard lk(m_);
    if (in_use_ > 0) --in_use_;
  }
  cv_.notify_one();
}

unsigned render_limit(unsigned hardware_threads) {
  if (hardware_threads == 0) return 2;
  return hardware_threads < 6 ? hardware_threads : 6;
}

Service::Service() : render_gate(render_limit(std::thread::hardware_concurrency())) {}

JobPtr Service::new_job(JobKind kind, const std::string& target, std::optional<SourcePtr> source) {
  uint64_t n = next_id_.fetch_add(1);
  auto job = std::make_shared<Job>("j" + std::to_string(n), kind, target, std::move(source));
  std::lock_guard lk(registry_mutex_);
  jobs_[job->id] = job;
  return job;
}

JobPtr Service::get_job(const std::string& id) const {
  std::lock_guard lk(registry_mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) throw CoreError::message("job " + id + " não existe");
  return it->second;
}

std::optional<SourcePtr> job_source(const Job& job) { return job.source.get(); }

}  // namespace zelto
