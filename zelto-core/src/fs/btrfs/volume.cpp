/*
 * Opens a Btrfs volume and translates its logical addresses into positions in the source. The
 * superblock check comes first and keeps the superblock bytes, from which the chunk map is then
 * built; address mapping works on the finished map. Building the map depends on mapping itself:
 * the few chunks embedded in the superblock make the chunk tree readable, and walking that tree
 * supplies the others. The chunk list must stay sorted by logical start, since the lookup is a
 * binary search.
 */
#include "fs/btrfs/volume.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "fs/btrfs/crc32c.hpp"
#include "fs/btrfs/tree.hpp"

namespace zelto {
namespace {

constexpr size_t kSysArrayAt = 811;
constexpr size_t kSysArrayMax = 2048;
constexpr size_t kKeyBytes = 17;

}  // namespace

std::optional<BtrfsVolume> btrfs_check_superblock(SourcePtr source, uint64_t part_start) {
  if (!source || part_start > UINT64_MAX - kBtrfsSuperOffset) return std::nullopt;
  BtrfsVolume v;
  try {
    v.superblock = read_range(*source, part_start + kBtrfsSuperOffset, kBtrfsSuperBytes);
  } catch (const CoreError&) {
    return std::nullopt;
  }
  const ByteSpan sb = v.superblock;
  if (sb.size() != kBtrfsSuperBytes || std::memcmp(sb.data() + 64, "_BHRfS_M", 8) != 0) return std::nullopt;
  // Type 0 is CRC-32C, the one sum computed here; it starts at byte 32, after the field that
  // stores it.
  if (le16(sb, 196) == 0 && crc32c(sb.subspan(32)) != le32(sb, 0)) return std::nullopt;
  v.node_size = le32(sb, 148);
  v.sector_size = le32(sb, 144);
  // Zero has no bit set and fails too. The accepted sizes are the powers of two from 4096 to
  // 65536, which also bounds each block read.
  if (!std::has_single_bit(v.node_size) || v.node_size < 4096 || v.node_size > 65536) return std::nullopt;
  if (!std::has_single_bit(v.sector_size)) return std::nullopt;
  std::copy_n(sb.begin() + 32, 16, v.fsid.begin());
  v.root_tree = le64(sb, 80);
  v.chunk_tree = le64(sb, 88);
  v.source = std::move(source);
  v.part_start = part_start;
  return v;
}

std::optional<BtrfsChunk> btrfs_parse_chunk(ByteSpan item, uint64_t logical_start) {
  if (item.size() < kBtrfsChunkHead) return std::nullopt;
  const uint16_t n = le16(item, 44);
  // The item may be longer than the chunk, as when the rest of the superblock array is passed in.
  // The stripe count is at least 1, so a parsed chunk has a first stripe.
  if (n == 0 || n > kBtrfsMaxStripes || !bin::fits(item.size(), kBtrfsChunkHead, uint64_t{n} * kBtrfsStripeBytes))
    return std::nullopt;
  BtrfsChunk c;
  c.start = logical_start;
  c.len = le64(item, 0);
  c.type = le64(item, 24);
  c.stripes.reserve(n);
  // Keeps the stripe's offset on its device, which follows the 8-byte device id.
  for (size_t i = 0; i < n; ++i) c.stripes.push_back(le64(item, kBtrfsChunkHead + i * kBtrfsStripeBytes + 8));
  return c;
}

std::optional<BtrfsVolume> btrfs_build_chunk_map(BtrfsVolume v) {
  v.chunks.clear();
  const uint32_t array_size = le32(v.superblock, 160);
  if (array_size >= 65) {
    const ByteSpan array = ByteSpan(v.superblock).subspan(kSysArrayAt, std::min<size_t>(array_size, kSysArrayMax));
    size_t at = 0;
    // Entries vary in length with their stripe count, so the array is stepped through one by one.
    // Too few bytes left or another key type ends the loop and keeps the chunks read so far.
    while (bin::fits(array.size(), at, kKeyBytes + kBtrfsChunkHead)) {
      if (array[at + 8] != kBtrfsChunkItemKey) break;
      const uint64_t logical = le64(array, at + 9);
      auto chunk = btrfs_parse_chunk(array.subspan(at + kKeyBytes), logical);
      if (!chunk) return std::nullopt;  // a damaged array leaves nothing to trust
      // Must come before the move below, which takes the stripes away.
      at += kKeyBytes + kBtrfsChunkHead + chunk->stripes.size() * kBtrfsStripeBytes;
      v.chunks.push_back(std::move(*chunk));
    }
  }
  // The tree walk below already looks addresses up in this list, so it has to be sorted now.
  std::sort(v.chunks.begin(), v.chunks.end(), [](const BtrfsChunk& a, const BtrfsChunk& b) { return a.start < b.start; });
  // The array's chunks map the chunk tree; the tree then adds the rest.
  std::vector<BtrfsChunk> more;
  // Gathers into a separate list because the walk searches v.chunks between callbacks; adding
  // there would break its order.
  btrfs_walk_tree_from(v, v.chunk_tree, [&more](const BtrfsItem& item) {
    if (auto c = btrfs_chunk_item(item)) more.push_back(std::move(*c));
  });
  std::unordered_set<uint64_t> starts;
  for (const BtrfsChunk& c : v.chunks) starts.insert(c.start);
  for (BtrfsChunk& c : more)
    if (starts.insert(c.start).second) v.chunks.push_back(std::move(c));
  std::stable_sort(v.chunks.begin(), v.chunks.end(),
                   [](const BtrfsChunk& a, const BtrfsChunk& b) { return a.start < b.start; });
  return v;
}

std::optional<uint64_t> btrfs_map_logical(const BtrfsVolume& v, uint64_t logical) {
  // The first chunk whose end lies beyond the address.
  const auto it = std::partition_point(v.chunks.begin(), v.chunks.end(), [logical](const BtrfsChunk& c) {
    // A chunk whose end would overflow counts as ending beyond the address.
    return c.start > UINT64_MAX - c.len ? false : c.start + c.len <= logical;
  });
  // The chunk found may start after the address, which then lies in a gap and has no mapping.
  if (it == v.chunks.end() || logical < it->start || it->stripes.empty()) return std::nullopt;
  const uint64_t inside = logical - it->start;
  const uint64_t stripe = it->stripes.front();
  // Tested in two steps so that neither the subtractions nor the sum below can wrap. With the
  // partition at 1000, a chunk at 5000 and its first stripe at 9000, address 5300 is 300 inside
  // and maps to 10300.
  if (stripe > UINT64_MAX - v.part_start || inside > UINT64_MAX - v.part_start - stripe) return std::nullopt;
  return v.part_start + stripe + inside;
}

}  // namespace zelto
