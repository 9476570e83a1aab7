#pragma once
// The listed files of a job whose whole check (scan/whole_check.hpp) has not
// settled, with the confidence their listing gave them, and whether a thread
// has taken the check of each. Used under the job's mutex, like the found
// list it goes with.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "types/enums.hpp"

namespace zelto {

class AwaitingChecks {
 public:
  void add(uint64_t id, Confidence listed) { entries_[id] = Entry{listed, false}; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool contains(uint64_t id) const { return entries_.contains(id); }
  // The confidence the listing gave a file that awaits its check.
  std::optional<Confidence> listed(uint64_t id) const {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.listed;
  }
  bool taken(uint64_t id) const {
    const auto it = entries_.find(id);
    return it != entries_.end() && it->second.taken;
  }
  // Takes the file's check for the calling thread: false when the file
  // awaits none or another thread has taken it.
  bool take(uint64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.taken) return false;
    it->second.taken = true;
    return true;
  }
  // A check taken and not made: another may take it.
  void give_back(uint64_t id) {
    if (const auto it = entries_.find(id); it != entries_.end()) it->second.taken = false;
  }
  // The check settled: the file awaits it no more. Answers the confidence
  // its listing gave it, or none when it awaited no check.
  std::optional<Confidence> settle(uint64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    const Confidence listed = it->second.listed;
    entries_.erase(it);
    return listed;
  }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    Confidence listed = Confidence::Low;
    bool taken = false;
  };
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace zelto
