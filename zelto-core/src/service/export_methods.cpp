#include "service/export_methods.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "audit/trail.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "explorer/results.hpp"
#include "report/case_report.hpp"
#include "report/csv.hpp"
#include "service/listed_checks.hpp"
#include "service/params.hpp"
#include "sign/signature.hpp"
#include "types/case_report.hpp"
#include "types/query.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

// An export writes where the examiner points, possibly as root: a slip of the
// path must not replace the evidence itself or write into a device.
void refuse_unsafe_target(Job& job, const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return;  // nothing there yet
  if (S_ISBLK(target.st_mode) || S_ISCHR(target.st_mode))
    throw CoreError::message("recusado: " + path + " é um dispositivo, não um arquivo");
  // The path the scan was started on and the one it reads now (they differ
  // after a relink).
  for (const std::string& source : {job.target, job.source_path.get()}) {
    struct stat src {};
    if (!source.empty() && ::stat(source.c_str(), &src) == 0 && src.st_dev == target.st_dev &&
        src.st_ino == target.st_ino)
      throw CoreError::message("recusado: " + path + " é a própria origem examinada");
  }
}

}  // namespace

bool report_is_pdf(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'p' && lower(ext[1]) == 'd' && lower(ext[2]) == 'f';
}

Json export_csv_method(Service& service, const Json& params) {
  const std::string job_id = required_text(params, "job");
  const std::string path = required_text(params, "path");
  const Json* qv = param(params, "query");
  const std::optional<Query> query =
      (qv && !qv->is_null()) ? std::optional<Query>(query_from_value(*qv)) : std::nullopt;
  JobPtr job = service.get_job(job_id);
  // The rows' listed files that still await their check are checked first
  // (a path refused is refused before that wait).
  refuse_unsafe_target(*job, path);
  {
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(job->mutex);
      if (!job->inner.awaiting.empty()) {
        if (query)
          for (const Found* f : filter_found(*query, job->inner.found.view())) ids.push_back(f->id);
        else ids = awaiting_ids_locked(*job);
      }
    }
    check_before_stating(job, ids);
  }
  std::lock_guard lock(job->mutex);
  refuse_unsafe_target(*job, path);
  const FoundList& found = job->inner.found;
  std::vector<const Found*> rows;
  if (query) {
    rows = filter_found(*query, found.view());
  } else {
    rows.reserve(found.size());
    for (const Found& f : found.files()) rows.push_back(&f);
  }
  const std::filesystem::path target(path);
  if (!target.parent_path().empty()) create_dirs_for_user(target.parent_path());
  // Written as it is made: a list of millions of files is never held whole.
  write_file_for_user(target, [&rows](const ByteSink& sink) {
    write_csv(rows, [&sink](std::string_view piece) {
      sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    });
  });
  audit_record("export.csv", Json{{"job", job_id}, {"path", path}, {"rows", rows.size()}, {"source", job->target}});
  return Json{{"rows", rows.size()}};
}

Json export_report_method(Service& service, const Json& params) {
  const std::string job_id = required_text(params, "job");
  const std::string path = required_text(params, "path");
  const Json* cv = param(params, "case");
  const CaseInfo case_info = (cv && !cv->is_null()) ? case_info_from_value(*cv) : CaseInfo{};
  const Json* hv = param(params, "hashes");
  const std::optional<Hashes> hashes =
      (hv && !hv->is_null()) ? std::optional<Hashes>(hashes_from_value(*hv)) : std::nullopt;
  // Absent, an existing file is replaced; false (the interface's first try)
  // leaves it and says so, so that the examiner is asked before a report
  // is lost.
  const Json* ov = param(params, "overwrite");
  const bool overwrite = !ov || ov->is_null() || (ov->is_boolean() && ov->get<bool>());
  JobPtr job = service.get_job(job_id);
  // The report states every file's confidence: those still awaiting their
  // check are checked first (a path refused is refused before that wait).
  refuse_unsafe_target(*job, path);
  {
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(job->mutex);
      ids = awaiting_ids_locked(*job);
    }
    check_before_stating(job, ids);
  }
  std::lock_guard lock(job->mutex);
  refuse_unsafe_target(*job, path);

  ReportInput in;
  in.elapsed = job->elapsed_locked();
  try {
    const AuditCheck check = audit_verify(audit_log_path());
    if (check.entries > 0) in.audit = ReportAudit{check.last_hash, check.entries, check.intact};
  } catch (const CoreError&) {
    // A trail that cannot be read leaves the report without its audit section.
  }
  in.started = job->inner.start_unix;
  in.case_info = case_info;
  in.source = job->target;
  in.options = job->options.get();
  in.found = job->inner.found.files();
  in.warnings = job->inner.warnings;
  in.recoveries = job->inner.recoveries;
  in.layout = job->inner.layout;
  in.hashes = hashes;

  const std::filesystem::path target(path);
  const std::string bytes = report_is_pdf(target) ? pdf_report(in) : html_report(in);
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (overwrite) {
    write_file_for_user(target, data);
  } else {
    try {
      write_new_file_for_user(target, data);
    } catch (const CoreError& e) {
      if (e.io_error() && e.io_error()->os_code == EEXIST) throw CoreError::message("O arquivo " + path + " já existe.");
      throw;
    }
  }
  sign_file(target);
  audit_record("export.report", Json{{"case", case_info.case_id},
                                     {"examiner", case_info.examiner},
                                     {"job", job_id},
                                     {"path", path},
                                     {"source", job->target}});
  return Json::object();
}

}  // namespace zelto
