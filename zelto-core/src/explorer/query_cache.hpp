#pragma once
// The sorted answers of recent queries of one found list, so that the pages
// of one query after the first cost only their rows. An answer stays usable
// while the list only grows (the files added since are filtered, sorted and
// merged in), and is made again when a file was replaced, or when a
// confidence was raised and the query looks at confidences.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "types/query.hpp"

namespace zelto {

// Positions in the found list. 32 bits: every found file costs hundreds of
// bytes of memory, so no list comes near 4 billion files.
using Positions = std::vector<uint32_t>;

struct CachedAnswer {
  // What the answer is for: the query without its page (offset and limit
  // zero; for a folder listing also without folder) and, for a folder
  // listing, the trimmed folder.
  Query query;
  std::optional<std::string> folder;
  ListStamp stamp;  // the list this answer was made from

  Positions order;                  // the passing files in their order (a listing: those of the folder)
  std::vector<uint64_t> seen_groups;  // with dedupe: duplicate groups that already have a passing file
  // A folder listing: per folder entry of the index, the passing files it
  // gives to each sub-folder, and the passing carved files.
  std::vector<uint64_t> entry_files, entry_bytes;
  std::vector<uint8_t> entry_place;  // per folder entry: how it stands to the listed folder, 0 unknown
  uint64_t carved_files = 0, carved_bytes = 0;
  std::optional<nlohmann::json> folders;  // the sub-folder list built from the counts

  uint64_t last_use = 0;
};

class QueryCache {
 public:
  QueryCache() = default;
  // Copies start empty: an answer belongs to the list it was made from.
  QueryCache(const QueryCache&) {}
  QueryCache& operator=(const QueryCache&) {
    entries_.clear();
    name_order.clear();
    name_stamp = ListStamp{};
    return *this;
  }
  QueryCache(QueryCache&&) = default;
  QueryCache& operator=(QueryCache&&) = default;

  // The entry for this query and folder, or a fresh one (evicting the one
  // used longest ago when full). A fresh entry has an empty stamp.
  CachedAnswer& entry(const Query& query, const std::optional<std::string>& folder);

  size_t size() const { return entries_.size(); }

  // Every file of the list in name order, kept across queries: a long list
  // to be put in name order is then picked out of it in one pass instead of
  // being sorted. Made on first use, extended while the list only grows and
  // no name changes.
  Positions name_order;
  ListStamp name_stamp;

 private:
  static constexpr size_t kEntries = 4;
  std::vector<CachedAnswer> entries_;
  uint64_t clock_ = 0;
};

}  // namespace zelto
