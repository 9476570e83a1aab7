#include "fs/hfs/records.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace zelto::hfs {
namespace {

constexpr size_t kDescriptor = 14;
constexpr uint16_t kFileRecord = 2;
constexpr uint16_t kFolderThread = 3;
constexpr uint16_t kFileThread = 4;
constexpr uint32_t kFirstUserId = 16;
constexpr size_t kFileRecordData = 248;
constexpr uint16_t kMaxNameLength = 255;

uint16_t be16_or0(ByteSpan b, size_t at) { return bin::fits(b.size(), at, 2) ? be16(b, at) : 0; }

// The UTF-16 bytes of a name that fit in the record; none when they do not.
std::string name_at(ByteSpan b, size_t at, size_t units) {
  if (!bin::fits(b.size(), at, 2 * units)) return {};
  return name_of(b.subspan(at, 2 * units));
}

}  // namespace

Fork fork_extents(ByteSpan bytes, size_t at) {
  Fork f;
  if (!bin::fits(bytes.size(), at, 80)) return f;
  f.logical_size = be64(bytes, at);
  f.total_blocks = be32(bytes, at + 12);
  for (size_t i = 0; i < 8; ++i) {
    const uint32_t start = be32(bytes, at + 16 + 8 * i);
    const uint32_t count = be32(bytes, at + 20 + 8 * i);
    if (count != 0) f.extents.push_back({start, count});
  }
  return f;
}

std::optional<Bytes> read_fork(const Geometry& g, const Fork& fork, uint64_t offset, uint64_t length) {
  if (length == 0) return Bytes{};
  // Nothing is allocated beyond what the source could give.
  if (!g.source || length > g.source->size()) return std::nullopt;
  Bytes out(length);
  uint64_t done = 0;
  uint64_t fork_at = 0;  // the fork byte where the current extent begins
  for (const ForkExtent& e : fork.extents) {
    const uint64_t len = uint64_t{e.count} * g.block_size;
    const uint64_t want = offset + done;
    if (want < fork_at + len) {
      const uint64_t inside = want - fork_at;
      const uint64_t n = std::min(len - inside, length - done);
      const uint64_t at = g.offset + uint64_t{e.start} * g.block_size + inside;
      try {
        if (read_full(*g.source, at, std::span(out).subspan(done, n)) != n) return std::nullopt;
      } catch (const CoreError&) {
        return std::nullopt;
      }
      done += n;
      if (done == length) return out;
    }
    fork_at += len;
  }
  return std::nullopt;
}

std::vector<RecordSpan> node_records(ByteSpan node) {
  std::vector<RecordSpan> out;
  const size_t size = node.size();
  const size_t n = size < 12 ? 0 : be16(node, 10);
  const auto offset = [&](size_t i) -> size_t {
    if (2 + 2 * i > size) return 0;
    return be16(node, size - 2 - 2 * i);
  };
  for (size_t k = 0; k < n; ++k) {
    const size_t a = offset(k), b = offset(k + 1);
    if (b <= size && a >= kDescriptor && a < b) out.push_back({a, b});
  }
  return out;
}

std::string name_of(ByteSpan bytes) {
  std::string s = utf16be_lossy(bytes, false);
  std::replace(s.begin(), s.end(), '/', '_');
  std::replace(s.begin(), s.end(), ':', '/');
  return s;
}

void catalog_record(ByteSpan r, uint32_t bound, bool deleted, std::vector<FileRecord>& files, Threads& threads) {
  const size_t len = r.size();
  if (len < 2) return;
  const size_t key_len = be16(r, 0);
  if (key_len < 6 || key_len + 2 > len) return;
  const uint16_t name_len = be16(r, 6);
  if (name_len > kMaxNameLength) return;
  if (key_len != 2u * name_len + 6 && key_len != 6) return;
  const uint32_t parent = be32(r, 2);
  const size_t data = (key_len + 2 + 1) & ~size_t{1};
  if (data + 2 > len) return;
  const uint16_t type = be16(r, data);
  if (type == kFileRecord) {
    if (len - data < kFileRecordData) return;
    const uint32_t id = be32(r, data + 8);
    if (id < kFirstUserId || id >= bound) return;
    FileRecord f;
    f.name = name_at(r, 8, name_len);
    f.parent = parent;
    f.file_id = id;
    f.created = be32(r, data + 12);
    f.modified = be32(r, data + 16);
    f.accessed = be32(r, data + 24);
    f.data = fork_extents(r, data + 88);
    f.deleted = deleted;
    files.push_back(std::move(f));
  } else if (type == kFolderThread || type == kFileThread) {
    if (len - data < 10) return;
    const uint16_t thread_name_len = be16(r, data + 8);
    if (thread_name_len > kMaxNameLength) return;
    if (threads.contains(parent)) return;
    threads.emplace(parent, std::make_pair(be32(r, data + 4), name_at(r, data + 10, thread_name_len)));
  }
}

void scan_slack(ByteSpan node, uint32_t bound, std::vector<FileRecord>& files, Threads& threads) {
  const size_t size = node.size();
  const size_t count = size < 12 ? 0 : be16(node, 10);
  const size_t table = 2 * count + 2 <= size ? size - (2 * count + 2) : 0;
  size_t free_at = table + 2 <= size ? be16(node, table) : 0;
  if (free_at < 15) free_at = 14;
  size_t pos = (free_at + 1) & ~size_t{1};
  while (pos + 40 < table) {
    const uint16_t name_len = be16(node, pos + 6);
    const size_t key_len = be16(node, pos);
    const uint32_t parent = be32(node, pos + 2);
    const size_t data = (pos + 2 + key_len + 1) & ~size_t{1};
    const uint16_t type = be16_or0(node, data);
    const bool plausible = name_len >= 1 && name_len <= kMaxNameLength && key_len == 2u * name_len + 6 &&
                           pos + key_len + 4 < table && parent != 0 && parent < bound && data + 2 <= table &&
                           type >= 1 && type <= 4;
    if (!plausible) {
      pos += 2;
      continue;
    }
    catalog_record(node.subspan(pos, std::min(table, data + kFileRecordData) - pos), bound, true, files, threads);
    pos = data + (type == kFileRecord ? kFileRecordData : 16);
  }
}

}  // namespace zelto::hfs
