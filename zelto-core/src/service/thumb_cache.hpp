#pragma once
// The service's cache of rendered thumbnails: a budget of 128 MiB, oldest
// inserted out first. An empty entry records a thumbnail that could not be
// made. Shared immutable byte strings go out without copying.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelto {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct ThumbKey {
  std::string job;  // as requested
  uint64_t file = 0;
  uint32_t size = 0;  // after clamping
  bool operator==(const ThumbKey&) const = default;
};

struct ThumbKeyHash {
  size_t operator()(const ThumbKey& k) const noexcept;
};

class ThumbCache {
 public:
  static constexpr uint64_t kBudget = 128ull << 20;

  // The mutex callers hold around get and put.
  std::mutex mutex;

  // Both with `mutex` held.
  SharedBytes get_locked(const ThumbKey& key) const;
  // Replaces an entry in place (its queue position kept) or appends one,
  // then removes the oldest entries while the total is over the budget.
  void put_locked(const ThumbKey& key, SharedBytes bytes);

  uint64_t total_locked() const { return total_; }
  size_t entries_locked() const { return entries_.size(); }

 private:
  std::unordered_map<ThumbKey, SharedBytes, ThumbKeyHash> entries_;
  std::deque<ThumbKey> order_;
  uint64_t total_ = 0;
};

}  // namespace zelto
