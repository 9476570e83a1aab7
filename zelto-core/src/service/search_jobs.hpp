#pragma once
// The text search as a job: search_start opens the source and runs the raw
// text search on a thread of the job's own, which keeps every hit in the job
// with the number of the partition holding it; search_results pages the hits
// while the search runs and after it ended. The job writes no closing audit
// entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "search/text_search.hpp"
#include "service/service.hpp"

namespace zelto {

// Checks the terms ("informe pelo menos um termo" when none is left once
// blank space is trimmed; the terms themselves stay untrimmed), opens the
// source (the open failure text), records "search.start", creates the job and
// starts its thread; answers the job's id.
// An image that holds less than it describes opens only with
// `allow_incomplete`, and the job then carries its warning.
std::string search_start(Service& service, const std::string& path, const SearchOpts& opts,
                         bool allow_incomplete = false);

// Keeps the terms in the job and runs the search over `source` on the job's
// own thread (see run_job for a thread that cannot be started). A hit that
// lies in the data of a found file of `scan` (search_start gives the latest
// scan job of the same source path) names that file.
void search_thread(const JobPtr& job, SourcePtr source, SearchOpts opts, JobPtr scan = nullptr);

// The number of the partition holding `offset` (first in list order whose
// range holds it, its position plus one), or none.
std::optional<uint64_t> partition_number(const std::vector<PartInfo>& partitions, uint64_t offset);

// A page of a job's hits: {"total", "items"}. The limit is kept between 1 and
// 2000; an offset at or past the end gives no items. Each hit's "file" is the
// found file whose data holds it ({job, id, name, path, folder}: the scan
// job, the file's id, name and path, its folder of the results tree), or
// null. Throws "job {} não existe".
nlohmann::json search_results(const Service& service, const std::string& job, uint64_t offset, uint64_t limit);

// The methods: the request's SearchOpts then its path; {"job": id}.
nlohmann::json search_start_method(Service& service, const nlohmann::json& params);
// job, offset (default 0) and limit (default 200).
nlohmann::json search_results_method(Service& service, const nlohmann::json& params);

}  // namespace zelto
