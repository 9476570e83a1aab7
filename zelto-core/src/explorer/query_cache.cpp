/*
 * Every lookup and every keep() goes through find(), a linear scan of at most four entries that
 * stamps a hit with a use counter.
 */
#include "explorer/query_cache.hpp"

namespace zelto {

QueryCache::Entry* QueryCache::find(const Query& query, const std::optional<std::string>& folder) {
  // Advances on a miss too, so the stamp keep() then gives a new entry is newer than all others.
  ++clock_;
  for (Entry& e : entries_)
    if (e.answer->query == query && e.answer->folder == folder) {
      e.last_use = clock_;
      return &e;
    }
  return nullptr;
}

const CachedAnswer* QueryCache::peek(const Query& query, const std::optional<std::string>& folder) {
  Entry* e = find(query, folder);
  return e ? e->answer.get() : nullptr;
}

std::shared_ptr<const CachedAnswer> QueryCache::lend(const Query& query, const std::optional<std::string>& folder) {
  Entry* e = find(query, folder);
  if (!e) return nullptr;
  e->lent = true;
  return e->answer;
}

std::shared_ptr<CachedAnswer> QueryCache::own(const Query& query, const std::optional<std::string>& folder) {
  Entry* e = find(query, folder);
  if (!e) return nullptr;
  if (e->lent) {
    // Readers may still hold the old object; the copy is the cache's alone, so it starts as not
    // lent.
    e->answer = std::make_shared<CachedAnswer>(*e->answer);
    e->lent = false;
  }
  return e->answer;
}

void QueryCache::keep(std::shared_ptr<CachedAnswer> answer) {
  if (Entry* e = find(answer->query, answer->folder)) {
    // Swaps only the pointer: a lent answer lives on unchanged with its readers. find() has
    // already stamped the entry.
    e->answer = std::move(answer);
    e->lent = false;
    return;
  }
  Entry* slot = nullptr;
  if (entries_.size() < kEntries) {
    slot = &entries_.emplace_back();
  } else {
    slot = &entries_.front();
    // With stamps 5, 9, 3, 7 the third entry is replaced.
    for (Entry& e : entries_)
      if (e.last_use < slot->last_use) slot = &e;
  }
  slot->answer = std::move(answer);
  slot->lent = false;
  slot->last_use = clock_;
}

}  // namespace zelto
