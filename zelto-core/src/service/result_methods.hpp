#pragma once
// The request methods that look at a job's found files while its scan may
// still add to them: results (a filtered, sorted page of rows), browse (one
// folder of the results tree), facets (counts for the navigation panel) and
// selection_count (the size of a folder-view selection). Each holds the job's
// mutex only for short steps: the filters, orders and counts of millions of
// files are made from a snapshot of the list without it (see
// explorer/requests.hpp), and brought up to date under it, so the scan and
// the status polls never wait for them. An answer is exact for the list as it
// stands at its last step.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/service.hpp"

namespace zelto {

nlohmann::json results_method(Service& service, const nlohmann::json& params);
nlohmann::json browse_method(Service& service, const nlohmann::json& params);
nlohmann::json facets_method(Service& service, const nlohmann::json& params);
nlohmann::json selection_count_method(Service& service, const nlohmann::json& params);

// The same answers for a job whose mutex the caller holds, made at once
// under it.
nlohmann::json results_locked(Job& job, const Query& query);
nlohmann::json browse_locked(Job& job, std::string_view path, const Query& query);
nlohmann::json facets_locked(const Job& job);
nlohmann::json selection_count_locked(const Job& job, const Selection& selection);

// Copies of the files with these ids, in the order of the list: an unknown id
// is skipped, an id listed twice gives its file twice. The caller holds the
// job's mutex.
std::vector<Found> selected_found(const FoundList& found, const std::vector<uint64_t>& ids);

}  // namespace zelto
