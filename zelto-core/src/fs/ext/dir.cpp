#include "fs/ext/dir.hpp"

#include "text/utf8.hpp"

namespace zelto {
namespace {

constexpr uint64_t kRecordHeader = 8;

uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

std::string name_at(ByteSpan b, uint64_t at, uint64_t len) {
  const ByteSpan raw = b.subspan(at, len);
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool plausible_name(ByteSpan name) {
  for (uint8_t c : name)
    if (c < 0x20 || c == 0x2F || c == 0x7F) return false;
  return true;
}

}  // namespace

void ext_dir_records(ByteSpan block, uint64_t highest_inode, bool slack_of_unused, const ExtDirRecordFn& fn) {
  const uint64_t size = block.size();
  uint64_t pos = 0;
  while (pos + kRecordHeader <= size) {
    const uint64_t inode = le32(block, pos);
    const uint64_t rec_len = le16(block, pos + 4);
    const uint64_t name_len = block[pos + 6];
    if (rec_len < kRecordHeader || rec_len % 4 != 0 || rec_len > size - pos || rec_len < kRecordHeader + name_len)
      return;
    const uint64_t end = pos + rec_len;
    // A deleted first entry keeps its name length; the empty records that
    // stand for a whole block (an htree's inner nodes) or carry its checksum
    // have none, and hold no entries.
    if (inode != 0 || (slack_of_unused && name_len != 0)) {
      if (inode != 0 && inode <= highest_inode && name_len != 0)
        fn(inode, block.subspan(pos + kRecordHeader, name_len), true);
      // What a deleted neighbour left behind: a record the live one swallowed
      // when the deleted one was merged into it.
      uint64_t i = pos + round4(kRecordHeader + name_len);
      while (i + kRecordHeader <= end) {
        const uint64_t t = le32(block, i);
        const uint64_t v = le16(block, i + 4);
        const uint64_t n = block[i + 6];
        const bool ok = t != 0 && t <= highest_inode && v <= end - i && v % 4 == 0 && n != 0 &&
                        v >= n + kRecordHeader && plausible_name(block.subspan(i + kRecordHeader, n));
        if (ok) {
          fn(t, block.subspan(i + kRecordHeader, n), false);
          i += round4(kRecordHeader + n);
        } else {
          i += 4;
        }
      }
    }
    pos = end;
  }
}

void ext_dir_entries(ByteSpan block, uint64_t highest_inode, std::vector<ExtDirEntry>& out, bool slack_of_unused) {
  ext_dir_records(block, highest_inode, slack_of_unused, [&out](uint64_t inode, ByteSpan name, bool live) {
    out.push_back({name_at(name, 0, name.size()), inode, live});
  });
}

}  // namespace zelto
