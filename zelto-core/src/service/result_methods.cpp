#include "service/result_methods.hpp"

#include "explorer/browse.hpp"
#include "explorer/facets.hpp"
#include "explorer/requests.hpp"
#include "explorer/results.hpp"
#include "explorer/selection.hpp"
#include "service/params.hpp"
#include "types/query.hpp"

namespace zelto {

using Json = nlohmann::json;

namespace {

// Runs a request's steps under the job's mutex and its work without it.
template <class Request>
Json answer_of_job(Job& job, Request request) {
  while (true) {
    {
      std::lock_guard lock(job.mutex);
      FoundList& found = job.inner.found;
      if (request.step_locked(FoundAccess{found.files(), found.index(), &found.query_cache(), true})) break;
    }
    request.work();
  }
  return request.take_answer();
}

}  // namespace

Json results_locked(Job& job, const Query& query) {
  FoundList& found = job.inner.found;
  return results_page(found.view(), query, &found.query_cache());
}

Json browse_locked(Job& job, std::string_view path, const Query& query) {
  FoundList& found = job.inner.found;
  return browse_folder(found.view(), path, query, &found.query_cache());
}

Json facets_locked(const Job& job) { return compute_facets(job.inner.found.index()); }

Json selection_count_locked(const Job& job, const Selection& selection) {
  return selection_totals(job.inner.found.view(), selection);
}

namespace {

// A Query or Selection parameter: absent (or null, when it counts as absent)
// gives the default; anything else is decoded and fails with the JSON error.
Query query_param(const Json& params, bool null_as_absent) {
  const Json* v = param(params, "query");
  if (!v || (null_as_absent && v->is_null())) return default_query();
  return query_from_value(*v);
}

// selection_count's selection: absent counts nothing; a null is decoded like
// any other value, and fails.
Selection selection_param(const Json& params) {
  const Json* v = param(params, "selection");
  if (!v) return Selection{};
  return selection_from_value(*v);
}

}  // namespace

// Parameters are read in the order the method table gives, so the first
// failing one decides the error.

Json results_method(Service& service, const Json& params) {
  const Query query = query_param(params, false);
  JobPtr job = service.get_job(required_text(params, "job"));
  return answer_of_job(*job, AnswerRequest::results(query));
}

Json browse_method(Service& service, const Json& params) {
  const Query query = query_param(params, true);
  const std::string path = optional_text(params, "path");
  JobPtr job = service.get_job(required_text(params, "job"));
  return answer_of_job(*job, AnswerRequest::listing(path, query));
}

Json facets_method(Service& service, const Json& params) {
  JobPtr job = service.get_job(required_text(params, "job"));
  FacetCounts counts;
  {
    std::lock_guard lock(job->mutex);
    counts = job->inner.found.index().facet_counts();
  }
  return compute_facets(counts);
}

Json selection_count_method(Service& service, const Json& params) {
  const Selection selection = selection_param(params);
  JobPtr job = service.get_job(required_text(params, "job"));
  return answer_of_job(*job, SelectionRequest(selection));
}

std::vector<Found> selected_found(const FoundList& found, const std::vector<uint64_t>& ids) {
  std::vector<Found> out;
  for (uint64_t id : ids)
    if (const Found* f = found.find(id)) out.push_back(*f);
  return out;
}

}  // namespace zelto
