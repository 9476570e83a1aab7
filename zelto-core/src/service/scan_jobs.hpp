#pragma once
// Scan jobs: the requests that start, pause and resume a scan, the scan job's
// thread, and the JobSink through which the scan reports into its Job.
//
// A scan job's state changes only here: its thread sets the end state (done,
// paused with a resume point, stopped, or error), scan_resume sets a paused
// scan running again, and scan_stop ends a paused one as stopped. A scan that
// ends done or stopped starts the enrichment pass over what it found: what a
// stopped scan found is kept, and read as a finished scan's finds are.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan/job_sink.hpp"
#include "service/service.hpp"
#include "types/checkpoint.hpp"
#include "types/scan_options.hpp"

namespace zelto {

// The warning of a scan paused because reads kept failing; scan_resume
// removes every warning that begins with kDisconnectPrefix.
inline constexpr std::string_view kDisconnectWarning =
    "A leitura do dispositivo falhou repetidamente: ele provavelmente foi desconectado. A varredura foi pausada "
    "sem perder nada. Reconecte o disco e clique em Continuar.";
inline constexpr std::string_view kDisconnectPrefix = "A leitura do dispositivo";

// The scan's reports into its job, each under the job's mutex for its own
// duration.
class JobScanSink final : public JobSink {
 public:
  explicit JobScanSink(JobPtr job) : job_(std::move(job)) {}
  void add_found(Found file) override;
  void raise_confidence(uint64_t id, Confidence confidence) override;
  void update_found(Found file) override;
  void set_progress(std::string_view phase, uint64_t done, uint64_t total) override;
  void add_warning(std::string_view text) override;
  void set_layout(const DiskLayout& layout) override;
  // Settles the listed file's confidence by its check (listed_checks.hpp).
  void listed_checked(uint64_t id, const WholeCheckResult& result) override;
  // Adds the check's notice to the job's warnings and keeps it for the
  // "scan.finish" entry: stored_check, stored_md5, stored_sha1.
  void stored_digests_checked(const StoredDigests& stored, bool match) override;
  // Read by the scan's thread once the scan returned.
  const std::optional<nlohmann::json>& stored_check() const { return stored_check_; }

 private:
  JobPtr job_;
  std::optional<nlohmann::json> stored_check_;
};

// The request methods, as the dispatcher calls them.
nlohmann::json scan_start_method(Service& service, const nlohmann::json& params);
nlohmann::json scan_pause_method(Service& service, const nlohmann::json& params);
nlohmann::json scan_resume_method(Service& service, const nlohmann::json& params);
nlohmann::json scan_stop_method(Service& service, const nlohmann::json& params);

// Opens `path`, then goes on as scan_start_on. Answers the new job's id.
// Throws CoreError: the open error text, or the assembly's failure. An image
// that holds less than it describes opens only with `allow_incomplete`, and
// its job then carries the warning first.
std::string scan_start(Service& service, const std::string& path, ScanOptions options,
                       bool allow_incomplete = false);
// scan_start from the point where the source is open: fingerprint, storage
// assembly, the job, its "scan.start" audit entry, its threads. Also how
// tests start a scan over a source they built (a failing disk, say).
std::string scan_start_on(Service& service, const std::string& path, ScanOptions options, SourcePtr opened);
// Sets the job's pause request; the scan notices it at its next stop check.
void scan_pause(Service& service, const std::string& id);
// Sets the stop request (and the pause request, as job_stop does). A scan
// that is paused has no thread to notice it: it ends stopped at once, its
// checkpoint dropped, with its "scan.finish" entry, and its session is saved
// again. Any other job ends at its next stop check, or has ended already.
// The stop that ends a scan is then cleared, so that the enrichment pass
// that follows runs; a stop asked for after that ends the pass.
void scan_stop(Service& service, const std::string& id);
// Resumes a paused scan from its checkpoint (or from the partition table
// when it has none), after giving it its source back when that was lost.
// Throws "a varredura não está pausada" for a job in any other state; of
// two resumes at once exactly one succeeds.
void scan_resume(Service& service, const std::string& id);

// A scan job's thread body, run on the calling thread through the job runner:
// runs the scan and records the end state with its "scan.finish" entry.
void scan_job(const JobPtr& job, std::optional<Checkpoint> checkpoint, const ScanJobHooks& hooks);

// The storage stack over a reopened source, or the source itself when the
// job's assembly cannot be built over it (reconnect and relink use it). What
// could not be rebuilt (the whole stack, a volume left locked) is told in
// `warnings`, for the job's list.
SourcePtr assemble_source(SourcePtr source, const Assembly& assembly, std::vector<std::string>* warnings = nullptr);

}  // namespace zelto
