#include "explorer/query_cache.hpp"

namespace zelto {

CachedAnswer& QueryCache::entry(const Query& query, const std::optional<std::string>& folder) {
  ++clock_;
  for (CachedAnswer& e : entries_)
    if (e.query == query && e.folder == folder) {
      e.last_use = clock_;
      return e;
    }
  CachedAnswer* slot = nullptr;
  if (entries_.size() < kEntries) {
    slot = &entries_.emplace_back();
  } else {
    slot = &entries_.front();
    for (CachedAnswer& e : entries_)
      if (e.last_use < slot->last_use) slot = &e;
    *slot = CachedAnswer{};
  }
  slot->query = query;
  slot->folder = folder;
  slot->last_use = clock_;
  return *slot;
}

}  // namespace zelto
