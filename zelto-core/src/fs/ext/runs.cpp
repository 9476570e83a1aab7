#include "fs/ext/runs.hpp"

#include <algorithm>
#include <unordered_set>

#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kNodeHeader = 12;
constexpr uint64_t kEntryBytes = 12;
constexpr uint64_t kMaxInitLength = 32768;

std::optional<Bytes> fetch_block(const ExtVolume& v, const ExtBlockFetch& fetch, uint64_t block) {
  if (!fetch) return v.read_block(block);
  auto b = fetch(block);
  if (b && b->size() != v.block_size) return std::nullopt;
  return b;
}

struct TreeWalk {
  const ExtVolume& v;
  const ExtBlockFetch& fetch;
  std::vector<ExtRun>& runs;
  std::unordered_set<uint64_t> seen;  // index and leaf blocks read so far

  bool node(ByteSpan n, uint32_t allowance, bool is_child) {
    if (n.size() < kNodeHeader || le16(n, 0) != kExtExtentMagic) return false;
    const uint64_t entries = le16(n, 2);
    const uint64_t max = le16(n, 4);
    const uint32_t depth = le16(n, 6);
    if (max < entries || depth > allowance) return false;
    if (entries == 0) return !is_child;
    if ((n.size() - kNodeHeader) / kEntryBytes < entries) return false;
    for (uint64_t k = 0; k < entries; ++k) {
      const ByteSpan e = n.subspan(kNodeHeader + k * kEntryBytes, kEntryBytes);
      if (depth == 0) {
        const uint64_t logical = le32(e, 0);
        uint64_t length = le16(e, 4);
        const uint64_t physical = (uint64_t{le16(e, 6)} << 32) | le32(e, 8);
        bool unwritten = false;
        if (length > kMaxInitLength) {
          length -= kMaxInitLength;
          unwritten = true;
        }
        if (length == 0 || physical == 0 || physical > v.blocks_count || length > v.blocks_count - physical)
          return false;
        runs.push_back({logical, physical, length, unwritten});
      } else {
        const uint64_t child = (uint64_t{le16(e, 8)} << 32) | le32(e, 4);
        if (child >= v.blocks_count) return false;
        // A real tree never reaches one block twice; a damaged one that does
        // could multiply its reads level by level.
        if (!seen.insert(child).second || seen.size() > limits::kMaxExtTreeNodes) return false;
        const auto block = fetch_block(v, fetch, child);
        if (!block || !node(*block, depth - 1, true)) return false;
      }
    }
    return true;
  }
};

// The block map's walk: logical positions advance over missing pointers in
// one step, so a hole costs nothing however large it is.
struct MapWalk {
  const ExtVolume& v;
  const ExtBlockFetch& fetch;
  uint64_t p;
  uint64_t count;
  std::vector<ExtRun> runs;
  uint64_t next = 0;    // logical block of the next pointer
  uint64_t mapped = 0;  // data blocks placed so far
  // Indirect blocks read so far: a real map never names one twice, and a
  // damaged one that does would multiply its reads level by level.
  std::unordered_set<uint64_t> seen;

  bool done() const { return next >= count || mapped >= v.blocks_count; }

  static uint64_t span_of(uint64_t p, unsigned level) {
    uint64_t s = 1;
    for (unsigned i = 0; i < level; ++i) s *= p;  // p is at most 16384: p³ fits
    return s;
  }

  void data(uint64_t w) {
    if (w != 0 && w < v.blocks_count) {
      ++mapped;
      if (!runs.empty()) {
        ExtRun& r = runs.back();
        if (w == r.physical + r.length && next == r.logical + r.length) {
          ++r.length;
          ++next;
          return;
        }
      }
      runs.push_back({next, w, 1, false});
    }
    ++next;
  }

  // A pointer to a block of `level` levels of pointers (0: a data block).
  void pointer(uint64_t a, unsigned level) {
    if (done()) return;
    if (level == 0) return data(a);
    const uint64_t span = span_of(p, level);
    std::vector<uint64_t> ptrs;
    if (a != 0 && a < v.blocks_count && seen.insert(a).second) ext_indirect_step(v, a, p, ptrs, fetch);
    if (ptrs.empty() || std::all_of(ptrs.begin(), ptrs.end(), [](uint64_t x) { return x == 0; })) {
      next += span;  // one gap for everything this pointer would have mapped
      return;
    }
    for (uint64_t x : ptrs) {
      if (done()) return;
      pointer(x, level - 1);
    }
  }
};

}  // namespace

bool ext_extent_tree(const ExtVolume& volume, ByteSpan node, uint32_t allowance, std::vector<ExtRun>& runs,
                     bool is_child, const ExtBlockFetch& fetch) {
  TreeWalk w{volume, fetch, runs, {}};
  return w.node(node, allowance, is_child);
}

void ext_indirect_step(const ExtVolume& volume, uint64_t a, uint64_t p, std::vector<uint64_t>& out,
                       const ExtBlockFetch& fetch) {
  std::optional<Bytes> block;
  if (a != 0 && a < volume.blocks_count) block = fetch_block(volume, fetch, a);
  if (!block || block->size() < p * 4) {
    out.insert(out.end(), p, 0);
    return;
  }
  for (uint64_t i = 0; i < p; ++i) out.push_back(le32(*block, i * 4));
}

std::vector<ExtRun> ext_block_map(const ExtVolume& volume, std::span<const uint8_t, 60> area, uint64_t count,
                                  const ExtBlockFetch& fetch) {
  const uint64_t p = volume.block_size / 4;
  const uint64_t addressable = 12 + p + p * p + p * p * p;
  MapWalk w{volume, fetch, p, std::min(count, addressable), {}, 0, 0, {}};
  for (unsigned i = 0; i < 12; ++i) w.pointer(le32(area, i * 4), 0);
  for (unsigned level = 1; level <= 3; ++level) w.pointer(le32(area, (11 + level) * 4), level);
  return std::move(w.runs);
}

std::vector<Extent> ext_runs_to_extents(const ExtVolume& volume, std::vector<ExtRun> runs, uint64_t size) {
  std::stable_sort(runs.begin(), runs.end(), [](const ExtRun& a, const ExtRun& b) { return a.logical < b.logical; });
  std::vector<Extent> out;
  uint64_t remaining = size;
  uint64_t next = 0;
  const uint64_t bs = volume.block_size;
  for (const ExtRun& r : runs) {
    if (remaining == 0) break;
    if (r.logical > next) {
      const auto gap = checked_mul(r.logical - next, bs);
      const uint64_t len = gap ? std::min(remaining, *gap) : remaining;
      out.push_back({0, len, true});
      remaining -= len;
      if (remaining == 0) break;
    }
    const auto at = volume.block_offset(r.physical);
    const auto bytes = checked_mul(r.length, bs);
    if (!at) break;  // cannot be placed on a 64-bit source
    const uint64_t len = bytes ? std::min(remaining, *bytes) : remaining;
    out.push_back({*at, len, r.unwritten});
    remaining -= len;
    next = std::max(next, r.logical + r.length);
  }
  return out;
}

std::vector<Extent> ext_inode_runs(const ExtVolume& volume, const ExtInode& inode, uint64_t size,
                                   const ExtBlockFetch& fetch) {
  std::vector<ExtRun> runs;
  if (inode.flags & kExtFlagExtents) {
    if (!ext_extent_tree(volume, inode.block, kExtRootAllowance, runs, false, fetch)) return {};
  } else if (!(inode.flags & kExtFlagInline)) {
    runs = ext_block_map(volume, inode.block, size / volume.block_size + (size % volume.block_size != 0), fetch);
  } else {
    return {};
  }
  return ext_runs_to_extents(volume, std::move(runs), size);
}

}  // namespace zelto
