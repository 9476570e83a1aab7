#include "service/recover_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "explorer/folders.hpp"
#include "explorer/results.hpp"
#include "explorer/selection.hpp"
#include "open/open.hpp"
#include "recover/destination.hpp"
#include "recover/failure_summary.hpp"
#include "recover/held_destination.hpp"
#include "service/job_runner.hpp"
#include "service/listed_checks.hpp"
#include "service/notices.hpp"
#include "service/params.hpp"
#include "service/result_methods.hpp"
#include "text/human_size.hpp"
#include "types/codec.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

constexpr uint64_t kSpaceMargin = 64ull << 20;
// The recovery's phase while it checks listed files that await their check.
constexpr std::string_view kCheckingPhase = "Conferindo o conteúdo dos arquivos listados";

// Everything the job thread owns.
struct RecoverWork {
  JobPtr job;   // the recovery job
  JobPtr scan;  // the scan job whose files are recovered
  SourcePtr source;
  RecoverPlan plan;
  std::function<void(const JobPtr&, uint64_t, const std::string&)> notify_finished;
};

template <class T>
std::optional<T> optional_record(const Json& params, const char* name) {
  const Json* v = param(params, name);
  if (!v || v->is_null()) return std::nullopt;
  return decode_value<T>(*v);
}

// The files to recover, copied: a selection's files in found order, else the
// ids in their order (unknown ones passed over, repeated ones repeated), else
// the files passing the filter in found order (its sort and page play no
// part), else every file.
std::vector<Found> choose_files_locked(const FoundList& found, const RecoverRequest& r) {
  if (r.ids && !r.selection) return selected_found(found, *r.ids);
  std::vector<const Found*> chosen;
  if (r.selection) chosen = count_selection(found.view(), *r.selection);
  else if (r.filter) chosen = filter_found(*r.filter, found.view());
  else return found.files();
  std::vector<Found> out;
  out.reserve(chosen.size());
  for (const Found* f : chosen) out.push_back(*f);
  return out;
}

// How a recovery ends, by its outcome: in error when its destination's path
// changed under it (what it wrote is kept, in the held folder) or when every
// file it tried failed (the system's reasons say why); else stopped when
// cancelled, done otherwise.
JobEnd recover_end(const RecoverOutcome& outcome) {
  const RecoverReport& report = outcome.report;
  JobEnd end;
  if (outcome.changed) {
    end.state = JobState::Error;
    end.error = *outcome.changed;
  } else if (!report.cancelled && report.recovered.empty() && !report.failed.empty()) {
    end.state = JobState::Error;
    end.error = all_failed_text(report.destination, report.failed);
  } else {
    end.state = report.cancelled ? JobState::Stopped : JobState::Done;
  }
  return end;
}

// The recovery's work: the writer, then (under the recovery job's mutex) its
// report kept in both jobs and the closing audit entry, also when the run
// ends in error: files it wrote are in its report. A writer that fails as a
// whole (the destination cannot be opened) ends the job in error, without
// report or audit entry.
JobWork recover_work(RecoverWork w) {
  return [w = std::move(w)]() mutable -> JobFinish {
    Job& job = *w.job;
    auto progress = [&job](uint64_t done, uint64_t total, uint64_t bytes) {
      std::lock_guard lk(job.mutex);
      job.inner.progress.phase = "Recuperando (" + std::to_string(bytes) + " bytes)";
      job.inner.progress.done = done;
      job.inner.progress.total = total;
    };
    // Removed leftovers of killed copies are told among the job's warnings.
    auto warn = [&job](std::string text) {
      std::lock_guard lk(job.mutex);
      job.inner.warnings.push_back(std::move(text));
    };
    // The destination is claimed until the writer is done with it, not
    // until this work is dropped: a recovery started once this one is seen
    // ended finds the folder free.
    struct Release {
      HeldDestinationPtr& held;
      ~Release() { held.reset(); }
    } release{w.plan.held};
    // No confidence goes into the manifest before its check settled it: the
    // listed files still awaiting theirs are checked first (or waited for),
    // and the plan takes what they settled at.
    RecoverPlan& plan = w.plan;
    std::vector<uint64_t> ids;
    ids.reserve(plan.files.size());
    for (const Found& f : plan.files) ids.push_back(f.id);
    const auto checking = [&job](uint64_t done, uint64_t total) {
      std::lock_guard lk(job.mutex);
      job.inner.progress = Progress{std::string(kCheckingPhase), done, total};
    };
    const std::vector<uint64_t> checked = check_before_stating(w.scan, ids, StopCheck{w.job}, checking);
    if (!checked.empty()) {
      const std::unordered_set<uint64_t> settled(checked.begin(), checked.end());
      std::lock_guard lk(w.scan->mutex);
      for (Found& f : plan.files) {
        if (!settled.contains(f.id)) continue;
        if (const Found* now = w.scan->inner.found.find(f.id)) {
          f.confidence = now->confidence;
          f.note = now->note;
        }
      }
    }
    RecoverOutcome outcome = recover_files(*w.source, plan, StopCheck{w.job}, progress, warn);
    return [outcome = std::move(outcome), scan = w.scan, job = w.job, notify = w.notify_finished](Job& j) {
      const RecoverReport& report = outcome.report;
      j.inner.report = encode_value(report);
      j.inner.manifest = outcome.manifest;
      {
        // Lock order: the recovery job, then the scan job.
        std::lock_guard scan_lock(scan->mutex);
        scan->inner.recoveries.push_back(report);
      }
      JobEnd end = recover_end(outcome);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - j.started).count();
      if (end.state == JobState::Done && notify && ran_whole_seconds(elapsed, kRecoveryNoticeSeconds))
        notify(job, report.recovered.size(), report.destination);
      Json detail{{"scan_job", scan->id},
                  {"destination", report.destination},
                  {"recovered", report.recovered.size()},
                  {"failed", report.failed.size()},
                  {"skipped", report.skipped},
                  {"bytes", report.total_bytes},
                  {"cancelled", report.cancelled}};
      if (outcome.manifest) detail["manifest"] = *outcome.manifest;
      if (end.error) detail["error"] = *end.error;
      end.audit = {"recover.finish", std::move(detail)};
      return end;
    };
  };
}

// Every source the scan reads, whose disks no recovery may write to: the
// path it was started on, the one it reads now, the other disks of its
// assembly, and what reading each of them opened besides (the parents and
// extents of a virtual disk, the segments of an image set). Key files are
// read for their secret only and are not among them.
std::vector<std::string> evidence_of(Job& scan, const std::string& source_path) {
  std::vector<std::string> paths = {scan.target};
  if (!source_path.empty()) paths.push_back(source_path);
  for (const std::string& member : scan.options.get().assembly.members) paths.push_back(member);
  std::vector<std::string> evidence;
  for (const std::string& path : paths)
    for (std::string& file : files_read_with(path))
      if (std::find(evidence.begin(), evidence.end(), file) == evidence.end()) evidence.push_back(std::move(file));
  return evidence;
}

}  // namespace

RecoverLayout parse_layout(const Json* value) {
  if (!value || !value->is_string()) return RecoverLayout::Folders;
  const std::string& w = value->get_ref<const std::string&>();
  if (w == "type" || w == "tipo") return RecoverLayout::Type;
  if (w == "date" || w == "data") return RecoverLayout::Date;
  if (w == "flat" || w == "plano") return RecoverLayout::Flat;
  return RecoverLayout::Folders;
}

RecoverRequest recover_request_from(const Json& params) {
  RecoverRequest r;
  r.ids = optional_record<std::vector<uint64_t>>(params, "ids");
  r.filter = optional_record<Query>(params, "filter");
  r.selection = optional_record<Selection>(params, "selection");
  r.layout = parse_layout(param(params, "layout"));
  r.job = required_text(params, "job");
  r.dest = required_text(params, "dest");
  return r;
}

std::optional<std::string> space_refusal(uint64_t total, std::optional<uint64_t> free) {
  const uint64_t need = total > UINT64_MAX - kSpaceMargin ? UINT64_MAX : total + kSpaceMargin;
  if (!free || *free >= need) return std::nullopt;
  // The margin is named: files that fit the free space alone are refused
  // for it, and the examiner must see why.
  return "Espaço insuficiente no destino: os arquivos somam " + human_size(total) + " e há " + human_size(*free) +
         " livres; a recuperação precisa de " + human_size(kSpaceMargin) +
         " de margem além dos arquivos. Escolha outro disco ou recupere menos arquivos.";
}

std::string recover_start(Service& service, const RecoverRequest& request) {
  JobPtr scan = service.get_job(request.job);
  SourcePtr source = job_source(*scan);
  if (!source)
    throw CoreError::message(
        "A origem desta sessão não está disponível. Reconecte o disco ou escolha a origem para pré-visualizar e "
        "recuperar.");
  RecoverPlan plan;
  {
    std::lock_guard lk(scan->mutex);
    plan.files = choose_files_locked(scan->inner.found, request);
  }
  if (request.selection) {
    plan.roots.emplace();
    for (auto& [folder, name] : selection_folder_names(request.selection->folders))
      plan.roots->push_back({std::move(folder), std::move(name)});
  }
  if (plan.files.empty()) throw CoreError::message("nenhum arquivo selecionado");

  uint64_t total = 0;
  for (const Found& f : plan.files) total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  if (auto refusal = space_refusal(total, free_space(request.dest))) throw CoreError::message(*refusal);

  // After a relink the open source may be another copy of the disk: it must
  // not be written to either. The folder checked is held open and claimed
  // from here on: the job writes into it alone.
  const std::string source_path = scan->source_path.get();
  plan.held = open_checked_destination(evidence_of(*scan, source_path), request.dest);

  audit_record("recover.start", Json{{"scan_job", scan->id},
                                     {"source", scan->target},
                                     {"destination", request.dest},
                                     {"files", plan.files.size()},
                                     {"bytes", total}});
  JobPtr job = service.new_job(JobKind::Recover, request.dest, nullptr);
  plan.destination = request.dest;
  plan.layout = request.layout;
  plan.source_text = source_path.empty() ? scan->target : source_path;
  run_job(job, recover_work(RecoverWork{job, std::move(scan), std::move(source), std::move(plan),
                                        service.notify_recovery_finished}));
  return job->id;
}

Json recover_start_method(Service& service, const Json& params) {
  return Json{{"job", recover_start(service, recover_request_from(params))}};
}

}  // namespace zelto
