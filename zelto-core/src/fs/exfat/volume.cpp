#include "fs/exfat/volume.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "limits.hpp"
#include "source/binary.hpp"

namespace zelto::exfat {
namespace {

// Runs of a chain searched one by one for a loop before a set takes over.
constexpr size_t kRunsSearched = 256;

}  // namespace

std::optional<Boot> parse_boot(ByteSpan sector) {
  Boot b;
  b.fat_offset = le32(sector, 80);
  b.heap_offset = le32(sector, 88);
  b.cluster_count = le32(sector, 92);
  b.root_cluster = le32(sector, 96);
  b.sector_shift = u8(sector, 108);
  b.cluster_shift = u8(sector, 109);
  if (b.sector_shift < 9 || b.sector_shift > 12) return std::nullopt;
  if (b.cluster_shift > 25 || (uint64_t{1} << (b.sector_shift + b.cluster_shift)) > limits::kMaxExfatClusterBytes)
    return std::nullopt;
  return b;
}

Volume::Volume(const ByteSource& source, uint64_t part_start, const Boot& boot)
    : source_(source),
      part_start_(part_start),
      fat_start_(saturating_add(part_start, uint64_t{boot.fat_offset} << boot.sector_shift)),
      heap_start_(saturating_add(part_start, uint64_t{boot.heap_offset} << boot.sector_shift)),
      cluster_size_(uint64_t{1} << (boot.sector_shift + boot.cluster_shift)),
      cluster_count_(boot.cluster_count),
      root_cluster_(boot.root_cluster) {}

uint64_t Volume::cluster_offset(uint64_t c) const {
  return saturating_add(heap_start_, saturating_mul(c >= 2 ? c - 2 : 0, cluster_size_));
}

bool Volume::load_window(uint64_t window) {
  if (window_ == window) return true;
  const uint64_t at = saturating_add(fat_start_, window * kWindow);
  const uint64_t size = source_.size();
  // Nothing past the end of the source is asked for (nor allocated).
  Bytes fresh(at < size ? std::min(kWindow, size - at) : 0);
  try {
    fresh.resize(read_full(source_, at, fresh));
  } catch (const CoreError&) {
    return false;  // the cache keeps the window it had
  }
  window_ = window;
  window_bytes_ = std::move(fresh);
  return true;
}

std::optional<uint32_t> Volume::entry(uint32_t c) {
  const uint64_t off = uint64_t{c} * 4;
  const uint64_t at = off % kWindow;
  if (load_window(off / kWindow) && window_bytes_.size() >= at + 4) return le32(window_bytes_, at);
  // A window that cannot be read whole (a bad sector in it, or the end of
  // the source): this entry alone.
  uint8_t b[4];
  try {
    if (read_full(source_, saturating_add(fat_start_, off), b) != 4) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  return le32(ByteSpan(b, 4), 0);
}

ClusterRuns Volume::chain(uint32_t start, uint64_t max) {
  ClusterRuns runs;
  max = std::min(max, uint64_t{cluster_count_} + 1);
  // A link back to a cluster the chain already holds is a loop: the chain
  // ends there instead of repeating its clusters (and a directory its
  // entries) up to the cap. Only a link to a cluster at or below the highest
  // one taken can close one; the runs are searched while they are few, a set
  // of clusters past that.
  std::unordered_set<uint32_t> taken;
  bool by_set = false;
  const auto holds = [&](uint32_t c) {
    if (by_set) return taken.contains(c);
    for (const ClusterRun& r : runs)
      if (c >= r.first && c - r.first < r.count) return true;
    return false;
  };
  uint64_t count = 0;
  uint32_t highest = 0;
  uint32_t c = start;
  while (count < max && valid(c)) {
    if (c <= highest && holds(c)) break;
    fat::append_cluster(runs, c);
    highest = std::max(highest, c);
    if (by_set) {
      taken.insert(c);
    } else if (runs.size() > kRunsSearched) {
      for (const ClusterRun& r : runs)
        for (uint32_t k = 0; k < r.count; ++k) taken.insert(r.first + k);
      by_set = true;
    }
    ++count;
    if (count == max) break;  // no need to read the link
    const std::optional<uint32_t> next = entry(c);
    if (!next) break;
    c = *next;
  }
  return runs;
}

ClusterRuns Volume::contiguous(uint32_t start, uint64_t count) const {
  if (!valid(start) || count == 0) return {};
  const uint64_t left = uint64_t{cluster_count_} + 2 - start;
  return {{start, static_cast<uint32_t>(std::min(count, left))}};
}

std::vector<Extent> Volume::extents(const ClusterRuns& runs) const {
  std::vector<Extent> out;
  out.reserve(runs.size());
  for (const ClusterRun& r : runs) {
    const uint64_t offset = cluster_offset(r.first);
    out.push_back({offset, std::min(saturating_mul(r.count, cluster_size_), UINT64_MAX - offset), false});
  }
  return out;
}

Bytes Volume::read_clusters(const ClusterRuns& runs, uint64_t limit) const {
  return fat::read_cluster_runs(source_, heap_start_, cluster_size_, runs, limit);
}

void Volume::set_bitmap(Bytes bitmap) {
  bitmap_ = std::move(bitmap);
  const uint64_t mapped = std::min<uint64_t>(cluster_count_, uint64_t{bitmap_.size()} * 8);
  words_ = (mapped + 63) / 64;
  const uint64_t blocks = (words_ + kBlockWords - 1) / kBlockWords;
  block_free_.assign(blocks, 0);
  suffix_free_.assign(blocks + 1, 0);
  next_block_.assign(blocks + 1, static_cast<uint32_t>(blocks));
  for (uint64_t w = 0; w < words_; ++w)
    block_free_[w / kBlockWords] += static_cast<uint32_t>(std::popcount(free_word(w)));
  for (uint64_t b = blocks; b-- > 0;) {
    suffix_free_[b] = suffix_free_[b + 1] + block_free_[b];
    next_block_[b] = block_free_[b] != 0 ? static_cast<uint32_t>(b) : next_block_[b + 1];
  }
}

uint64_t Volume::free_word(uint64_t w) const {
  const uint64_t byte = w * 8;
  uint64_t used = 0;
  if (byte + 8 <= bitmap_.size()) {
    std::memcpy(&used, bitmap_.data() + byte, 8);
  } else {
    for (uint64_t i = byte; i < bitmap_.size(); ++i) used |= uint64_t{bitmap_[i]} << (8 * (i - byte));
  }
  uint64_t free = ~used;
  const uint64_t first = w * 64;
  if (first >= cluster_count_) return 0;
  if (cluster_count_ - first < 64) free &= (uint64_t{1} << (cluster_count_ - first)) - 1;
  return free;
}

std::optional<uint64_t> Volume::next_free(uint64_t c) const {
  if (c < 2) c = 2;
  if (!valid(c)) return std::nullopt;
  if (!has_bitmap() || c >= unmapped_from()) return c;
  const uint64_t k = c - 2;
  uint64_t w = k / 64;
  const uint64_t here = free_word(w) & (~uint64_t{0} << (k % 64));
  if (here != 0) return 2 + w * 64 + static_cast<uint64_t>(std::countr_zero(here));
  // The rest of this block word by word, then the next block holding any.
  const uint64_t blocks = block_free_.size();
  uint64_t b = w / kBlockWords;
  for (++w; w < std::min(words_, (b + 1) * kBlockWords); ++w) {
    if (const uint64_t f = free_word(w); f != 0) return 2 + w * 64 + static_cast<uint64_t>(std::countr_zero(f));
  }
  b = next_block_[std::min(b + 1, blocks)];
  for (w = b * kBlockWords; b < blocks && w < std::min(words_, (b + 1) * kBlockWords); ++w) {
    if (const uint64_t f = free_word(w); f != 0) return 2 + w * 64 + static_cast<uint64_t>(std::countr_zero(f));
  }
  if (valid(unmapped_from())) return unmapped_from();
  return std::nullopt;
}

uint64_t Volume::free_run(uint64_t c, uint64_t max) const {
  uint64_t n = 0;
  while (n < max && valid(c)) {
    if (!has_bitmap() || c >= unmapped_from()) return n + std::min(max - n, uint64_t{cluster_count_} + 2 - c);
    const uint64_t k = c - 2;
    const uint64_t bit = k % 64;
    const uint64_t in_use = ~free_word(k / 64) >> bit;  // past the last cluster nothing is free
    const uint64_t left = 64 - bit;
    const uint64_t run = in_use == 0 ? left : static_cast<uint64_t>(std::countr_zero(in_use));
    const uint64_t take = std::min(run, max - n);
    n += take;
    c += take;
    if (take < left) break;  // a cluster in use, or enough
  }
  return n;
}

uint64_t Volume::free_from(uint64_t c) const {
  if (c < 2) c = 2;
  if (!valid(c)) return 0;
  const uint64_t end = uint64_t{cluster_count_} + 2;
  if (!has_bitmap() || c >= unmapped_from()) return end - c;
  const uint64_t unmapped = end > unmapped_from() ? end - unmapped_from() : 0;
  const uint64_t k = c - 2;
  const uint64_t w = k / 64;
  const uint64_t b = w / kBlockWords;
  uint64_t n = static_cast<uint64_t>(std::popcount(free_word(w) & (~uint64_t{0} << (k % 64))));
  for (uint64_t v = w + 1; v < std::min(words_, (b + 1) * kBlockWords); ++v)
    n += static_cast<uint64_t>(std::popcount(free_word(v)));
  return n + suffix_free_[b + 1] + unmapped;
}

bool Volume::in_use(uint64_t c) const {
  if (c < 2) return false;
  const uint64_t k = c - 2;
  return k / 8 < bitmap_.size() && (bitmap_[k / 8] >> (k % 8) & 1) != 0;
}

bool Volume::any_in_use(const ClusterRuns& runs) const {
  const uint64_t tracked = uint64_t{bitmap_.size()} * 8;
  for (const ClusterRun& r : runs) {
    uint64_t k = r.first - 2u;
    const uint64_t stop = std::min(k + r.count, tracked);
    // Bit by bit to a byte boundary, then whole bytes.
    for (; k < stop && k % 8 != 0; ++k)
      if (bitmap_[k / 8] >> (k % 8) & 1) return true;
    for (; k + 8 <= stop; k += 8)
      if (bitmap_[k / 8] != 0) return true;
    for (; k < stop; ++k)
      if (bitmap_[k / 8] >> (k % 8) & 1) return true;
  }
  return false;
}

std::vector<Extent> Volume::used_areas() const {
  std::vector<Extent> out;
  if (heap_start_ > part_start_) out.push_back({part_start_, heap_start_ - part_start_, false});
  const uint64_t clusters = std::min<uint64_t>(cluster_count_, uint64_t{bitmap_.size()} * 8);
  // Whether the 64 bits from k (a multiple of 64, all below `clusters`)
  // are all `value`: long stretches are passed a word at a time.
  const auto word_is = [&](uint64_t k, uint64_t value) {
    if (k % 64 != 0 || k + 64 > clusters) return false;
    uint64_t w;
    std::memcpy(&w, bitmap_.data() + k / 8, 8);
    return w == value;
  };
  const auto bit = [&](uint64_t k) { return (bitmap_[k / 8] >> (k % 8) & 1) != 0; };
  uint64_t k = 0;
  while (k < clusters) {
    if (word_is(k, 0)) {
      k += 64;
      continue;
    }
    if (!bit(k)) {
      ++k;
      continue;
    }
    const uint64_t first = k;
    while (k < clusters) {
      if (word_is(k, ~uint64_t{0})) k += 64;
      else if (bit(k)) ++k;
      else break;
    }
    const uint64_t offset = cluster_offset(first + 2);
    out.push_back({offset, std::min(saturating_mul(k - first, cluster_size_), UINT64_MAX - offset), false});
  }
  return out;
}

}  // namespace zelto::exfat
