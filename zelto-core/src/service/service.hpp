#pragma once
// The request service: one Service per process holds what requests and
// background threads share (the job registry and its id counter, the render
// gate); every long task is a Job that stays registered until the process ends.
//
// Lock order: registry -> a job's mutex -> one of the job's slot locks (leaves).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "source/byte_source.hpp"

namespace zelto {

enum class JobKind : uint8_t { Scan, Recover, Image, Search, Hash };
enum class JobState : uint8_t { Running, Paused, Done, Stopped, Error };
const char* job_kind_word(JobKind k);
const char* job_state_word(JobState s);

struct Progress {
  std::string phase;
  uint64_t done = 0;
  uint64_t total = 0;
};

// Members under the job's mutex.
struct JobInner {
  std::optional<double> final_elapsed;
  std::optional<std::pair<uint64_t, uint64_t>> enrichment;
  std::optional<int64_t> start_unix;
  Progress progress;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  std::optional<nlohmann::json> report;
};

// A slot: a small value under a lock of its own (a leaf lock).
template <typename T>
class Slot {
 public:
  explicit Slot(T v = {}) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  T v_;
};

class Job {
 public:
  Job(std::string id, JobKind kind, std::string target, std::optional<SourcePtr> source);

  const std::string id;
  const JobKind kind;
  const std::string target;
  const std::chrono::steady_clock::time_point started;

  std::atomic<JobState> state{JobState::Running};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> stop_requested{false};

  Slot<std::optional<SourcePtr>> source;
  Slot<std::string> source_path;
  Slot<std::optional<std::string>> fingerprint;
  Slot<std::optional<std::string>> session_path;

  // The job's mutex and what it guards. Functions that expect it held say
  // so in their name (..._locked).
  std::mutex mutex;
  JobInner inner;

  // Seconds since the start instant, or the final elapsed once recorded.
  double elapsed_locked() const;
};

using JobPtr = std::shared_ptr<Job>;

// Bounds concurrent thumbnail renders.
class RenderGate {
 public:
  explicit RenderGate(unsigned limit) : limit_(limit) {}
  unsigned limit() const { return limit_; }
  void acquire();
  void release();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned in_use_ = 0;
  unsigned limit_;
};

// The render limit for a machine reporting `hardware_threads` (0 = unknown).
unsigned render_limit(unsigned hardware_threads);

class Service {
 public:
  Service();
  RenderGate render_gate;

  JobPtr new_job(JobKind kind, const std::string& target, std::optional<SourcePtr> source);
  // Throws CoreError "job {} não existe".
  JobPtr get_job(const std::string& id) const;

 private:
  mutable std::mutex registry_mutex_;
  std::map<std::string, JobPtr> jobs_;
  std::atomic<uint64_t> next_id_{1};
};

// The job's open source, if any (a shared reference taken under its slot lock).
std::optional<SourcePtr> job_source(const Job& job);

// The cancellation check handed to long work: true once pause (or stop, which
// sets pause too) was requested.
struct StopCheck {
  JobPtr job;
  bool operator()() const { return job->pause_requested.load(); }
};

}  // namespace zelto
