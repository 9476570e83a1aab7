#pragma once
// The search for volumes that no partition table lists any more: their boot
// sectors and superblocks usually survive a wiped or overwritten table.

#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "source/byte_source.hpp"
#include "partition/detect.hpp"
#include "types/data_loc.hpp"
#include "types/layout.hpp"

namespace zelto {

// What a long search (a deep scan's) is told and asked between windows.
struct LostSearchControl {
  // True: give up now. Asked before every window.
  std::function<bool()> stop;
  // Bytes of the ranges passed so far (read or known to be holes) and their
  // total, after every window.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Walks each range in 4 MiB windows and tests every 512-byte offset with a
// cheap byte filter before the full volume detection. What the source knows
// to be holes (ByteSource::next_data) is passed over unread: no header lies
// in zeros, and a window goes on from just before where the data resumes, so
// that a header whose first bytes are zeros is still seen whole. A volume is accepted
// when its header states a size above 64 KiB that ends at most 1 MiB past the
// source, it overlaps no `known` partition, and it is no FAT12 under 512 KiB;
// nothing inside an accepted volume is examined again. Answers the volumes
// in the order found, marked lost, index 0 (the caller numbers them). Never
// fails: a read error or short read ends the search of its range only.
std::vector<PartInfo> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                           std::span<const PartInfo> known);
// The same, asking `control` between windows: no value when it said stop.
std::optional<std::vector<PartInfo>> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                                          std::span<const PartInfo> known,
                                                          const LostSearchControl& control);

// The same search over bytes another pass reads (a deep scan's carving), one
// window at a time: the windows' candidates are listed on any thread, then
// taken in source order through a LostVolumeRule.

// Bytes past a candidate's offset the search judges it by.
inline constexpr uint64_t kLostHeaderBytes = 4096;

// An offset whose header states a volume size.
struct LostCandidate {
  uint64_t offset = 0;
  VolumeGuess guess;
};

// What one window showed the search.
struct LostFinds {
  std::vector<LostCandidate> candidates;  // in offset order
  // Offsets whose header bytes could not be read whole: the search of the
  // range holding each ends there, as the search's own read would have.
  std::vector<uint64_t> cuts;
  void clear() {
    candidates.clear();
    cuts.clear();
  }
};

// Lists the candidates at offsets in [from, to) on the 512-byte grid of each
// of `ranges` (an offset is on a range's grid when it lies in it at a
// multiple of 512 from its start). `bytes` are the source's from `at` (at <=
// from), up to kLostHeaderBytes past `to` where the source goes on;
// `unreadable` runs within them read as zeros. `source_end`: the source's
// size.
void find_lost_candidates(std::span<const Gap> ranges, uint64_t at, ByteSpan bytes, uint64_t from, uint64_t to,
                          uint64_t source_end, const std::vector<Extent>& unreadable, LostFinds& out);

// Which candidates become lost volumes, taken in offset order: a stated size
// above 64 KiB ending at most 1 MiB past the source, no overlap with a
// `known` partition, no FAT12 under 512 KiB, and nothing inside a volume
// accepted before.
class LostVolumeRule {
 public:
  LostVolumeRule(uint64_t source_size, std::vector<PartInfo> known);
  // The volume, marked lost with index 0, or nothing.
  std::optional<PartInfo> accept(const LostCandidate& candidate);
  // Candidates below `end` lie inside a volume accepted before (a resumed
  // search's volumes).
  void skip_to(uint64_t end) { skip_ = std::max(skip_, end); }

 private:
  uint64_t end_limit_;
  std::vector<PartInfo> known_;
  uint64_t skip_ = 0;
};

}  // namespace zelto
