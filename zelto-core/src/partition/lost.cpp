#include "partition/lost.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "limits.hpp"
#include "partition/detect.hpp"
#include "partition/read.hpp"
#include "source/binary.hpp"
#include "source/ordered_pieces.hpp"
#include "source/spread.hpp"

namespace zelto {

namespace {

constexpr uint64_t kStep = 512;
constexpr uint64_t kWindow = 4ull << 20;
// Read past each window so that a header at its last offsets is seen whole.
constexpr uint64_t kLookAhead = kLostHeaderBytes;
// How far ahead of the offset being tested its bytes are fetched into the
// cache: 64 offsets (32 KiB), enough to hide a trip to memory.
constexpr uint64_t kPrefetchAhead = 64 * kStep;
constexpr uint64_t kTooSmall = 65535;  // a volume must state more bytes than this
constexpr uint64_t kEndSlack = 1ull << 20;  // how far past the source a volume may claim to end
constexpr uint64_t kMinFat12 = 512 * 1024;

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Whether the bytes at p (at least kMinDetectBytes of them) may begin a volume
// with a stated size: an NTFS or exFAT name, a boot-sector signature after a
// non-zero first byte, or the ext superblock magic. Nearly every offset of
// real data fails all of the first look's comparisons, made without branches.
inline bool may_hold_volume(const uint8_t* p) {
  const bool boot = load_le16(p + 510) == 0xAA55;
  const bool ext = load_le16(p + 1080) == 0xEF53;
  const bool name = (p[3] == 'N') | (p[3] == 'E');
  if (!(boot | ext | name)) return false;
  if ((boot && p[0] != 0) || ext) return true;
  return std::memcmp(p + 3, "NTFS    ", 8) == 0 || std::memcmp(p + 3, "EXFAT   ", 8) == 0;
}

// Where one window of the search lies.
struct LostWindow {
  uint64_t shown = 0;  // where the window began before a hole was passed (progress)
  uint64_t at = 0;
  uint64_t window = 0;
  bool hole_ends = false;  // the range holds nothing more to read from `shown`
};

// One window read and filtered ahead of the loop that takes its candidates
// in order.
struct LostRead {
  std::unique_ptr<uint8_t[]> buf;
  std::optional<size_t> got;
  // Every offset of the window whose header states a size, in order; which
  // of them count depends on the volumes accepted before.
  std::vector<LostCandidate> candidates;
};

// Reads window `a` with its look-ahead into `r` and lists its candidates.
// Runs on a helper: touches nothing but `r` and reads of the source.
void find_candidates(const ByteSource& source, const LostWindow& a, LostRead& r) {
  r.candidates.clear();
  r.got.reset();
  if (a.hole_ends) return;
  const uint64_t window = a.window;
  r.got = partition_io::try_read(source, a.at, std::span(r.buf.get(), window + kLookAhead));
  if (!r.got || *r.got < kMinDetectBytes) return;
  const size_t n = *r.got;
  const uint8_t* buf = r.buf.get();
  const uint64_t last = std::min<uint64_t>(n - kMinDetectBytes, window);
  for (uint64_t k = 0; k <= last; k += kStep) {
    // The bytes the filter looks at lie on two cache lines per offset;
    // the window just read is mostly out of the nearest caches.
    if (k + kPrefetchAhead + kStep <= n) {
      __builtin_prefetch(buf + k + kPrefetchAhead);
      __builtin_prefetch(buf + k + kPrefetchAhead + 510);
    }
    const uint8_t* p = buf + k;
    if (!may_hold_volume(p)) continue;
    const auto guess = detect_fs_kind(ByteSpan(p, n - k));
    if (!guess || !guess->size) continue;
    r.candidates.push_back(LostCandidate{a.at + k, *guess});
  }
}

bool overlaps_any(uint64_t start, uint64_t end, std::span<const PartInfo> known) {
  return std::any_of(known.begin(), known.end(), [&](const PartInfo& p) {
    return start < saturating_add(p.start, p.len) && p.start < end;
  });
}

}  // namespace

std::vector<PartInfo> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                           std::span<const PartInfo> known) {
  return *scan_lost_partitions(source, ranges, known, LostSearchControl{});
}

std::optional<std::vector<PartInfo>> scan_lost_partitions(const ByteSource& source, std::span<const Gap> ranges,
                                                          std::span<const PartInfo> known,
                                                          const LostSearchControl& control) {
  std::vector<PartInfo> found;
  // One window in flight per thread. Each buffer is as large as the largest
  // window needs, and left uninitialised, since only the bytes a read placed
  // are ever looked at.
  uint64_t largest = 0;
  for (const Gap& range : ranges) largest = std::max(largest, std::min(range.len, kWindow));
  std::vector<LostRead> ahead(size_t{spread_helper_count(limits::kMaxCarveHelpers)} + 1);
  for (LostRead& a : ahead) a.buf = std::make_unique_for_overwrite<uint8_t[]>(largest + kLookAhead);
  uint64_t total = 0;
  for (const Gap& range : ranges) total = saturating_add(total, range.len);
  uint64_t passed = 0;  // the lengths of the ranges before the current one

  // Windows planned at once (a few words each): every window of a 1 GiB stretch.
  constexpr size_t kPlanned = 256;
  std::vector<LostWindow> plan;
  for (const Gap& range : ranges) {
    if (range.len == 0) continue;
    const uint64_t range_end = saturating_add(range.start, range.len);
    // Each range is judged on its own: what a volume accepted in one covers
    // is examined again in the next.
    LostVolumeRule rule(source.size(), std::vector<PartInfo>(known.begin(), known.end()));
    bool range_done = false;
    for (uint64_t w = range.start; !range_done;) {
      // The next windows' places...
      plan.clear();
      bool last_planned = false;
      while (plan.size() < kPlanned && !last_planned) {
        LostWindow& a = plan.emplace_back();
        a.shown = w;
        // A candidate whose first kLookAhead bytes all lie in a hole reads as
        // zeros and passes no filter: go on from the last candidate (on this
        // range's grid) whose bytes reach the data.
        const uint64_t data = source.next_data(w);
        if (data >= saturating_add(w, kLookAhead)) {
          const uint64_t resume = range.start + (data - kLookAhead - range.start) / kStep * kStep;
          if (resume >= range_end) {
            // Nothing more to read in this range; the window still counts
            // for progress and stop.
            a.hole_ends = true;
            last_planned = true;
            break;
          }
          w = std::max(w, resume);
        }
        a.at = w;
        a.window = std::min(range_end - w, kWindow);
        if (range_end - w <= kWindow) last_planned = true;
        else w += kWindow;
      }
      // ... read and filtered side by side, progress and stop asked before
      // each, ...
      const auto ask = [&](const LostWindow& a) {
        if (control.progress) control.progress(saturating_add(passed, a.shown - range.start), total);
        return control.stop && control.stop();
      };
      if (ask(plan[0])) return std::nullopt;
      bool stopped = false;
      const auto prepare = [&](size_t i, size_t slot) { find_candidates(source, plan[i], ahead[slot]); };
      // ... and taken in order, as one thread would take them.
      const auto take = [&](size_t i, size_t slot) {
        const LostWindow& a = plan[i];
        const LostRead& r = ahead[slot];
        if (a.hole_ends || !r.got || *r.got < kMinDetectBytes) {
          range_done = true;
          return false;
        }
        for (const LostCandidate& c : r.candidates)
          if (auto part = rule.accept(c)) found.push_back(std::move(*part));
        if (i + 1 < plan.size() && ask(plan[i + 1])) {
          stopped = true;
          return false;
        }
        return true;
      };
      ordered_pieces(plan.size(), ahead.size(), prepare, take, limits::kMaxCarveHelpers);
      if (stopped) return std::nullopt;
      if (last_planned) range_done = true;
    }
    passed = saturating_add(passed, range.len);
  }
  if (control.progress) control.progress(total, total);
  return found;
}

void find_lost_candidates(std::span<const Gap> ranges, uint64_t at, ByteSpan bytes, uint64_t from, uint64_t to,
                          uint64_t source_end, const std::vector<Extent>& unreadable, LostFinds& out) {
  for (const Gap& range : ranges) {
    const uint64_t range_end = saturating_add(range.start, range.len);
    const uint64_t lo = std::max(from, range.start), hi = std::min(to, range_end);
    if (lo >= hi || lo < at) continue;
    // The first offset at or after `lo` on the range's grid.
    uint64_t c = range.start + (lo - range.start + kStep - 1) / kStep * kStep;
    for (; c < hi; c += kStep) {
      const uint64_t rel = c - at;
      // The bytes the search's own window would have held: its look-ahead,
      // or what the source has left.
      const uint64_t need = std::min<uint64_t>(kLostHeaderBytes, source_end > c ? source_end - c : 0);
      const uint64_t have = rel < bytes.size() ? bytes.size() - rel : 0;
      const bool damaged = std::any_of(unreadable.begin(), unreadable.end(), [&](const Extent& e) {
        return e.offset < c + need && c < saturating_add(e.offset, e.len);
      });
      if (have < need || damaged) {
        out.cuts.push_back(c);
        break;
      }
      if (need < kMinDetectBytes) break;  // the source ends before a header could
      const uint8_t* p = bytes.data() + rel;
      if (!may_hold_volume(p)) continue;
      const auto guess = detect_fs_kind(ByteSpan(p, have));
      if (!guess || !guess->size) continue;
      out.candidates.push_back(LostCandidate{c, *guess});
    }
  }
  std::sort(out.candidates.begin(), out.candidates.end(),
            [](const LostCandidate& a, const LostCandidate& b) { return a.offset < b.offset; });
}

LostVolumeRule::LostVolumeRule(uint64_t source_size, std::vector<PartInfo> known)
    : end_limit_(saturating_add(source_size, kEndSlack)), known_(std::move(known)) {}

std::optional<PartInfo> LostVolumeRule::accept(const LostCandidate& candidate) {
  const uint64_t c = candidate.offset;
  const VolumeGuess& guess = candidate.guess;
  if (c < skip_ || !guess.size) return std::nullopt;
  const uint64_t size = *guess.size;
  if (size <= kTooSmall) return std::nullopt;
  if (size > end_limit_ || c > end_limit_ - size) return std::nullopt;
  if (overlaps_any(c, c + size, known_)) return std::nullopt;
  if (guess.kind == FsKind::Fat12 && size < kMinFat12) return std::nullopt;
  PartInfo part;
  part.start = c;
  part.len = size;
  part.fs = guess.kind;
  part.lost = true;
  part.encrypted = encryption_scheme(guess.kind);
  part.table_type = "encontrada por varredura";
  skip_ = c + size;
  return part;
}

}  // namespace zelto
