#pragma once
// The folders view of the results: one folder of the results tree listed with
// its sub-folders (each with the number and total size of the passing files
// in it or below it) and a page of the files directly in it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "explorer/query_cache.hpp"
#include "types/found.hpp"
#include "types/query.hpp"

namespace zelto {

// {"path", "folders", "files", "total_files"} for the folder `path` (leading
// and trailing "/" ignored). The query filters as in the results, except its
// folder, which the path replaces; the files come in the query's order, by
// name when it has none. At the root the carved files are listed only as the
// last sub-folder, "Por assinatura" ("@carved"). With a cache, the listing is
// kept for the following pages.
nlohmann::json browse_folder(FoundView view, std::string_view path, const Query& query, QueryCache* cache);

}  // namespace zelto
