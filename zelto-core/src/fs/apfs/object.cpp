/*
 * Turns checksummed APFS blocks into tables of files and extents. A block is read and verified,
 * then parsed as a B-tree node; the object map's own tree is flattened first into a sorted index,
 * which the walk of a virtual tree needs to turn node ids into blocks. The walk hands leaf entries
 * to a visitor, which decodes them into the caller's tables. A block that fails drops only itself
 * and what is reached through it, so results can be partial. Records overwrite earlier ones with
 * the same key, so the order of walks over the same tables decides which values stay.
 */
#include "fs/apfs/object.hpp"

#include <algorithm>
#include <cstring>

#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMod = 0xFFFFFFFFull;
constexpr uint16_t kRootFlag = 1;
constexpr uint16_t kFixedFlag = 4;
constexpr uint64_t kIdMask = 0x0FFFFFFFFFFFFFFFull;

// A field that does not lie wholly inside the buffer reads as 0.
uint64_t q64(ByteSpan b, uint64_t off) { return bin::fits(b.size(), off, 8) ? bin::load<8, false>(b, off) : 0; }
uint32_t q32(ByteSpan b, uint64_t off) {
  return bin::fits(b.size(), off, 4) ? static_cast<uint32_t>(bin::load<4, false>(b, off)) : 0;
}
uint16_t q16(ByteSpan b, uint64_t off) {
  return bin::fits(b.size(), off, 2) ? static_cast<uint16_t>(bin::load<2, false>(b, off)) : 0;
}

// Text up to the first zero byte, as UTF-8 with replacement.
std::string zstring(ByteSpan b) {
  const auto* p = reinterpret_cast<const char*>(b.data());
  // Without a zero byte the search stops at the end, so the whole field becomes the text.
  const size_t n = static_cast<size_t>(std::find(b.begin(), b.end(), uint8_t{0}) - b.begin());
  return utf8_lossy(std::string_view(p, n));
}

// The caller must pass at least 92 bytes, since byte 68 is read without a bounds check. The entry
// may already exist from a directory record; its parent links are kept while the inode's own
// fields are replaced.
void collect_inode(ApfsFileTable& files, uint64_t id, ByteSpan v) {
  ApfsFileEntry& e = files[id];
  e.parent_id = q64(v, 0);
  e.private_id = q64(v, 8);
  e.created = q64(v, 16) / 1000000000u;
  e.modified = q64(v, 24) / 1000000000u;
  e.accessed = q64(v, 40) / 1000000000u;
  e.mode = q16(v, 80);
  e.size = q64(v, 84);
  e.compressed = (v[68] & 0x20) != 0;
  e.inode_seen = true;
  // Cleared so that a name from an earlier record of this inode does not survive one that carries
  // none.
  e.name.reset();
  if (v.size() <= 92 + 3) return;
  const uint64_t n = q16(v, 92);
  // Field data starts behind all the 4-byte field headers: with two fields the headers lie at 96
  // and 100 and the data begins at 104.
  uint64_t data = 92 + 4 + 4 * n;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t h = 96 + 4 * i;
    if (!bin::fits(v.size(), h, 4)) break;
    const uint8_t type = v[h];
    const uint64_t size = q16(v, h + 2);
    const bool inside = bin::fits(v.size(), data, size);
    const ByteSpan field = inside ? v.subspan(data, size) : ByteSpan{};
    if (type == 4) e.name = zstring(field);
    // Replaces the size taken from offset 84 above.
    if (type == 8 && field.size() >= 8) e.size = q64(field, 0);
    // Field data is padded to 8 bytes, so a 13-byte name moves the next field on by 16. The step
    // is taken for skipped types too, or later fields would be read from the wrong place.
    data += (size + 7) & ~uint64_t{7};
  }
}

}  // namespace

uint64_t apfs_checksum(ByteSpan block) {
  uint64_t sum1 = 0, sum2 = 0;
  const size_t words = block.size() < 8 ? 0 : (block.size() - 8) / 4;
  const uint8_t* p = block.data() + 8;
  // Sums are reduced every 4096 words: within that many the 64-bit
  // accumulators cannot overflow.
  for (size_t done = 0; done < words;) {
    const size_t n = std::min<size_t>(4096, words - done);
    for (size_t i = 0; i < n; ++i) {
      uint32_t w;
      std::memcpy(&w, p + 4 * (done + i), 4);
      sum1 += w;
      sum2 += sum1;
    }
    sum1 %= kMod;
    sum2 %= kMod;
    done += n;
  }
  // The two check words are chosen after the sums are complete. For an all-zero payload both come
  // out as 0xFFFFFFFF, so a block of nothing but zeros does not pass as an object.
  const uint64_t c1 = kMod - ((sum1 + sum2) % kMod);
  const uint64_t c2 = kMod - ((sum1 + c1) % kMod);
  return (c2 << 32) | c1;
}

bool apfs_checksum_ok(ByteSpan block) { return block.size() >= 8 && q64(block, 0) == apfs_checksum(block); }

std::optional<Bytes> apfs_read_object(const ApfsContainer& c, uint64_t block) {
  if (c.source == nullptr || block >= c.block_count || c.block_size == 0) return std::nullopt;
  // Keeps start + block * block_size from wrapping round to an unrelated place on the source.
  if (block > (UINT64_MAX - c.start) / c.block_size) return std::nullopt;
  Bytes b(c.block_size);
  try {
    if (read_full(*c.source, c.start + block * c.block_size, b) != b.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  if (!apfs_checksum_ok(b)) return std::nullopt;
  return b;
}

std::optional<ApfsNode> apfs_parse_node(ByteSpan b, uint32_t fixed_key, uint32_t fixed_value) {
  ApfsNode node;
  node.flags = q16(b, 32);
  node.level = q16(b, 34);
  node.oid = q64(b, 8);
  node.xid = q64(b, 16);
  const uint64_t count = q32(b, 36);
  const uint64_t toc = 56 + uint64_t{q16(b, 40)};
  const uint64_t keys = toc + q16(b, 42);
  // Values are addressed backwards from this end, and a root node keeps its last 40 bytes for
  // other data. In a 4096-byte root the end is 4056, so a value offset of 16 means byte 4040.
  const uint64_t value_end = (node.flags & kRootFlag) ? (b.size() >= 40 ? b.size() - 40 : 0) : b.size();
  const bool fixed = (node.flags & kFixedFlag) != 0;
  const uint64_t slot = fixed ? 4 : 8;
  // Only the slots that lie inside the block are entries: a larger count is
  // damage, and memory is never reserved for it.
  const uint64_t fit = toc <= b.size() ? (b.size() - toc) / slot : 0;
  const uint64_t n = std::min(count, fit);
  node.entries.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = toc + slot * i;
    uint64_t ko, kl, vo, vl;
    if (fixed) {
      ko = q16(b, at);
      vo = q16(b, at + 2);
      kl = fixed_key;
      // Above the leaves a value is just the 8-byte reference to a child, whatever size the caller
      // gave for leaf values.
      vl = node.level == 0 ? fixed_value : 8;
    } else {
      ko = q16(b, at);
      kl = q16(b, at + 2);
      vo = q16(b, at + 4);
      vl = q16(b, at + 6);
    }
    if (!bin::fits(b.size(), keys + ko, kl)) return std::nullopt;
    const ByteSpan key = b.subspan(keys + ko, kl);
    ByteSpan value;
    // An offset of 0xFFFF marks an entry without a value: it is kept, with an empty span.
    if (vo != 0xFFFF) {
      if (vo > value_end || !bin::fits(b.size(), value_end - vo, vl)) return std::nullopt;
      value = b.subspan(value_end - vo, vl);
    }
    node.entries.emplace_back(key, value);
  }
  return node;
}

OmapIndex apfs_build_omap(const ApfsContainer& c, uint64_t block) {
  OmapIndex index;
  const std::optional<Bytes> omap = apfs_read_object(c, block);
  if (!omap) return index;
  const uint64_t root = q64(*omap, 48);
  std::vector<std::pair<uint64_t, unsigned>> stack{{root, 0}};
  std::unordered_set<uint64_t> visited;
  while (!stack.empty()) {
    const auto [at, depth] = stack.back();
    stack.pop_back();
    if (depth > limits::kMaxApfsOmapDepth || !visited.insert(at).second) continue;
    const std::optional<Bytes> bytes = apfs_read_object(c, at);
    if (!bytes) continue;
    const std::optional<ApfsNode> node = apfs_parse_node(*bytes, 16, 16);
    if (!node) continue;
    if (node->level != 0) {
      // Pushed in reverse because the stack pops the last one first, so children are visited in
      // key order. Child references here are physical block numbers and need no lookup.
      for (auto it = node->entries.rbegin(); it != node->entries.rend(); ++it) {
        stack.emplace_back(q64(it->second, 0), depth + 1);
      }
      continue;
    }
    for (const auto& [key, value] : node->entries) {
      if (key.size() < 8) continue;
      index[q64(key, 0)].emplace_back(q64(key, 8), value.size() >= 16 ? q64(value, 8) : 0);
    }
  }
  for (auto& [id, versions] : index) {
    // Pairs compare by transaction id, then block, which is the order the binary search in
    // apfs_resolve relies on.
    if (versions.size() > 1) std::sort(versions.begin(), versions.end());
  }
  return index;
}

std::optional<uint64_t> apfs_resolve(const OmapIndex& index, uint64_t id, uint64_t limit) {
  const auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  const auto& v = it->second;
  // The last version at or below the limit: with equal transaction ids the
  // higher block comes later and wins.
  const auto after = std::upper_bound(v.begin(), v.end(), limit,
                                      [](uint64_t l, const std::pair<uint64_t, uint64_t>& p) { return l < p.first; });
  // With versions (5, 100) and (9, 200), a limit of 7 stops at the second and yields block 100; a
  // limit of 4 stops at the first, so nothing qualifies.
  if (after == v.begin()) return std::nullopt;
  return std::prev(after)->second;
}

void apfs_walk_tree(const ApfsContainer& c, uint64_t root_id, const OmapIndex& index, uint64_t limit,
                    const ApfsVisitor& visitor) {
  const std::optional<uint64_t> root = apfs_resolve(index, root_id, limit);
  if (!root) return;
  std::vector<std::pair<uint64_t, unsigned>> stack{{*root, 0}};
  std::unordered_set<uint64_t> visited;
  while (!stack.empty()) {
    const auto [at, depth] = stack.back();
    stack.pop_back();
    if (depth > limits::kMaxApfsTreeDepth || !visited.insert(at).second) continue;
    const std::optional<Bytes> bytes = apfs_read_object(c, at);
    if (!bytes) continue;
    const std::optional<ApfsNode> node = apfs_parse_node(*bytes, 16, 16);
    if (!node) continue;
    if (node->level == 0) {
      // The spans point into this iteration's block buffer, so a visitor must copy whatever it
      // wants to keep.
      for (const auto& [key, value] : node->entries) visitor(key, value, at);
      continue;
    }
    for (auto it = node->entries.rbegin(); it != node->entries.rend(); ++it) {
      // Children are virtual ids here, unlike in the object map's tree. One with no version at or
      // below the limit is left out, and its siblings are still walked.
      if (const auto child = apfs_resolve(index, q64(it->second, 0), limit)) stack.emplace_back(*child, depth + 1);
    }
  }
}

void apfs_collect_record(ApfsFileTable& files, ApfsExtentTable& extents, ByteSpan key, ByteSpan value) {
  if (key.size() < 8) return;
  const uint64_t head = q64(key, 0);
  const uint64_t id = head & kIdMask;
  // The top 4 bits hold the record type and the lower 60 the id: 0x3000000000000010 is type 3 for
  // id 16.
  switch (head >> 60) {
    case 3:
      if (value.size() >= 92) collect_inode(files, id, value);
      return;
    case 8:
      if (key.size() >= 16 && value.size() >= 24) {
        // Only the low 56 bits are the length; the top byte is masked off. A run at the same
        // logical offset replaces the earlier one.
        extents[id][q64(key, 8)] = ApfsRun{q64(value, 0) & 0x00FFFFFFFFFFFFFFull, q64(value, 8), q64(value, 16)};
      }
      return;
    case 9: {
      if (key.size() < 13 || value.size() < 18) return;
      const uint64_t len = q32(key, 8) & 0x3FF;
      if (12 + len > key.size()) return;
      // The key's id is the folder and the value's first 8 bytes the child, so the link is stored
      // on the child. This may create an entry before its inode is met, or without one; inode_seen
      // stays false until then.
      ApfsFileEntry& target = files[q64(value, 0)];
      target.parent_links[id] = zstring(key.subspan(12, len));
      return;
    }
    default:
      return;
  }
}

ApfsVisitor apfs_current_visitor(ApfsFileTable& files, ApfsExtentTable& extents,
                                 std::unordered_set<uint64_t>& leaves) {
  // Captures references, so the tables and the leaf set must outlive the returned visitor.
  return [&files, &extents, &leaves](ByteSpan key, ByteSpan value, uint64_t leaf) {
    leaves.insert(leaf);
    apfs_collect_record(files, extents, key, value);
  };
}

ApfsVisitor apfs_older_visitor(ApfsFileTable& files, ApfsExtentTable& extents) {
  return [&files, &extents](ByteSpan key, ByteSpan value, uint64_t) { apfs_collect_record(files, extents, key, value); };
}

}  // namespace zelto
