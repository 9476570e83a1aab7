#pragma once
// The folders view of the results: one folder of the results tree listed with
// its sub-folders (each with the number and total size of the passing files
// in it or below it) and a page of the files directly in it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "explorer/query_cache.hpp"
#include "explorer/results.hpp"
#include "types/found.hpp"
#include "types/query.hpp"

namespace zelto {

// {"path", "folders", "files", "total_files"} for the folder `path` (leading
// and trailing "/" ignored), made at once from a list nobody changes
// meanwhile. The query filters as in the results, except its folder, which
// the path replaces; the files come in the query's order, by name when it
// has none. At the root the carved files are listed only as the last
// sub-folder, "Por assinatura" ("@carved"). With a cache, the listing is kept
// for the following pages.
nlohmann::json browse_folder(FoundView view, std::string_view path, const Query& query, QueryCache* cache);

// The parts of a listing (see AnswerRequest, requests.hpp): a listing of the
// trimmed folder `listed` extended with the files at positions [from, to)
// that pass `filter` (a query without folder), its files merged in `order`
// and then in their places at least `rows` far (see merge_sorted).
void extend_listing(CachedAnswer& a, const IndexView& view, std::string_view listed, const Query& filter,
                    ResultOrder order, size_t from, size_t to, unsigned threads, NameOrders& names, size_t rows,
                    const BuildLimits& limits);
// The sub-folder list of a listing from its counts.
nlohmann::json listing_folders(const IndexView& view, std::string_view listed, const CachedAnswer& a);

}  // namespace zelto
