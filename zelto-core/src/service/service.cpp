/*
 * Keeps the process's jobs in a registry under one mutex, with each job's changing state under
 * that job's own mutex, and turns both into the JSON that status and list requests answer. Jobs
 * are handed out as shared pointers, so a caller works on one after the registry lock is released.
 * The found list sits inside the job's state and keeps its vector, its id map and its explorer
 * index in step on every change, which lets a status answer read ready counts. A separate counting
 * gate bounds how many threads hold a render slot at once.
 */
#include "service/service.hpp"

#include <algorithm>
#include <thread>

#include "error/core_error.hpp"
#include "process/cores.hpp"
#include "service/listed_checks.hpp"
#include "text/utf8.hpp"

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

// `source_path` is copied from the member `target`, not from the parameter, which has been moved
// from by then. This relies on `target` being declared before `source_path` in the class.
Job::Job(std::string id_, JobKind kind_, std::string target_, SourcePtr source_, ScanOptions options_)
    : id(std::move(id_)),
      kind(kind_),
      target(std::move(target_)),
      options(std::move(options_)),
      started(std::chrono::steady_clock::now()),
      source(std::move(source_)),
      source_path(target) {
  // The wall clock gives only the start time shown to people; durations use the steady `started`,
  // which clock changes do not affect. A clock set before 1970 leaves `start_unix` empty, and the
  // list then answers null.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs >= 0) inner.start_unix = secs;
}

// `resumed` is tested first because `final_elapsed` still holds the earlier runs' total during a
// resumed run: 40 s recorded and resumed 5 s ago gives 45. The caller holds the job's mutex.
double Job::elapsed_locked() const {
  const auto now = std::chrono::steady_clock::now();
  if (inner.resumed) {
    const double since = std::chrono::duration<double>(now - *inner.resumed).count();
    return inner.final_elapsed.value_or(0) + (since < 0 ? 0 : since);
  }
  if (inner.final_elapsed) return *inner.final_elapsed;
  double s = std::chrono::duration<double>(now - started).count();
  return s < 0 ? 0 : s;
}

// Blocks until a slot is free, so each call needs one matching release(), also on error paths.
// With a limit of 0 it would wait for ever.
void RenderGate::acquire() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return in_use_ < limit_; });
  ++in_use_;
}

void RenderGate::release() {
  {
    std::lock_guard lk(m_);
    // The test keeps the unsigned count from wrapping to a huge value, which would block every
    // later acquire().
    if (in_use_ > 0) --in_use_;
  }
  cv_.notify_one();
}

// 0 gives 2, 4 gives 4 and 16 gives 6, so the result is never 0.
unsigned render_limit(unsigned hardware_threads) {
  if (hardware_threads == 0) return 2;
  return hardware_threads < 6 ? hardware_threads : 6;
}

Service::Service() : render_gate(render_limit(available_cores())) {}

Service::Service(unsigned render_slots) : render_gate(render_slots) {}

// Builds the job without registering it and takes no lock, so it can be called with or without the
// registry mutex held. The atomic counter alone keeps ids unique.
JobPtr Service::make_job(JobKind kind, const std::string& target, SourcePtr source, ScanOptions options) {
  uint64_t n = next_id_.fetch_add(1);
  // Appended rather than "j" + text: GCC 12 warns falsely (-Wrestrict) on
  // that form at -O3.
  std::string id = "j";
  id += std::to_string(n);
  return std::make_shared<Job>(std::move(id), kind, target, std::move(source), std::move(options));
}

JobPtr Service::new_job(JobKind kind, const std::string& target, SourcePtr source, ScanOptions options) {
  auto job = make_job(kind, target, std::move(source), std::move(options));
  std::lock_guard lk(registry_mutex_);
  jobs_[job->id] = job;
  return job;
}

std::vector<JobPtr> Service::jobs() const {
  std::lock_guard lk(registry_mutex_);
  std::vector<JobPtr> out;
  out.reserve(jobs_.size());
  for (const auto& entry : jobs_) out.push_back(entry.second);
  return out;
}

// Searching and adding under one lock keeps two callers from both adding a job for the same match.
// The mutex is not recursive, so `match` and `init` must not call the service's registry methods.
// If `init` throws, nothing has been registered.
std::pair<JobPtr, bool> Service::find_or_add_job(const std::function<bool(const Job&)>& match, JobKind kind,
                                                 const std::string& target, SourcePtr source, ScanOptions options,
                                                 const std::function<void(Job&)>& init) {
  std::lock_guard lk(registry_mutex_);
  for (const auto& entry : jobs_)
    if (match(*entry.second)) return {entry.second, false};
  auto job = make_job(kind, target, std::move(source), std::move(options));
  if (init) init(*job);
  jobs_[job->id] = job;
  return {job, true};
}

JobPtr Service::get_job(const std::string& id) const {
  std::lock_guard lk(registry_mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) throw CoreError::message("job " + id + " não existe");
  return it->second;
}

SourcePtr job_source(const Job& job) { return job.source.get(); }

// The size before the push is the new file's position, and the index and the id must be read
// before `f` is moved from.
void FoundList::add(Found f) {
  index_.added(f);
  index_by_id_[f.id] = files_.size();
  files_.push_back(std::move(f));
}

void FoundList::update(Found f) {
  auto it = index_by_id_.find(f.id);
  if (it == index_by_id_.end()) return add(std::move(f));
  Found& old = files_[it->second];
  // The index needs both the old and the new values, so it is told before the old file is
  // overwritten.
  index_.replaced(it->second, old, f);
  old = std::move(f);
}

void FoundList::assign(std::vector<Found> files) {
  files_ = std::move(files);
  index_by_id_.clear();
  index_by_id_.reserve(files_.size());
  index_ = FoundIndex();
  // Cached answers were worked out from the previous list and would be wrong for this one.
  cache_ = QueryCache();
  for (size_t i = 0; i < files_.size(); ++i) {
    index_.added(files_[i]);
    index_by_id_[files_[i].id] = i;
  }
}

// Never lowers a confidence, and does nothing for an unknown id. The index gets the old value
// before the field changes, so its counts can move the file from one level to the other.
void FoundList::raise_confidence(uint64_t id, Confidence c) {
  auto it = index_by_id_.find(id);
  if (it == index_by_id_.end()) return;
  Found& f = files_[it->second];
  if (c <= f.confidence) return;
  index_.raised(it->second, f.confidence, c);
  f.confidence = c;
}

// The pointer leads into the vector, so a later add or assign can leave it dangling; use it only
// while the job's mutex is held.
const Found* FoundList::find(uint64_t id) const {
  auto it = index_by_id_.find(id);
  return it == index_by_id_.end() ? nullptr : &files_[it->second];
}

nlohmann::json job_status(const Service& service, const std::string& id) {
  using Json = nlohmann::json;
  JobPtr job = service.get_job(id);
  std::lock_guard lk(job->mutex);
  const JobInner& in = job->inner;
  Json categories = Json::object();
  const auto& cats = in.found.category_counts();
  // Categories without files are left out of the object, while the three confidence levels are
  // always present.
  for (size_t i = 0; i < cats.size(); ++i)
    if (cats[i]) categories[std::string(enum_name(static_cast<Category>(i)))] = cats[i];
  const auto& conf = in.found.confidence_counts();
  Json status = {
      {"id", job->id},
      {"kind", job_kind_word(job->kind)},
      {"target", job->target},
      {"status", job_state_word(job->state.load())},
      {"progress", {{"phase", in.progress.phase}, {"done", in.progress.done}, {"total", in.progress.total}}},
      {"found", in.found.size()},
      {"categories", categories},
      {"confidence", {{"low", conf[0]}, {"medium", conf[1]}, {"high", conf[2]}}},
      {"warnings", in.warnings},
      {"layout", in.layout ? encode_value(*in.layout) : Json(nullptr)},
      {"error", in.error ? Json(*in.error) : Json(nullptr)},
      {"report", in.report ? *in.report : Json(nullptr)},
      {"manifest", in.manifest ? Json(utf8_lossy(*in.manifest)) : Json(nullptr)},
      {"elapsed", job->elapsed_locked()},
  };
  status["source"] = job_source(*job) != nullptr;
  status["source_path"] = job->source_path.get();
  // One copy serves both the test and the value, since the slot could change between two reads.
  // Paths may hold bytes that are not UTF-8, which the JSON library refuses to write out.
  auto session = job->session_path.get();
  status["session_file"] = session ? Json(utf8_lossy(*session)) : Json(nullptr);
  status["hits"] = in.search_hits.size();
  // From the end of a scan until its pass ends: {0, 0} before the pass has
  // its list of files.
  if (in.enrichment) status["enriching"] = Json{{"done", in.enrichment->first}, {"total", in.enrichment->second}};
  else status["enriching"] = in.passes > 0 ? Json{{"done", 0}, {"total", 0}} : Json(nullptr);
  // Whether listed files still await the whole check that settles their
  // confidence, with a check to come (while the scan runs or a pass is due
  // or under way): their confidences may still fall.
  status["checking"] = checks_under_way_locked(*job);
  return status;
}

// Each job is locked by itself after the registry lock is released, so the entries are not a
// snapshot of one instant.
nlohmann::json jobs_list(const Service& service) {
  using Json = nlohmann::json;
  std::vector<JobPtr> all = service.jobs();
  // Ids are "j" and a number counted up: a shorter id is an older job.
  std::sort(all.begin(), all.end(), [](const JobPtr& a, const JobPtr& b) {
    // Comparing text alone would put "j10" before "j2"; comparing lengths first puts "j2" ahead.
    return a->id.size() != b->id.size() ? a->id.size() < b->id.size() : a->id < b->id;
  });
  Json list = Json::array();
  for (const JobPtr& job : all) {
    Json entry{{"id", job->id},
               {"kind", job_kind_word(job->kind)},
               {"target", job->target},
               {"status", job_state_word(job->state.load())}};
    // What tells two scans of one disk apart in a list: quick or deep, and
    // when it began (a loaded session's own start).
    if (job->kind == JobKind::Scan) entry["mode"] = std::string(enum_name(job->options.get().mode));
    std::optional<int64_t> started;
    {
      std::lock_guard lk(job->mutex);
      started = job->inner.start_unix;
    }
    entry["started"] = started ? Json(*started) : Json(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace zelto
