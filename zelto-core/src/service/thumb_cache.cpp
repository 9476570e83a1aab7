/*
 * Keeps the map, the insertion queue and the byte total in step: a key is queued once, when first
 * inserted, and the total is the sum of the stored sizes.
 */
#include "service/thumb_cache.hpp"

#include <functional>

namespace zelto {

size_t ThumbKeyHash::operator()(const ThumbKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.job);
  h ^= std::hash<uint64_t>{}(k.file) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<uint32_t>{}(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

SharedBytes ThumbCache::get_locked(const ThumbKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void ThumbCache::put_locked(const ThumbKey& key, SharedBytes bytes) {
  const uint64_t len = bytes ? bytes->size() : 0;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // The old size leaves before the new one is added: replacing 300 bytes with 500 raises the
    // total by 200.
    total_ -= it->second ? it->second->size() : 0;
    it->second = std::move(bytes);
  } else {
    entries_.emplace(key, std::move(bytes));
    order_.push_back(key);
  }
  total_ += len;
  // A thumbnail larger than the whole budget empties the cache, itself included.
  while (total_ > kBudget && !order_.empty()) {
    auto old = entries_.find(order_.front());
    if (old != entries_.end()) {
      total_ -= old->second ? old->second->size() : 0;
      entries_.erase(old);
    }
    order_.pop_front();
  }
}

}  // namespace zelto
