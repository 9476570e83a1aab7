#include "fs/hfs/records.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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
// The most of anything set aside before a catalog is read.
constexpr uint64_t kMaxReserved = 1u << 22;


// The first byte of [from, end) that is not zero; end when there is none.
size_t first_nonzero(ByteSpan b, size_t from, size_t end) {
  for (; from + 8 <= end; from += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + from, 8);
    if (w != 0)
      return from + static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(w) / 8
                                                                                  : std::countl_zero(w) / 8);
  }
  while (from < end && b[from] == 0) ++from;
  return from;
}

uint16_t be16_or0(ByteSpan b, size_t at) { return bin::fits(b.size(), at, 2) ? be16(b, at) : 0; }

// The UTF-16 bytes of a name that fit in the record; none when they do not.
ByteSpan name_at(ByteSpan b, size_t at, size_t units) {
  if (!bin::fits(b.size(), at, 2 * units)) return {};
  return b.subspan(at, 2 * units);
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

bool read_fork(const Geometry& g, const Fork& fork, uint64_t offset, std::span<uint8_t> out) {
  const uint64_t length = out.size();
  if (length == 0) return true;
  if (!g.source || length > g.source->size()) return false;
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
        if (read_full(*g.source, at, out.subspan(done, n)) != n) return false;
      } catch (const CoreError&) {
        return false;
      }
      done += n;
      if (done == length) return true;
    }
    fork_at += len;
  }
  return false;
}

std::optional<Bytes> read_fork(const Geometry& g, const Fork& fork, uint64_t offset, uint64_t length) {
  if (length == 0) return Bytes{};
  // Nothing is allocated beyond what the source could give.
  if (!g.source || length > g.source->size()) return std::nullopt;
  Bytes out(length);
  if (!read_fork(g, fork, offset, out)) return std::nullopt;
  return out;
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

void name_of(ByteSpan bytes, std::string& out) {
  out.clear();
  const size_t units = bytes.size() / 2;
  bool ascii = true;
  for (size_t i = 0; i < units && ascii; ++i) ascii = bytes[2 * i] == 0 && bytes[2 * i + 1] < 0x80;
  if (ascii) {
    // Most names: one byte per unit, nothing to decode.
    out.resize(units);
    for (size_t i = 0; i < units; ++i) {
      const char c = static_cast<char>(bytes[2 * i + 1]);
      out[i] = c == '/' ? '_' : c == ':' ? '/' : c;
    }
    return;
  }
  append_utf16be_lossy(out, bytes, false);
  for (char& c : out) {
    if (c == '/') c = '_';
    else if (c == ':') c = '/';
  }
}

std::string name_of(ByteSpan bytes) {
  std::string s;
  name_of(bytes, s);
  return s;
}

NameRef Catalog::add_name(ByteSpan utf16) {
  const NameRef n{names_.size(), static_cast<uint16_t>(utf16.size() / 2)};
  names_.insert(names_.end(), utf16.begin(), utf16.begin() + 2 * static_cast<ptrdiff_t>(n.units));
  return n;
}

void Catalog::reserve(uint64_t catalog_bytes) {
  // A file record takes at least 256 bytes of its node, a thread 18, a name
  // unit 2 bytes of either.
  const auto room = [&](uint64_t per) { return static_cast<size_t>(std::min(catalog_bytes / per, kMaxReserved)); };
  if (!on_deleted) {
    files.reserve(room(256));
    extents_.reserve(room(256));
  }
  threads_.reserve(room(18));
  names_.reserve(room(1));
}

void Catalog::add_thread(uint32_t id, uint32_t parent, ByteSpan name) {
  threads_.push_back({id, parent, add_name(name)});
  indexed_ = false;
}

const Thread* Catalog::thread(uint32_t id) const {
  if (!indexed_) {
    // Thread records sort by their id in a catalog's leaves, so the list is
    // usually in order already and indexing it costs one pass.
    thread_index_.clear();
    thread_index_.reserve(threads_.size());
    for (size_t i = 0; i < threads_.size(); ++i) thread_index_.push_back((uint64_t{threads_[i].id} << 32) | i);
    if (!std::is_sorted(thread_index_.begin(), thread_index_.end()))
      std::sort(thread_index_.begin(), thread_index_.end());
    indexed_ = true;
  }
  const auto it = std::lower_bound(thread_index_.begin(), thread_index_.end(), uint64_t{id} << 32);
  if (it == thread_index_.end() || (*it >> 32) != id) return nullptr;
  return &threads_[*it & 0xFFFFFFFFu];
}

void catalog_record(ByteSpan r, uint32_t bound, bool deleted, Catalog& catalog) {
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
    if (!deleted) {
      // A live file is only ever asked whether it is live.
      if (catalog.gather) catalog.live.push_back(id);
      return;
    }
    FileRecord f;
    f.parent = parent;
    f.file_id = id;
    f.created = be32(r, data + 12);
    f.modified = be32(r, data + 16);
    f.accessed = be32(r, data + 24);
    const size_t fork = data + 88;
    f.logical_size = be64(r, fork);
    f.total_blocks = be32(r, fork + 12);
    f.extents_at = catalog.extents_.size();
    for (size_t i = 0; i < 8; ++i) {
      const uint32_t count = be32(r, fork + 20 + 8 * i);
      if (count != 0) {
        catalog.extents_.push_back({be32(r, fork + 16 + 8 * i), count});
        ++f.extent_count;
      }
    }
    f.name = catalog.add_name(name_at(r, 8, name_len));
    if (!catalog.on_deleted) {
      catalog.files.push_back(f);
      return;
    }
    catalog.on_deleted(f);
    // Handed over: its descriptors and name leave the buffers again.
    catalog.extents_.resize(f.extents_at);
    catalog.names_.resize(f.name.at);
  } else if (type == kFolderThread || type == kFileThread) {
    if (len - data < 10 || !catalog.gather) return;
    const uint16_t thread_name_len = be16(r, data + 8);
    if (thread_name_len > kMaxNameLength) return;
    catalog.add_thread(parent, be32(r, data + 4), name_at(r, data + 10, thread_name_len));
  }
}

void scan_slack(ByteSpan node, uint32_t bound, Catalog& catalog) {
  const size_t size = node.size();
  const size_t count = size < 12 ? 0 : be16(node, 10);
  const size_t table = 2 * count + 2 <= size ? size - (2 * count + 2) : 0;
  size_t free_at = table + 2 <= size ? be16(node, table) : 0;
  if (free_at < 15) free_at = 14;
  size_t pos = (free_at + 1) & ~size_t{1};
  while (pos + 40 < table) {
    const uint16_t name_len = be16(node, pos + 6);
    if (name_len == 0) {
      // No record starts at any place whose name length bytes are zero: go
      // straight to the first place where one of them is not (free space
      // is mostly zeros).
      const size_t q = first_nonzero(node, pos + 8, table);
      pos = q < table ? (q - 6) & ~size_t{1} : table;
      continue;
    }
    const size_t key_len = be16(node, pos);
    // Most places fail on the key alone: the rest is read only after.
    if (name_len < 1 || name_len > kMaxNameLength || key_len != 2u * name_len + 6) {
      pos += 2;
      continue;
    }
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
    catalog_record(node.subspan(pos, std::min(table, data + kFileRecordData) - pos), bound, true, catalog);
    pos = data + (type == kFileRecord ? kFileRecordData : 16);
  }
}

}  // namespace zelto::hfs
