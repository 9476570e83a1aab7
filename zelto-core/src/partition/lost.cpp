#include "partition/lost.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "partition/detect.hpp"
#include "partition/read.hpp"
#include "source/binary.hpp"

namespace zelto {

namespace {

constexpr uint64_t kStep = 512;
constexpr uint64_t kWindow = 4ull << 20;
// Read past each window so that a header at its last offsets is seen whole.
constexpr uint64_t kLookAhead = 4096;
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
  const uint64_t end_limit = saturating_add(source.size(), kEndSlack);
  // One buffer for every window: as large as the largest window needs, and
  // left uninitialised, since only the bytes a read placed are ever looked at.
  uint64_t largest = 0;
  for (const Gap& range : ranges) largest = std::max(largest, std::min(range.len, kWindow));
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(largest + kLookAhead);
  uint64_t total = 0;
  for (const Gap& range : ranges) total = saturating_add(total, range.len);
  uint64_t passed = 0;  // the lengths of the ranges before the current one

  for (const Gap& range : ranges) {
    if (range.len == 0) continue;
    const uint64_t range_end = saturating_add(range.start, range.len);
    uint64_t skip = 0;  // candidates below this lie inside a volume accepted in this range
    for (uint64_t w = range.start; w < range_end;) {
      if (control.progress) control.progress(saturating_add(passed, w - range.start), total);
      if (control.stop && control.stop()) return std::nullopt;
      // A candidate whose first kLookAhead bytes all lie in a hole reads as
      // zeros and passes no filter: go on from the last candidate (on this
      // range's grid) whose bytes reach the data.
      const uint64_t data = source.next_data(w);
      if (data >= saturating_add(w, kLookAhead)) {
        const uint64_t resume = range.start + (data - kLookAhead - range.start) / kStep * kStep;
        if (resume >= range_end) break;
        w = std::max(w, resume);
      }
      const uint64_t window = std::min(range_end - w, kWindow);
      const auto got = partition_io::try_read(source, w, std::span(buf.get(), window + kLookAhead));
      if (!got || *got < kMinDetectBytes) break;
      const size_t n = *got;
      const uint64_t last = std::min<uint64_t>(n - kMinDetectBytes, window);
      // Offsets inside an accepted volume are not tested: start at the first
      // candidate at or past the skip.
      uint64_t k = 0;
      if (skip > w) {
        const uint64_t inside = skip - w;
        k = inside > last ? last + kStep : (inside + kStep - 1) / kStep * kStep;
      }
      for (; k <= last; k += kStep) {
        // The bytes the filter looks at lie on two cache lines per offset;
        // the window just read is mostly out of the nearest caches.
        if (k + kPrefetchAhead + kStep <= n) {
          __builtin_prefetch(buf.get() + k + kPrefetchAhead);
          __builtin_prefetch(buf.get() + k + kPrefetchAhead + 510);
        }
        const uint8_t* p = buf.get() + k;
        if (!may_hold_volume(p)) continue;
        const uint64_t c = w + k;
        if (c < skip) continue;
        const auto guess = detect_fs_kind(ByteSpan(p, n - k));
        if (!guess || !guess->size) continue;
        const uint64_t size = *guess->size;
        if (size <= kTooSmall) continue;
        if (size > end_limit || c > end_limit - size) continue;
        if (overlaps_any(c, c + size, known)) continue;
        if (guess->kind == FsKind::Fat12 && size < kMinFat12) continue;
        PartInfo part;
        part.start = c;
        part.len = size;
        part.fs = guess->kind;
        part.lost = true;
        part.encrypted = encryption_scheme(guess->kind);
        part.table_type = "encontrada por varredura";
        found.push_back(std::move(part));
        skip = c + size;
      }
      if (range_end - w <= kWindow) break;
      w += kWindow;
    }
    passed = saturating_add(passed, range.len);
  }
  if (control.progress) control.progress(total, total);
  return found;
}

}  // namespace zelto
