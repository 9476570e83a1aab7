#pragma once
// The request service: one Service per process holds what requests and
// background threads share (the job registry and its id counter, the
// thumbnail cache and the render gate); every long task is a Job that stays registered until the process ends.
//
// Lock order: registry -> a job's save lock -> a job's mutex -> one of the
// job's slot locks (leaves). The one nesting of slots is a session save's
// snapshot: the fingerprint slot, then the source-path slot.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/block_devices.hpp"
#include "explorer/found_index.hpp"
#include "explorer/query_cache.hpp"
#include "search/text_search.hpp"
#include "service/awaiting_checks.hpp"
#include "service/desktop.hpp"
#include "service/thumb_cache.hpp"
#include "source/byte_source.hpp"
#include "types/checkpoint.hpp"
#include "types/found.hpp"
#include "types/layout.hpp"
#include "types/recovery.hpp"
#include "types/scan_options.hpp"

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

// The found list in the order files were added, with its index by id and the
// explorer's index (derived keys and the counts status and facets answer),
// kept up to date as files come and change so that a poll never walks
// millions of files. Every change goes through these members.
class FoundList {
 public:
  const std::vector<Found>& files() const { return files_; }
  size_t size() const { return files_.size(); }
  // Appends; an id added again points the index to its newest position.
  void add(Found f);
  // Replaces the file with the same id, or adds it.
  void update(Found f);
  // Changes the file with that id in place, without a copy of it, keeping
  // the indexes; false when no file has it. `change` must leave the id and
  // name as they are and should not throw (a throw leaves the counts short).
  template <typename F>
  bool change(uint64_t id, F&& change) {
    auto it = index_by_id_.find(id);
    if (it == index_by_id_.end()) return false;
    Found& f = files_[it->second];
    index_.leaving(it->second, f);
    change(f);
    index_.changed(it->second, f);
    return true;
  }
  // Takes over a whole list (a loaded session) in place of the current one and
  // builds its indexes in one pass; of two files with one id, the later is
  // indexed.
  void assign(std::vector<Found> files);
  // The file with that id takes the higher of its own confidence and `c`.
  void raise_confidence(uint64_t id, Confidence c);
  const Found* find(uint64_t id) const;
  const std::array<uint64_t, 7>& category_counts() const { return index_.counts().categories; }
  const std::array<uint64_t, 3>& confidence_counts() const { return index_.counts().confidences; }

  const FoundIndex& index() const { return index_; }
  FoundView view() const { return FoundView{files_, index_}; }
  // Answers of recent queries, reused while the list allows it; used only
  // under the job's mutex, like the list. A copy of the list starts without.
  QueryCache& query_cache() { return cache_; }

 private:
  std::vector<Found> files_;
  std::unordered_map<uint64_t, size_t> index_by_id_;
  FoundIndex index_;
  QueryCache cache_;
};

// One hit of a search job, with the number of the partition holding it
// (index in the source's layout plus one; none outside every partition) and
// the id of the found file of the search's scan whose data holds it. Its
// JSON is built only when a page of hits is asked for.
struct JobSearchHit {
  SearchHit hit;
  std::optional<uint64_t> partition;
  std::optional<uint64_t> file;
};

// Members under the job's mutex.
struct JobInner {
  std::optional<double> final_elapsed;
  // While a resumed scan runs: when it went on. Its elapsed time is then the
  // final elapsed of the runs before plus the time since, so that a pause
  // neither counts nor starts the clock again.
  std::optional<std::chrono::steady_clock::time_point> resumed;
  std::optional<std::pair<uint64_t, uint64_t>> enrichment;
  // Enrichment passes due or under way: from the end of a scan (before its
  // pass's thread starts) or the start of a pass, until the pass ends.
  unsigned passes = 0;
  // The listed files whose whole check has not settled (listed_checks.hpp).
  AwaitingChecks awaiting;
  std::optional<int64_t> start_unix;
  Progress progress;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  std::optional<nlohmann::json> report;
  // The manifest a recovery wrote, by its name in the destination.
  std::optional<std::string> manifest;
  FoundList found;
  std::optional<DiskLayout> layout;
  // Where a paused scan goes on from; scan_resume takes it out.
  std::optional<Checkpoint> checkpoint;
  // A scan's recoveries, in the order they ended (kept in its sessions).
  std::vector<RecoverReport> recoveries;
  // A search job's terms as received (its hits name them by position) and
  // its hits in the order they were found.
  std::vector<std::string> search_terms;
  std::vector<JobSearchHit> search_hits;
  // The scan job of the same source whose found files name the hits; empty
  // when there was none.
  std::string search_scan;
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
  Job(std::string id, JobKind kind, std::string target, SourcePtr source,
      ScanOptions options = default_scan_options());

  const std::string id;
  const JobKind kind;
  const std::string target;
  // A scan's options (as completed by its storage assembly, which may run
  // on the scan's own thread when it has keys to derive); the default
  // options for jobs of other kinds.
  Slot<ScanOptions> options;
  const std::chrono::steady_clock::time_point started;

  std::atomic<JobState> state{JobState::Running};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> stop_requested{false};

  Slot<SourcePtr> source;
  Slot<std::string> source_path;
  Slot<std::optional<std::string>> fingerprint;
  Slot<std::optional<std::string>> session_path;

  // Held for the whole of a session save of this job (taken before the
  // job's mutex): two saves of one job never run at once.
  std::mutex save_mutex;

  // The job's mutex and what it guards. Functions that expect it held say
  // so in their name (..._locked).
  std::mutex mutex;
  JobInner inner;
  // Told (under the mutex) each time listed files' checks settle or are
  // given back: what waits for a check another thread has taken waits on it.
  std::condition_variable checks_settled;

  // Seconds since the start instant, or the final elapsed once recorded
  // (plus the time since a resume while a resumed scan runs).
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

// Where the parts of a scan job that other modules own plug in. Each is
// optional: an unset hook does nothing (for `reconnect`, see scan_resume).
// Set them once, before the first job starts; job threads take a copy.
struct ScanJobHooks {
  // The automatic session file of a scan job, from its target (sessions).
  std::function<std::optional<std::string>(const Job& job)> auto_session_path;
  // Started with every scan thread, on start and on each resume (autosave).
  std::function<void(const JobPtr&)> start_autosave;
  // Started when a scan ends done (photo dates, camera and GPS data).
  std::function<void(const JobPtr&)> start_enrichment;
  // Desktop notices: a scan that finished after running long enough (with
  // its number of found files), and a scan paused because the disk stopped
  // answering. Called under the job's mutex; the notice module decides by
  // the settings whether anything is shown.
  std::function<void(const JobPtr&, uint64_t found)> notify_scan_finished;
  std::function<void(const JobPtr&)> notify_disconnected;
  // Gives a paused job its source back before a resume: nothing on success,
  // else the reason. Called without any lock held.
  std::function<std::optional<std::string>(const JobPtr&)> reconnect;
};

class Service {
 public:
  Service();
  // With a render limit of its own (tests of the gate).
  explicit Service(unsigned render_slots);
  ThumbCache thumb_cache;
  RenderGate render_gate;
  ScanJobHooks scan_hooks;
  // How programs of the desktop (xdg-open) are started; tests put a recorder
  // here, so that nothing is really opened.
  Launcher launcher = system_launcher();
  // Desktop notice of a recovery that ended (not cancelled) after running
  // long enough: the recovery job, its number of recovered files and its
  // destination. Called under the recovery job's mutex; unset: nothing.
  std::function<void(const JobPtr&, uint64_t recovered, const std::string& destination)> notify_recovery_finished;

  JobPtr new_job(JobKind kind, const std::string& target, SourcePtr source,
                 ScanOptions options = default_scan_options());
  // Throws CoreError "job {} não existe".
  JobPtr get_job(const std::string& id) const;
  // Every registered job, in the registry's order.
  std::vector<JobPtr> jobs() const;
  // Under one registry lock: the first job (registry order) for which `match`
  // holds, else a new job, filled by `init` and then registered (second:
  // true). Both run under the registry lock: `match` may take a job's slot
  // locks, `init` the new job's mutex and slots.
  std::pair<JobPtr, bool> find_or_add_job(const std::function<bool(const Job&)>& match, JobKind kind,
                                          const std::string& target, SourcePtr source, ScanOptions options,
                                          const std::function<void(Job&)>& init);

  // Where the machine's disks are looked up and opened when a job's source is
  // searched for (tests point it at a fake tree whose nodes are image files).
  SystemPaths system_paths;

 private:
  JobPtr make_job(JobKind kind, const std::string& target, SourcePtr source, ScanOptions options);
  mutable std::mutex registry_mutex_;
  std::map<std::string, JobPtr> jobs_;
  std::atomic<uint64_t> next_id_{1};
};

// The status answer: a snapshot of the job under its mutex. Throws
// CoreError "job {} não existe".
nlohmann::json job_status(const Service& service, const std::string& id);

// The jobs the service holds, oldest first, each as {id, kind, target,
// status}: what a page that has just (re)loaded needs to list and reach them.
nlohmann::json jobs_list(const Service& service);

// The job's open source, if any (a shared reference taken under its slot lock).
SourcePtr job_source(const Job& job);

// The cancellation check handed to long work: true once pause (or stop, which
// sets pause too) was requested.
struct StopCheck {
  JobPtr job;
  bool operator()() const { return job->pause_requested.load(); }
};

}  // namespace zelto
