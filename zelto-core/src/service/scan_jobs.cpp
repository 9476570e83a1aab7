#include "service/scan_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "assemble/assemble.hpp"
#include "assemble/unlock.hpp"
#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "scan/driver.hpp"
#include "scan/whole_digest.hpp"
#include "service/dispatch.hpp"
#include "service/job_runner.hpp"
#include "service/listed_checks.hpp"
#include "service/notices.hpp"
#include "service/params.hpp"
#include "open/open.hpp"

namespace zelto {
namespace {

// A job lists each warning once, however often its cause is met.
void add_once(std::vector<std::string>& warnings, std::string_view text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.emplace_back(text);
}

using Json = nlohmann::json;

constexpr std::string_view kNotPaused = "a varredura não está pausada";
constexpr std::string_view kUnlockPhase = "Abrindo volumes cifrados";
constexpr std::string_view kNoSource =
    "A origem desta sessão não está disponível. Reconecte o disco ou escolha a origem para pré-visualizar e "
    "recuperar.";

// The scan's work: run_scan over the job's open source, from the checkpoint,
// with the job's files as the earlier ones; its finish step sets what the end
// state needs (checkpoint, notices, the disconnect warning).
JobWork scan_work(const JobPtr& job, std::optional<Checkpoint> checkpoint, const ScanJobHooks& hooks);

void start_scan_thread(const ScanJobHooks& hooks, const JobPtr& job, std::optional<Checkpoint> checkpoint) {
  run_job(job, scan_work(job, std::move(checkpoint), hooks));
  if (hooks.start_autosave) hooks.start_autosave(job);
}

// Before a resume: a job whose source was lost gets it back through the
// reconnect hook. Without one, the job's open source is read again as it is
// (a disk that answers again under the same handle goes on).
std::optional<std::string> reconnect_for_resume(const ScanJobHooks& hooks, const JobPtr& job) {
  if (hooks.reconnect) return hooks.reconnect(job);
  if (job_source(*job)) return std::nullopt;
  return "nenhuma origem aberta para " + job->source_path.get();
}

// What the storage assembly gives a scan job: its options completed, its
// combined source, its first warnings and the "scan.start" entry.
void take_assembly(const JobPtr& job, const SourcePtr& opened, const Assembled& assembled,
                   const std::optional<std::string>& fingerprint) {
  ScanOptions options = job->options.get();
  options.extra_parts = assembled.parts;
  options.covered = assembled.covered;
  options.skip_primary = assembled.raid_member;
  options.discovered = assembled.discovered;
  if (options.assembly.remember_keys) options.assembly.keys = assembled.keys;
  job->options.set(std::move(options));
  job->source.set(assembled.source);
  {
    std::lock_guard lk(job->mutex);
    job->inner.warnings = scan_assembly_warnings(assembled);
    if (auto incomplete = incomplete_source_warning(*opened))
      job->inner.warnings.insert(job->inner.warnings.begin(), std::move(*incomplete));
  }
  audit_record("scan.start", Json{{"job", job->id},
                                  {"source", job->target},
                                  {"size", assembled.source->size()},
                                  {"fingerprint", fingerprint ? Json(*fingerprint) : Json(nullptr)},
                                  {"encrypted_volumes_opened", assembled.opened.size()}});
}

// A scan whose assembly has keys to derive: the assembly first, on the job's
// thread (a stop ends the unlock under way and the job as stopped), then the
// scan as any other.
JobWork unlock_then_scan_work(const JobPtr& job, SourcePtr opened, std::optional<std::string> fingerprint,
                              const ScanJobHooks& hooks) {
  return [job, opened = std::move(opened), fingerprint = std::move(fingerprint), hooks]() -> JobFinish {
    Assembled assembled;
    try {
      assembled = assemble_storage(opened, job->options.get().assembly, StopCheck{job});
    } catch (const UnlockInterrupted&) {
      return [](Job&) { return JobEnd{JobState::Stopped, std::nullopt, std::nullopt, nullptr}; };
    }
    if (job->pause_requested.load())
      return [](Job&) { return JobEnd{JobState::Stopped, std::nullopt, std::nullopt, nullptr}; };
    take_assembly(job, opened, assembled, fingerprint);
    return scan_work(job, std::nullopt, hooks)();
  };
}

// The stop that ended a scan has done its work: cleared, so that the pass
// over what it found runs, and only a stop asked for after it ends the pass.
void spend_stop(Job& job) {
  job.pause_requested.store(false);
  job.stop_requested.store(false);
}

// The enrichment pass of an ended scan, started by the caller once the job's
// mutex is released; counted among the job's passes from before the end
// state shows (the caller holds the mutex) to the pass's own start, so that
// status never shows the end as if nothing were to follow.
std::function<void()> due_enrichment_locked(const JobPtr& job, const ScanJobHooks& hooks) {
  ++job->inner.passes;
  return [job, start = hooks.start_enrichment] {
    try {
      start(job);
    } catch (...) {
    }
    std::lock_guard lk(job->mutex);
    --job->inner.passes;
  };
}

void remove_disconnect_warnings_locked(Job& job) {
  auto& w = job.inner.warnings;
  w.erase(std::remove_if(w.begin(), w.end(), [](const std::string& t) { return t.starts_with(kDisconnectPrefix); }),
          w.end());
}

JobWork scan_work(const JobPtr& job, std::optional<Checkpoint> checkpoint, const ScanJobHooks& hooks) {
  return [job, checkpoint = std::move(checkpoint), hooks]() mutable -> JobFinish {
    SourcePtr source = job_source(*job);
    if (!source)
      return [](Job&) { return JobEnd{JobState::Error, std::string(kNoSource), std::nullopt, nullptr}; };
    std::vector<Found> earlier;
    {
      std::lock_guard lk(job->mutex);
      earlier = job->inner.found.files();
    }
    JobScanSink sink(job);
    std::optional<Checkpoint> resume =
        run_scan(source, job->options.get(), std::move(checkpoint), earlier, StopCheck{job}, sink);
    return [job, resume = std::move(resume), hooks, stored = sink.stored_check()](Job& j) mutable {
      JobInner& in = j.inner;
      JobEnd end;
      bool enrich = false;
      if (!resume) {
        in.checkpoint.reset();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - j.started).count();
        if (ran_whole_seconds(elapsed, kScanNoticeSeconds) && hooks.notify_scan_finished)
          hooks.notify_scan_finished(job, in.found.size());
        enrich = static_cast<bool>(hooks.start_enrichment);
      } else if (j.stop_requested) {
        end.state = JobState::Stopped;
        // The map is final now: the warnings a deep scan held back until no
        // lost volume could renumber their partitions are true of it.
        if (in.layout)
          for (const std::string& w : in.layout->warnings) add_once(in.warnings, w);
        // What the scan found before the stop is read as a finished scan's
        // finds are: its photos' dates and cameras, its listed files' checks.
        enrich = static_cast<bool>(hooks.start_enrichment);
        if (enrich) spend_stop(j);
      } else {
        end.state = JobState::Paused;
        if (resume->io_lost) {
          if (hooks.notify_disconnected) hooks.notify_disconnected(job);
          // Once per occurrence, even when an earlier one is still listed.
          in.warnings.emplace_back(kDisconnectWarning);
        }
        in.checkpoint = std::move(*resume);
      }
      end.audit = {"scan.finish", Json{{"job", j.id},
                                       {"source", j.target},
                                       {"status", job_state_word(end.state)},
                                       {"found", in.found.size()}}};
      // A scan that read the whole image says whether it holds what was acquired.
      if (stored) end.audit->second.update(*stored);
      if (enrich) end.then = due_enrichment_locked(job, hooks);
      return end;
    };
  };
}

}  // namespace

void JobScanSink::add_found(Found file) {
  std::lock_guard lk(job_->mutex);
  hold_for_check_locked(job_->inner, file);
  job_->inner.found.add(std::move(file));
}

void JobScanSink::listed_checked(uint64_t id, const WholeCheckResult& result) {
  std::lock_guard lk(job_->mutex);
  settle_check_locked(*job_, id, result);
}

void JobScanSink::raise_confidence(uint64_t id, Confidence confidence) {
  std::lock_guard lk(job_->mutex);
  job_->inner.found.raise_confidence(id, confidence);
}

void JobScanSink::update_found(Found file) {
  std::lock_guard lk(job_->mutex);
  job_->inner.found.update(std::move(file));
}

void JobScanSink::set_progress(std::string_view phase, uint64_t done, uint64_t total) {
  std::lock_guard lk(job_->mutex);
  job_->inner.progress = Progress{std::string(phase), done, total};
}

void JobScanSink::add_warning(std::string_view text) {
  std::lock_guard lk(job_->mutex);
  add_once(job_->inner.warnings, text);
}

void JobScanSink::set_layout(const DiskLayout& layout) {
  std::lock_guard lk(job_->mutex);
  job_->inner.layout = layout;
}

void JobScanSink::stored_digests_checked(const StoredDigests& stored, bool match) {
  {
    std::lock_guard lk(job_->mutex);
    add_once(job_->inner.warnings, stored_check_text(stored, match));
  }
  stored_check_ = Json{{"stored_check", match ? "confere" : "não confere"}};
  if (!stored.md5.empty()) (*stored_check_)["stored_md5"] = stored.md5;
  if (!stored.sha1.empty()) (*stored_check_)["stored_sha1"] = stored.sha1;
}

std::string scan_start(Service& service, const std::string& path, ScanOptions options, bool allow_incomplete) {
  SourcePtr source;
  try {
    source = open_source(path, OpenOptions{.allow_incomplete = allow_incomplete});
  } catch (const CoreError& e) {
    throw CoreError::message(open_error_text(path, e));
  }
  return scan_start_on(service, path, std::move(options), std::move(source));
}

std::string scan_start_on(Service& service, const std::string& path, ScanOptions options, SourcePtr opened) {
  // Only carving reads the areas still in use, and a quick scan carves
  // nothing: its options never claim them (its session and report say so).
  if (options.mode == ScanMode::Quick) options.include_allocated = false;
  const std::optional<std::string> fingerprint = source_fingerprint(*opened);
  const ScanJobHooks& hooks = service.scan_hooks;
  if (assembly_derives_keys(options.assembly)) {
    // Unlocking may derive keys for minutes: it runs on the job's own thread,
    // where a stop ends it, and the request answers at once. What can be
    // refused without reading a disk (key files, key text) still is here.
    (void)resolve_secrets(options.assembly.secrets);
    JobPtr job = service.new_job(JobKind::Scan, path, opened, std::move(options));
    {
      std::lock_guard lk(job->mutex);
      job->inner.progress = Progress{std::string(kUnlockPhase), 0, 0};
    }
    job->fingerprint.set(fingerprint);
    if (hooks.auto_session_path) job->session_path.set(hooks.auto_session_path(*job));
    run_job(job, unlock_then_scan_work(job, opened, fingerprint, hooks));
    if (hooks.start_autosave) hooks.start_autosave(job);
    return job->id;
  }
  // Storage assembly: RAID, LVM and (with nothing to derive) encrypted
  // volumes joined into one space.
  Assembled assembled = assemble_storage(opened, options.assembly);
  JobPtr job = service.new_job(JobKind::Scan, path, assembled.source, std::move(options));
  take_assembly(job, opened, assembled, fingerprint);
  job->fingerprint.set(fingerprint);
  if (hooks.auto_session_path) job->session_path.set(hooks.auto_session_path(*job));
  start_scan_thread(hooks, job, std::nullopt);
  return job->id;
}

void scan_pause(Service& service, const std::string& id) { service.get_job(id)->pause_requested = true; }

void scan_resume(Service& service, const std::string& id) {
  JobPtr job = service.get_job(id);
  bool io_lost = false;
  {
    std::lock_guard lk(job->mutex);
    if (job->state != JobState::Paused) throw CoreError::message(std::string(kNotPaused));
    io_lost = job->inner.checkpoint && job->inner.checkpoint->io_lost;
  }
  const ScanJobHooks& hooks = service.scan_hooks;
  if (!job_source(*job) || io_lost) {
    if (auto failure = reconnect_for_resume(hooks, job))
      throw CoreError::message("A origem desta sessão não está disponível (" + *failure +
                               "). Reconecte o disco ou escolha a origem para continuar.");
  }
  std::optional<Checkpoint> checkpoint;
  {
    std::lock_guard lk(job->mutex);
    // Checked again under the same lock that sets it running: of two resumes
    // at once, only the first to get here goes on.
    if (job->state != JobState::Paused) throw CoreError::message(std::string(kNotPaused));
    // Cleared before the state changes, so that a pause asked for as soon as
    // the job shows running is not lost.
    job->pause_requested = false;
    job->stop_requested = false;
    job->state = JobState::Running;
    job->inner.resumed = std::chrono::steady_clock::now();
    remove_disconnect_warnings_locked(*job);
    checkpoint = std::move(job->inner.checkpoint);
    job->inner.checkpoint.reset();
    if (checkpoint) checkpoint->io_lost = false;
  }
  if (!job->session_path.get() && hooks.auto_session_path) job->session_path.set(hooks.auto_session_path(*job));
  start_scan_thread(hooks, job, std::move(checkpoint));
}

void scan_stop(Service& service, const std::string& id) {
  JobPtr job = service.get_job(id);
  // Stop first, then pause, so that work polling the pause request sees a
  // stop already set when it ends.
  job->stop_requested.store(true);
  job->pause_requested.store(true);
  if (job->kind != JobKind::Scan) return;
  std::function<void()> enrich;
  {
    std::lock_guard lk(job->mutex);
    // A running scan ends on its own thread at its next check. A paused one
    // has no thread: it ends here as that thread would have, checkpoint
    // dropped, and keeps the elapsed time its last run recorded.
    if (job->state.load() != JobState::Paused) return;
    JobInner& in = job->inner;
    in.checkpoint.reset();
    if (in.layout)
      for (const std::string& w : in.layout->warnings) add_once(in.warnings, w);
    audit_record("scan.finish", Json{{"job", job->id},
                                     {"source", job->target},
                                     {"status", job_state_word(JobState::Stopped)},
                                     {"found", in.found.size()}});
    if (service.scan_hooks.start_enrichment) {
      spend_stop(*job);
      enrich = due_enrichment_locked(job, service.scan_hooks);
    }
    job->state.store(JobState::Stopped);
  }
  // Started before anything else can fail: it counts as due until it starts.
  if (enrich) enrich();
  // Its session file said paused: saved once more.
  if (service.scan_hooks.start_autosave) service.scan_hooks.start_autosave(job);
}

Json scan_stop_method(Service& service, const Json& params) {
  scan_stop(service, required_text(params, "job"));
  return Json::object();
}

void scan_job(const JobPtr& job, std::optional<Checkpoint> checkpoint, const ScanJobHooks& hooks) {
  run_job_here(job, scan_work(job, std::move(checkpoint), hooks));
}

SourcePtr assemble_source(SourcePtr source, const Assembly& assembly, std::vector<std::string>* warnings) {
  try {
    Assembled assembled = assemble_storage(source, assembly);
    if (warnings)
      for (const LockedVolume& v : assembled.locked)
        warnings->push_back("Volume cifrado na posição " + std::to_string(v.start) +
                            " não foi aberto de novo: " + v.reason + ".");
    return assembled.source;
  } catch (const CoreError& e) {
    if (warnings)
      warnings->push_back("Os volumes desta varredura não puderam ser montados de novo sobre a origem (" +
                          e.display() + "); ela é lida sem eles.");
    return source;
  }
}

Json scan_start_method(Service& service, const Json& params) {
  ScanOptions options = record_or<ScanOptions>(params, "options", default_scan_options(), false);
  std::string path = required_text(params, "path");
  return Json{{"job", scan_start(service, path, std::move(options), flag(params, "allow_incomplete"))}};
}

Json scan_pause_method(Service& service, const Json& params) {
  scan_pause(service, required_text(params, "job"));
  return Json::object();
}

Json scan_resume_method(Service& service, const Json& params) {
  scan_resume(service, required_text(params, "job"));
  return Json::object();
}

}  // namespace zelto
