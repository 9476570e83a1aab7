#include "fs/ext/inline_data.hpp"

#include <algorithm>

namespace zelto {
namespace {

// The fixed part of an inode record; the extra fields' length follows it.
constexpr uint64_t kInodeBase = 128;
constexpr uint32_t kXattrAreaMagic = 0xEA020000;
constexpr uint64_t kXattrEntryHead = 16;
constexpr uint64_t kBlockArea = 60;
constexpr uint64_t kBlockAreaAt = 40;
// An inline folder's block area starts with its parent's inode number.
constexpr uint64_t kInlineDirParent = 4;
constexpr std::string_view kInlineDataName = "data";

uint64_t round_up4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

}  // namespace

std::optional<ByteSpan> ext_inode_xattr(ByteSpan r, uint8_t index, std::string_view name) {
  const uint64_t size = r.size();
  if (!bin::fits(size, kInodeBase, 2)) return std::nullopt;
  const uint64_t extra = le16(r, kInodeBase);
  const uint64_t area = kInodeBase + extra;
  if (extra % 4 != 0 || !bin::fits(size, area, 4) || le32(r, area) != kXattrAreaMagic) return std::nullopt;
  // Value offsets count from the first entry; every entry and value must lie
  // inside the record. Each entry takes at least 16 bytes, so the loop ends
  // within the record's length.
  const uint64_t first = area + 4;
  uint64_t at = first;
  while (bin::fits(size, at, 4) && le32(r, at) != 0) {
    if (!bin::fits(size, at, kXattrEntryHead)) return std::nullopt;
    const uint64_t name_len = r[at];
    if (!bin::fits(size, at + kXattrEntryHead, name_len)) return std::nullopt;
    const ByteSpan entry_name = r.subspan(at + kXattrEntryHead, name_len);
    if (r[at + 1] == index &&
        std::string_view(reinterpret_cast<const char*>(entry_name.data()), entry_name.size()) == name) {
      const uint64_t value_at = first + le16(r, at + 2);
      const uint64_t value_inode = le32(r, at + 4);
      const uint64_t value_len = le32(r, at + 8);
      if (value_inode != 0 || !bin::fits(size, value_at, value_len)) return std::nullopt;
      return r.subspan(value_at, value_len);
    }
    at += round_up4(kXattrEntryHead + name_len);
  }
  return std::nullopt;
}

std::optional<Bytes> ext_inline_data(ByteSpan r, const ExtInode& in) {
  if (!bin::fits(r.size(), kBlockAreaAt, kBlockArea)) return std::nullopt;
  const uint64_t head = std::min(in.size, kBlockArea);
  Bytes out(in.block.begin(), in.block.begin() + static_cast<ptrdiff_t>(head));
  if (in.size > kBlockArea) {
    const auto rest = ext_inode_xattr(r, kExtXattrSystem, kInlineDataName);
    if (!rest || rest->size() < in.size - kBlockArea) return std::nullopt;
    out.insert(out.end(), rest->begin(), rest->begin() + static_cast<ptrdiff_t>(in.size - kBlockArea));
  }
  return out;
}

void ext_inline_dir_entries(ByteSpan r, const ExtInode& in, uint64_t highest_inode, std::vector<ExtDirEntry>& out) {
  ext_dir_entries(ByteSpan(in.block).subspan(kInlineDirParent), highest_inode, out);
  if (const auto rest = ext_inode_xattr(r, kExtXattrSystem, kInlineDataName)) ext_dir_entries(*rest, highest_inode, out);
}

}  // namespace zelto
