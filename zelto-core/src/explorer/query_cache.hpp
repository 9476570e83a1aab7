#pragma once
// The sorted answers of recent queries of one found list, so that the pages
// of one query after the first cost only their rows. An answer stays usable
// while the list only grows (the files added since are filtered, sorted and
// merged in), and is made again when a file was replaced, or when a
// confidence was raised or a file retagged by the enrichment pass and the
// query looks at what changed.
//
// The cache belongs to the list and is used under the list's lock. Answers
// are also read without the lock, by a request that extends one from a
// snapshot: an answer handed out that way is "lent" and never changed again;
// the cache then keeps a new one in its place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/found_index.hpp"
#include "explorer/big_buffer.hpp"
#include "types/query.hpp"

namespace zelto {

// Positions in the found list. 32 bits: every found file costs hundreds of
// bytes of memory, so no list comes near 4 billion files.
using Positions = std::vector<uint32_t, BigAllocator<uint32_t>>;

// An answer's order is whole: every file in it is in its place.
inline constexpr size_t kWholeOrder = SIZE_MAX;

struct CachedAnswer {
  // What the answer is for: the query without its page (offset and limit
  // zero; for a folder listing also without folder) and, for a folder
  // listing, the trimmed folder.
  Query query;
  std::optional<std::string> folder;
  ListStamp stamp;  // the list this answer was made from

  Positions order;                    // the passing files in their order (a listing: those of the folder)
  // kWholeOrder, or the number of files at the front of `order` that are in
  // their places: they come before every file after them, which follow in
  // found order, not yet sorted (see BuildLimits::head_from).
  size_t head = kWholeOrder;
  std::vector<uint64_t> seen_groups;  // with dedupe: duplicate groups that already have a passing file
  // A folder listing: per folder entry of the index, the passing files it
  // gives to each sub-folder, and the passing carved files.
  std::vector<uint64_t> entry_files, entry_bytes;
  std::vector<uint8_t> entry_place;  // per folder entry: how it stands to the listed folder, 0 unknown
  uint64_t carved_files = 0, carved_bytes = 0;
  std::optional<nlohmann::json> folders;  // the sub-folder list built from the counts
};

// The list-wide name order with the list it was made from.
struct NameOrder {
  std::shared_ptr<const Positions> order;
  ListStamp stamp;
};

class QueryCache {
 public:
  QueryCache() = default;
  // Copies start empty: an answer belongs to the list it was made from.
  QueryCache(const QueryCache&) {}
  QueryCache& operator=(const QueryCache&) {
    entries_.clear();
    name_order = NameOrder{};
    return *this;
  }
  QueryCache(QueryCache&&) = default;
  QueryCache& operator=(QueryCache&&) = default;

  // The answer kept for this query and folder, to be read under the lock
  // only, or none.
  const CachedAnswer* peek(const Query& query, const std::optional<std::string>& folder);
  // The answer kept for this query and folder, to be read only (it is lent:
  // it may be read without the lock from now on), or none.
  std::shared_ptr<const CachedAnswer> lend(const Query& query, const std::optional<std::string>& folder);
  // The answer kept for this query and folder, to be brought up to date in
  // place: the one kept when it was never lent, else a copy of it put in
  // its place; none when none is kept.
  std::shared_ptr<CachedAnswer> own(const Query& query, const std::optional<std::string>& folder);
  // Keeps `answer` for its query and folder, in place of the one kept, or
  // evicting the one used longest ago when full.
  void keep(std::shared_ptr<CachedAnswer> answer);

  size_t size() const { return entries_.size(); }

  // Every file of the list in name order, kept across queries: a long list
  // to be put in name order is then picked out of it in one pass instead of
  // being sorted. Made on first use, extended while the list only grows and
  // no name changes; never changed once kept (read without the lock).
  NameOrder name_order;

 private:
  struct Entry {
    std::shared_ptr<CachedAnswer> answer;
    bool lent = false;
    uint64_t last_use = 0;
  };
  Entry* find(const Query& query, const std::optional<std::string>& folder);
  static constexpr size_t kEntries = 4;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace zelto
