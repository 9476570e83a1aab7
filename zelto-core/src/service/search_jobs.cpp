#include "service/search_jobs.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "explorer/folders.hpp"
#include "explorer/offset_index.hpp"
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

// The found files of a scan that name the hits of a search of its source,
// indexed at the first hit (a search without hits costs nothing). The runs
// are collected under the scan's mutex; sorting them into the index is done
// after it is released.
class HitFiles {
 public:
  HitFiles(JobPtr scan, SourcePtr searched) : scan_(std::move(scan)), searched_(std::move(searched)) {
    // An unlocked volume's plaintext stands in the scan's space where the
    // searched source holds its ciphertext: there a file is named only when
    // the bytes of the hit are the same in both.
    if (scan_) {
      const ScanOptions options = scan_->options.get();
      compare_ = !options.assembly.secrets.empty() || !options.assembly.keys.empty();
    }
  }

  std::optional<uint64_t> file_at(uint64_t offset) {
    if (!scan_) return std::nullopt;
    if (!index_) {
      std::vector<FoundOffsetIndex::Run> runs;
      {
        std::lock_guard lk(scan_->mutex);
        runs = FoundOffsetIndex::runs(scan_->inner.found.files(), searched_->size());
      }
      index_.emplace(std::move(runs));
    }
    std::optional<uint64_t> id = index_->file_at(offset);
    if (id && compare_ && !same_bytes(offset)) return std::nullopt;
    return id;
  }

 private:
  bool same_bytes(uint64_t offset) const {
    const SourcePtr scanned = job_source(*scan_);
    if (!scanned) return false;
    uint8_t a[kCompared], b[kCompared];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompared, searched_->size() - offset));
    try {
      return read_full(*searched_, offset, std::span(a, n)) == n && read_full(*scanned, offset, std::span(b, n)) == n &&
             std::memcmp(a, b, n) == 0;
    } catch (const CoreError&) {
      return false;
    }
  }

  static constexpr size_t kCompared = 32;
  JobPtr scan_;
  SourcePtr searched_;
  bool compare_ = false;
  std::optional<FoundOffsetIndex> index_;
};

// The job's thread: the partition map (only to number the hits), then the
// search; the job ends stopped when a stop was asked, else done (a pause
// request alone ends the search too, as done). Unreadable stretches leave one
// warning.
JobWork search_work(JobPtr job, SourcePtr source, SearchOpts opts, JobPtr scan) {
  return [job = std::move(job), source = std::move(source), opts = std::move(opts),
          scan = std::move(scan)]() -> JobFinish {
    const std::vector<PartInfo> partitions = read_disk_layout(*source, false).partitions;
    Job& j = *job;
    HitFiles files(scan, source);
    auto progress = [&j](uint64_t done, uint64_t total) {
      std::lock_guard lk(j.mutex);
      j.inner.progress = Progress{kSearchPhase, done, total};
    };
    auto sink = [&j, &partitions, &files](const SearchHit& hit) {
      JobSearchHit stored{hit, partition_number(partitions, hit.offset), files.file_at(hit.offset)};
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

// The found file a hit names, as the page opens it in the explorer: the scan
// job, the file's id, name and path, and its folder of the results tree.
Json hit_file_json(const std::string& scan, const Found& f) {
  return Json{{"job", scan},
              {"id", f.id},
              {"name", f.name},
              {"path", found_path(f)},
              {"folder", f.origin == Origin::Carved ? std::string(kCarvedFolder)
                                                    : std::string(trim_slashes(f.dir.value_or("")))}};
}

Json hit_json(const JobSearchHit& h, const std::vector<std::string>& terms, Json file) {
  return Json{{"offset", h.hit.offset},
              {"term", h.hit.term < terms.size() ? terms[h.hit.term] : std::string()},
              {"encoding", search_encoding_label(h.hit.encoding)},
              {"context", h.hit.context},
              {"partition", h.partition ? Json(*h.partition) : Json(nullptr)},
              {"file", std::move(file)}};
}

// The latest scan job of the source at `path`.
JobPtr scan_of_source(const Service& service, const std::string& path) {
  JobPtr latest;
  for (const JobPtr& j : service.jobs())
    if (j->kind == JobKind::Scan && j->source_path.get() == path && (!latest || j->started > latest->started))
      latest = j;
  return latest;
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
  search_thread(job, std::move(source), opts, scan_of_source(service, path));
  return job->id;
}

void search_thread(const JobPtr& job, SourcePtr source, SearchOpts opts, JobPtr scan) {
  {
    std::lock_guard lk(job->mutex);
    job->inner.search_terms = opts.terms;
    job->inner.search_scan = scan ? scan->id : std::string();
  }
  run_job(job, search_work(job, std::move(source), std::move(opts), std::move(scan)));
}

Json search_results(const Service& service, const std::string& id, uint64_t offset, uint64_t limit) {
  JobPtr job = service.get_job(id);
  limit = std::clamp<uint64_t>(limit, 1, kMaxPage);
  // The page is copied under the job's mutex and written out after it, so
  // the search's appends wait only for the copy.
  std::vector<JobSearchHit> page;
  std::vector<std::string> terms;
  std::string scan_id;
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
    scan_id = job->inner.search_scan;
  }
  // The named files are looked up in the scan afterwards, under its own
  // mutex (never while holding the search's).
  std::vector<Json> files(page.size(), Json(nullptr));
  if (std::any_of(page.begin(), page.end(), [](const JobSearchHit& h) { return h.file.has_value(); })) {
    JobPtr scan = service.get_job(scan_id);
    std::lock_guard lk(scan->mutex);
    for (size_t i = 0; i < page.size(); ++i)
      if (page[i].file)
        if (const Found* f = scan->inner.found.find(*page[i].file)) files[i] = hit_file_json(scan_id, *f);
  }
  Json items = Json::array();
  for (size_t i = 0; i < page.size(); ++i) items.push_back(hit_json(page[i], terms, std::move(files[i])));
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
