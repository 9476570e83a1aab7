#pragma once
// The counts of the results explorer's navigation panel over all found files
// of a job, unfiltered: categories, confidences, years and months, cameras,
// folders, files at the root and carved, with GPS, duplicates, small files and
// photos of at least one megapixel.

#include <span>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "types/found.hpp"

namespace zelto {

// From the counters the index keeps: the work grows with the number of
// distinct years, cameras and folders, not with the number of files. The
// counters are taken under the list's lock (FoundIndex::facet_counts, a
// copy of a few counters per folder and camera); the answer is built from
// them without it.
nlohmann::json compute_facets(const FacetCounts& counts);
nlohmann::json compute_facets(const FoundIndex& index);
nlohmann::json compute_facets(std::span<const Found> files);

}  // namespace zelto
