#include "service/search_jobs.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "open/open.hpp"
#include "partition/layout.hpp"
#include "service/dispatch.hpp"
#include "service/job_runner.hpp"
#include "service/params.hpp"
#include "text/utf8.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

constexpr const char* kSearchPhase = "Procurando texto no disco";
constexpr uint64_t kMaxPage = 2000;

// The job's thread: the partition map (only to number the hits), then the
// search; the job ends stopped when a stop was asked, else done (a pause
// request alone ends the search too, as done). Unreadable stretches leave one
// warning.
JobWork search_work(JobPtr job, SourcePtr source, SearchOpts opts) {
  return [job = std::move(job), source = std::move(source), opts = std::move(opts)]() -> JobFinish {
    const std::vector<PartInfo> partitions = read_disk_layout(*source, false).partitions;
    Job& j = *job;
    auto progress = [&j](uint64_t done, uint64_t total) {
      std::lock_guard lk(j.mutex);
      j.inner.progress = Progress{kSearchPhase, done, total};
    };
    auto sink = [&j, &partitions](const SearchHit& hit) {
      JobSearchHit stored{hit, partition_number(partitions, hit.offset)};
      std::lock_guard lk(j.mutex);
      j.inner.search_hits.push_back(std::move(stored));
      return true;
    };
    const SearchSummary summary = search_source(*source, opts, StopCheck{job}, progress, sink);
    return [warning = unreadable_search_warning(summary)](Job& ended) {
      if (!warning.empty()) ended.inner.warnings.push_back(warning);
      JobEnd end;
      end.state = ended.stop_requested.load() ? JobState::Stopped : JobState::Done;
      return end;
    };
  };
}

Json hit_json(const JobSearchHit& h, const std::vector<std::string>& terms) {
  return Json{{"offset", h.hit.offset},
              {"term", h.hit.term < terms.size() ? terms[h.hit.term] : std::string()},
              {"encoding", search_encoding_label(h.hit.encoding)},
              {"context", h.hit.context},
              {"partition", h.partition ? Json(*h.partition) : Json(nullptr)}};
}

}  // namespace

std::optional<uint64_t> partition_number(const std::vector<PartInfo>& partitions, uint64_t offset) {
  for (size_t i = 0; i < partitions.size(); ++i) {
    const PartInfo& p = partitions[i];
    if (offset >= p.start && offset - p.start < p.len) return i + 1;
  }
  return std::nullopt;
}

std::string search_start(Service& service, const std::string& path, const SearchOpts& opts,
                         bool allow_incomplete) {
  const bool any = std::any_of(opts.terms.begin(), opts.terms.end(),
                               [](const std::string& t) { return !trim_unicode_whitespace(t).empty(); });
  if (!any) throw CoreError::message("informe pelo menos um termo");
  SourcePtr source;
  try {
    source = open_source(path, OpenOptions{.allow_incomplete = allow_incomplete});
  } catch (const CoreError& e) {
    throw CoreError::message(open_error_text(path, e));
  }
  audit_record("search.start", Json{{"source", path}, {"terms", opts.terms}});
  JobPtr job = service.new_job(JobKind::Search, path, source);
  if (auto incomplete = incomplete_source_warning(*source)) {
    std::lock_guard lk(job->mutex);
    job->inner.warnings.push_back(std::move(*incomplete));
  }
  search_thread(job, std::move(source), opts);
  return job->id;
}

void search_thread(const JobPtr& job, SourcePtr source, SearchOpts opts) {
  {
    std::lock_guard lk(job->mutex);
    job->inner.search_terms = opts.terms;
  }
  run_job(job, search_work(job, std::move(source), std::move(opts)));
}

Json search_results(const Service& service, const std::string& id, uint64_t offset, uint64_t limit) {
  JobPtr job = service.get_job(id);
  limit = std::clamp<uint64_t>(limit, 1, kMaxPage);
  // The page is copied under the job's mutex and written out after it, so
  // the search's appends wait only for the copy.
  std::vector<JobSearchHit> page;
  std::vector<std::string> terms;
  uint64_t total = 0;
  {
    std::lock_guard lk(job->mutex);
    const auto& hits = job->inner.search_hits;
    total = hits.size();
    if (offset < total) {
      const auto first = hits.begin() + static_cast<std::ptrdiff_t>(offset);
      page.assign(first, first + static_cast<std::ptrdiff_t>(std::min(limit, total - offset)));
    }
    terms = job->inner.search_terms;
  }
  Json items = Json::array();
  for (const JobSearchHit& h : page) items.push_back(hit_json(h, terms));
  return Json{{"total", total}, {"items", std::move(items)}};
}

Json search_start_method(Service& service, const Json& params) {
  SearchOpts opts = search_opts_from_value(params);
  std::string path = required_text(params, "path");
  return Json{{"job", search_start(service, path, opts, flag(params, "allow_incomplete"))}};
}

Json search_results_method(Service& service, const Json& params) {
  std::string job = required_text(params, "job");
  return search_results(service, job, number_or(params, "offset", 0), number_or(params, "limit", 200));
}

}  // namespace zelto
