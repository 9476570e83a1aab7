#include "fs/fat/volume.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "limits.hpp"
#include "source/binary.hpp"
#include "types/found_files.hpp"

namespace zelto::fat {

std::optional<Boot> parse_boot(ByteSpan sector) {
  Boot b;
  b.bytes_per_sector = le16(sector, 11);
  b.sectors_per_cluster = u8(sector, 13);
  b.reserved_sectors = le16(sector, 14);
  b.fat_count = u8(sector, 16);
  b.root_entries = le16(sector, 17);
  const uint16_t total16 = le16(sector, 19);
  const uint16_t fat16 = le16(sector, 22);
  b.total_sectors = total16 != 0 ? total16 : le32(sector, 32);
  b.sectors_per_fat = fat16 != 0 ? fat16 : le32(sector, 36);
  b.root_cluster = le32(sector, 44);
  if (b.bytes_per_sector == 0 || b.sectors_per_cluster == 0 || b.sectors_per_fat == 0) return std::nullopt;
  return b;
}

void append_cluster(ClusterRuns& runs, uint32_t c) {
  if (!runs.empty()) {
    ClusterRun& last = runs.back();
    if (uint64_t{last.first} + last.count == c) {
      ++last.count;
      return;
    }
  }
  runs.push_back({c, 1});
}

uint64_t cluster_total(const ClusterRuns& runs) {
  uint64_t n = 0;
  for (const ClusterRun& r : runs) n += r.count;
  return n;
}

uint32_t chain_limit(Width w) {
  switch (w) {
    case Width::Fat16: return 0xFFF7;
    case Width::Fat32: return 0x0FFFFFF7;
    case Width::Fat12: break;
  }
  return 0xFF7;
}

// ---- FreeMap

FreeMap::FreeMap(std::vector<uint64_t> free_bits, uint64_t limit) : limit_(limit), bits_(std::move(free_bits)) {
  const size_t words = bits_.size();
  next_word_.assign(words + 1, static_cast<uint32_t>(words));
  suffix_free_.assign(words + 1, 0);
  for (size_t w = words; w-- > 0;) {
    next_word_[w] = bits_[w] != 0 ? static_cast<uint32_t>(w) : next_word_[w + 1];
    suffix_free_[w] = suffix_free_[w + 1] + static_cast<uint32_t>(std::popcount(bits_[w]));
  }
}

std::optional<uint64_t> FreeMap::next_free(uint64_t c) const {
  if (c >= limit_) return std::nullopt;
  size_t w = static_cast<size_t>(c / 64);
  const uint64_t here = bits_[w] & (~uint64_t{0} << (c % 64));
  if (here != 0) return w * 64 + static_cast<uint64_t>(std::countr_zero(here));
  w = next_word_[w + 1];
  if (w >= bits_.size()) return std::nullopt;
  return w * 64 + static_cast<uint64_t>(std::countr_zero(bits_[w]));
}

uint64_t FreeMap::free_from(uint64_t c) const {
  if (c >= limit_) return 0;
  const size_t w = static_cast<size_t>(c / 64);
  const uint64_t here = bits_[w] & (~uint64_t{0} << (c % 64));
  return static_cast<uint64_t>(std::popcount(here)) + suffix_free_[w + 1];
}

uint64_t FreeMap::free_run(uint64_t c, uint64_t max) const {
  uint64_t n = 0;
  while (n < max && c < limit_) {
    const uint64_t bit = c % 64;
    const uint64_t in_use = ~bits_[c / 64] >> bit;  // clusters past the limit are never free
    const uint64_t left = 64 - bit;
    const uint64_t run = in_use == 0 ? left : static_cast<uint64_t>(std::countr_zero(in_use));
    const uint64_t take = std::min(run, max - n);
    n += take;
    c += take;
    if (take < left) break;  // a cluster in use, or enough
  }
  return n;
}

// ---- FatVolume

FatVolume::FatVolume(const ByteSource& source, uint64_t part_start, const Boot& boot, Width width, uint64_t window)
    : source_(source), width_(width), window_size_(std::max<uint64_t>(window, 4)) {
  bytes_per_sector_ = boot.bytes_per_sector;
  cluster_size_ = bytes_per_sector_ * boot.sectors_per_cluster;
  const uint64_t fat_sectors = uint64_t{boot.fat_count} * boot.sectors_per_fat;
  root_len_ = uint64_t{boot.root_entries} * 32;
  const uint64_t root_sectors = (root_len_ + bytes_per_sector_ - 1) / bytes_per_sector_;
  const uint64_t first_data_sector = boot.reserved_sectors + fat_sectors + root_sectors;
  fat_start_ = saturating_add(part_start, uint64_t{boot.reserved_sectors} * bytes_per_sector_);
  fat_len_ = uint64_t{boot.sectors_per_fat} * bytes_per_sector_;
  root_start_ = saturating_add(part_start, (boot.reserved_sectors + fat_sectors) * bytes_per_sector_);
  data_start_ = saturating_add(part_start, first_data_sector * bytes_per_sector_);
  system_len_ = first_data_sector * bytes_per_sector_;
  end_ = saturating_add(part_start, uint64_t{boot.total_sectors} * bytes_per_sector_);
  root_cluster_ = boot.root_cluster;
  cluster_count_ =
      boot.total_sectors >= first_data_sector ? (boot.total_sectors - first_data_sector) / boot.sectors_per_cluster : 0;

  // A table entry past the end of the source cannot be read, so clusters
  // beyond that point are in use for every purpose of the reader.
  const uint64_t size = source_.size();
  const uint64_t avail = size > fat_start_ ? size - fat_start_ : 0;
  uint64_t readable = 0;
  switch (width_) {
    case Width::Fat12: readable = avail / 3 * 2 + 2; break;
    case Width::Fat16: readable = avail / 2 + 1; break;
    case Width::Fat32: readable = avail / 4 + 1; break;
  }
  tracked_limit_ = std::min({cluster_count_ + 2, readable, limits::kMaxFatClusters});
}

uint64_t FatVolume::missing_len() const {
  const uint64_t size = source_.size();
  return end_ > size ? end_ - size : 0;
}

uint64_t FatVolume::cluster_offset(uint64_t c) const {
  return saturating_add(data_start_, (c >= 2 ? c - 2 : 0) * cluster_size_);
}

bool FatVolume::load_window(uint64_t window) {
  if (window_ == window) return true;
  // The window that holds the end of the table stops there: the root
  // directory and the first clusters behind a small table must not make the
  // whole table unreadable when one of their sectors is bad. Entries past
  // the end (on a damaged volume) are still read, one by one.
  const uint64_t start = saturating_mul(window, window_size_);
  uint64_t len = fat_len_ > start && fat_len_ - start < window_size_ ? fat_len_ - start : window_size_;
  // Nothing past the end of the source is asked for (nor allocated).
  const uint64_t at = saturating_add(fat_start_, start);
  const uint64_t size = source_.size();
  len = at < size ? std::min(len, size - at) : 0;
  Bytes fresh(len);
  try {
    fresh.resize(read_full(source_, at, fresh));
  } catch (const CoreError&) {
    return false;  // the cache keeps the window it had
  }
  window_ = window;
  window_bytes_ = std::move(fresh);
  return true;
}

bool FatVolume::fat_read(uint64_t offset, uint64_t n, uint8_t* out) {
  const uint64_t at = offset % window_size_;
  if (!load_window(offset / window_size_)) return false;
  if (window_bytes_.size() < at + n) {
    // The window ends early (the source does): read just these bytes.
    uint8_t buf[8];
    try {
      if (read_full(source_, saturating_add(fat_start_, offset), std::span(buf, n)) != n) return false;
    } catch (const CoreError&) {
      return false;
    }
    std::memcpy(out, buf, n);
    return true;
  }
  std::memcpy(out, window_bytes_.data() + at, n);
  return true;
}

uint64_t FatVolume::entry_offset(uint32_t c) const {
  switch (width_) {
    case Width::Fat16: return uint64_t{c} * 2;
    case Width::Fat32: return uint64_t{c} * 4;
    case Width::Fat12: break;
  }
  return uint64_t{c} + c / 2;
}

std::optional<uint32_t> FatVolume::entry(uint32_t c) {
  uint8_t b[4];
  const uint64_t off = entry_offset(c);
  if (width_ == Width::Fat32) {
    if (!fat_read(off, 4, b)) return std::nullopt;
    return static_cast<uint32_t>(le32(ByteSpan(b, 4), 0) & 0x0FFFFFFF);
  }
  if (!fat_read(off, 2, b)) return std::nullopt;
  const uint16_t word = le16(ByteSpan(b, 2), 0);
  if (width_ == Width::Fat16) return word;
  return (c & 1) != 0 ? uint32_t{word} >> 4 : uint32_t{word} & 0xFFF;
}

ClusterRuns FatVolume::chain(uint32_t start, ClusterSet& seen, ClusterSet* also) {
  ClusterRuns runs;
  const uint32_t limit = chain_limit(width_);
  uint64_t taken = 0;
  uint32_t c = start;
  while (c >= 2) {
    if (c >= cluster_count_ + 2 || taken > cluster_count_ || seen.test(c)) break;
    append_cluster(runs, c);
    seen.set(c);
    if (also) also->set(c);
    ++taken;
    const std::optional<uint32_t> e = entry(c);
    if (!e || *e - 1u >= limit) break;  // unreadable, free (0), or an end mark
    c = *e;
  }
  return runs;
}

std::vector<Extent> FatVolume::extents(const ClusterRuns& runs) const {
  std::vector<Extent> out;
  out.reserve(runs.size());
  for (const ClusterRun& r : runs) {
    const uint64_t offset = cluster_offset(r.first);
    const uint64_t len = std::min(uint64_t{r.count} * cluster_size_, UINT64_MAX - offset);
    out.push_back({offset, len, false});
  }
  return normalize_extents(std::move(out));
}

Bytes read_cluster_runs(const ByteSource& source, uint64_t data_start, uint64_t cluster_size, const ClusterRuns& runs,
                        uint64_t limit) {
  Bytes out;
  const uint64_t end = source.size();
  for (const ClusterRun& r : runs) {
    uint64_t done = 0;  // clusters of this run handled
    while (done < r.count && out.size() < limit) {
      const uint64_t c = uint64_t{r.first} + done;
      const uint64_t k = c >= 2 ? c - 2 : 0;
      const uint64_t offset =
          cluster_size != 0 && k > (UINT64_MAX - data_start) / cluster_size ? UINT64_MAX : data_start + k * cluster_size;
      // This and every later cluster of the run lie past the source (also
      // after a read that came up short at its end).
      if (offset >= end) break;
      // As many clusters as could still be wanted, read at once.
      const uint64_t want = (limit - out.size() + cluster_size - 1) / cluster_size;
      const uint64_t n = std::min(r.count - done, want);
      const uint64_t len = std::min(n * cluster_size, end - offset);  // nothing past the source
      const size_t before = out.size();
      out.resize(before + len);
      size_t got = 0;
      try {
        got = read_full(source, offset, std::span(out).subspan(before));
      } catch (const CoreError&) {
        // Somewhere in the run a read fails: take the clusters one by one and
        // leave out only those that cannot be read.
        size_t at = before;
        for (uint64_t i = 0; i < n; ++i) {
          const uint64_t c_off = offset + i * cluster_size;
          if (c_off >= end) break;
          const uint64_t c_len = std::min(cluster_size, end - c_off);
          try {
            at += read_full(source, c_off, std::span(out).subspan(at, c_len));
          } catch (const CoreError&) {
          }
        }
        got = at - before;
      }
      out.resize(before + got);
      done += n;
    }
    if (out.size() >= limit) break;
  }
  return out;
}

Bytes FatVolume::read_clusters(const ClusterRuns& runs, uint64_t limit) const {
  return read_cluster_runs(source_, data_start_, cluster_size_, runs, limit);
}

const FreeMap& FatVolume::free_map() {
  if (free_map_) return *free_map_;
  const uint64_t limit = tracked_limit_;
  std::vector<uint64_t> bits((limit + 63) / 64, 0);
  // Window by window: a window that cannot be read leaves all its clusters in
  // use without being asked for again, entry after entry.
  uint64_t c = 2;
  while (c < limit) {
    const uint64_t window = entry_offset(static_cast<uint32_t>(c)) / window_size_;
    const bool readable = load_window(window);
    for (; c < limit && entry_offset(static_cast<uint32_t>(c)) / window_size_ == window; ++c) {
      if (!readable) continue;
      const std::optional<uint32_t> e = entry(static_cast<uint32_t>(c));
      if (e && *e == 0) bits[c / 64] |= uint64_t{1} << (c % 64);
    }
  }
  free_map_.emplace(std::move(bits), limit);
  return *free_map_;
}

}  // namespace zelto::fat
