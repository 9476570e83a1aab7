#include "fs/xfs/dir.hpp"

#include <string_view>
#include <vector>

#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint32_t kBlockV4 = 0x58443242;  // "XD2B": single-block directory
constexpr uint32_t kDataV4 = 0x58443244;   // "XD2D"
constexpr uint32_t kBlockV5 = 0x58444233;  // "XDB3"
constexpr uint32_t kDataV5 = 0x58444433;   // "XDD3"
constexpr uint16_t kFreeTag = 0xFFFF;
// Where a directory's first entry after "." and ".." lies (format 4; 5 adds
// a larger block header).
constexpr uint16_t kFirstDataOffset = 0x30;
// Inode numbers above this are taken for the bytes of something else when
// searching an unused region for further deleted entries.
constexpr uint64_t kMaxPlausibleInode = uint64_t{1} << 56;

uint64_t entry_size(uint64_t name_len, bool ftype) { return (name_len + 18 + (ftype ? 1 : 0)) & ~uint64_t{7}; }

std::string name_of(ByteSpan b) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

uint64_t xfs_deleted_entry(ByteSpan region, uint64_t pos, uint32_t inode_low, XfsDirParse& p) {
  const auto len = try_u8(region, pos + 8);
  if (!len || *len == 0) return 0;
  const auto name = try_sub(region, pos + 9, *len);
  if (!name) return 0;
  for (uint8_t c : *name) {
    if (c < 32 || c == '/' || c == 127) return 0;
  }
  if (!p.deleted.contains(inode_low)) p.deleted.emplace(inode_low, XfsDeletedName{p.dir, name_of(*name)});
  return entry_size(*len, p.ftype);
}

void xfs_dir_block(ByteSpan block, XfsDirParse& p) {
  const auto magic = try_be32(block, 0);
  if (!magic) return;
  uint64_t pos = 0;
  uint64_t end = block.size();
  switch (*magic) {
    case kBlockV4:
    case kDataV4:
      pos = 16;
      break;
    case kBlockV5:
    case kDataV5:
      pos = 64;
      break;
    default:
      return;
  }
  if (*magic == kBlockV4 || *magic == kBlockV5) {
    // The leaf hash table and the tail (its entry count) close the block.
    const auto count = block.size() >= 8 ? try_be32(block, block.size() - 8) : std::nullopt;
    if (!count) return;
    const uint64_t table = 8 + 8 * uint64_t{*count};
    end = table <= block.size() ? block.size() - table : 0;
  }
  while (pos + 8 <= end) {
    if (be16(block, pos) == kFreeTag) {
      const uint16_t len = be16(block, pos + 2);
      if (len < 8 || pos + len > end) return;
      if (len >= 16) {
        // A region merges entries freed one after another. The first keeps
        // the low half of its inode number behind the free tag; the others
        // lie further in at 8-byte steps, each either whole (freed after the
        // entry in front of it, which swallowed it) or behind a free tag of
        // its own (freed before the entry in front of it, which later joined
        // it): both are tried at every step.
        const ByteSpan region = block.subspan(pos, len);
        const uint64_t first = xfs_deleted_entry(region, 0, be32(region, 4), p);
        for (uint64_t q = first != 0 ? first : 8; q + 16 <= region.size();) {
          uint64_t size = 0;
          if (be16(region, q) == kFreeTag) {
            size = xfs_deleted_entry(region, q, be32(region, q + 4), p);
          } else if (const uint64_t ino = be64(region, q); ino >= 1 && ino <= kMaxPlausibleInode) {
            size = xfs_deleted_entry(region, q, static_cast<uint32_t>(ino), p);
          }
          q += size != 0 ? size : 8;
        }
      }
      pos += len;
      continue;
    }
    const uint64_t ino = be64(block, pos);
    if (pos + 8 >= block.size()) return;
    const uint8_t len = u8(block, pos + 8);
    if (len == 0) return;
    const uint64_t size = entry_size(len, p.ftype);
    if (pos + size > end || pos + 9 + len > block.size()) return;
    std::string name = name_of(block.subspan(pos + 9, len));
    if (name != "." && name != "..") {
      if (p.gone) xfs_deleted_entry(block.subspan(pos, size), 0, static_cast<uint32_t>(ino), p);
      p.children.push_back({ino, std::move(name)});
    }
    pos += size;
  }
}

bool xfs_freed_shortform(ByteSpan inode, uint64_t lit, XfsDirParse& p) {
  const auto count = try_u8(inode, lit);
  const auto wide = try_u8(inode, lit + 1);
  if (!count || !wide || *count == 0 || (*wide != 0 && *wide != *count)) return false;
  const uint64_t ino_size = *wide != 0 ? 8 : 4;
  const std::optional<uint64_t> parent = ino_size == 8 ? try_be64(inode, lit + 2) : std::optional<uint64_t>(try_be32(inode, lit + 2));
  if (!parent || *parent == 0) return false;
  struct Entry {
    uint64_t ino;
    ByteSpan name;
  };
  std::vector<Entry> entries;
  uint64_t pos = lit + 2 + ino_size;
  uint64_t last_offset = 0;
  for (unsigned k = 0; k < *count; ++k) {
    const auto len = try_u8(inode, pos);
    const auto offset = try_be16(inode, pos + 1);
    // Entries sit at increasing offsets past "." and "..".
    if (!len || *len == 0 || !offset || *offset < kFirstDataOffset || *offset <= last_offset) return false;
    last_offset = *offset;
    const auto name = try_sub(inode, pos + 3, *len);
    if (!name) return false;
    for (uint8_t c : *name) {
      if (c < 32 || c == '/' || c == 127) return false;
    }
    const uint64_t ino_at = pos + 3 + *len + (p.ftype ? 1 : 0);
    const std::optional<uint64_t> ino = ino_size == 8 ? try_be64(inode, ino_at) : std::optional<uint64_t>(try_be32(inode, ino_at));
    if (!ino || *ino == 0 || *ino > kMaxPlausibleInode) return false;
    entries.push_back({*ino, *name});
    pos = ino_at + ino_size;
  }
  for (const Entry& e : entries) {
    if (!p.deleted.contains(static_cast<uint32_t>(e.ino)))
      p.deleted.emplace(static_cast<uint32_t>(e.ino), XfsDeletedName{p.dir, name_of(e.name)});
    p.children.push_back({e.ino, name_of(e.name)});
  }
  return true;
}

void xfs_shortform_dir(ByteSpan inode, uint64_t lit, XfsDirParse& p) {
  const auto count8 = try_u8(inode, lit);
  const auto wide = try_u8(inode, lit + 1);
  if (!count8 || !wide) return;
  const unsigned count = std::max(*count8, *wide);
  const uint64_t ino_size = *wide != 0 ? 8 : 4;
  uint64_t pos = lit + 2 + ino_size;
  for (unsigned k = 0; k < count && pos + 3 <= inode.size(); ++k) {
    const uint8_t len = u8(inode, pos);
    const auto name = try_sub(inode, pos + 3, len);
    const uint64_t ino_at = pos + 3 + len + (p.ftype ? 1 : 0);
    uint64_t ino = 0;
    if (ino_size == 8) ino = try_be64(inode, ino_at).value_or(0);
    else ino = try_be32(inode, ino_at).value_or(0);
    p.children.push_back({ino, name ? name_of(*name) : std::string()});
    pos = ino_at + ino_size;
  }
}

}  // namespace zelto
