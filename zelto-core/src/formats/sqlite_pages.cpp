// A SQLite database checked page by page against its header: every page the
// header counts must be reached exactly once, as a page of a b-tree (the
// schema's, then each table's and index's), an overflow page of a cell, a
// page of the free list, a pointer-map page or the lock-byte page, and every
// b-tree page must be well formed. A database cut short, or with another
// file written over some of its pages, fails that walk.

#include "formats/sqlite_pages.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "formats/carve_read.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

// The deepest b-tree SQLite itself builds is far below this.
constexpr unsigned kMaxTreeDepth = 40;
// The schema record's longest payload read whole.
constexpr uint64_t kMaxSchemaPayload = 1u << 20;

struct Varint {
  uint64_t value = 0;
  size_t len = 0;
};

std::optional<Varint> sqlite_pages_varint(ByteSpan b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (at + i >= b.size()) return std::nullopt;
    const uint8_t c = b[at + i];
    if (i == 8) return Varint{(v << 8) | c, 9};
    v = (v << 7) | (c & 0x7F);
    if ((c & 0x80) == 0) return Varint{v, i + 1};
  }
  return std::nullopt;
}

class PageWalk {
 public:
  PageWalk(const ByteSource& src, uint64_t offset, uint64_t page_size, uint64_t usable, uint64_t pages)
      : src_(src), offset_(offset), page_size_(page_size), usable_(usable), pages_(pages), seen_(pages + 1, 0) {}

  bool run(ByteSpan header) {
    std::vector<uint64_t> roots = {1};
    // Tables and indexes the schema names, found while its tree is walked.
    for (size_t i = 0; i < roots.size(); ++i)
      if (!tree(roots[i], 0, std::nullopt, i == 0 ? &roots : nullptr)) return false;
    if (!free_list(be32(header, 32), be32(header, 36))) return false;
    if (be32(header, 52) != 0 && !pointer_maps()) return false;
    const uint64_t lock_page = (1ull << 30) / page_size_ + 1;
    if (lock_page <= pages_ && !seen_[lock_page]) seen_[lock_page] = 1;
    for (uint64_t n = 1; n <= pages_; ++n)
      if (!seen_[n]) return false;
    return true;
  }

 private:
  const ByteSource& src_;
  uint64_t offset_, page_size_, usable_, pages_;
  std::vector<uint8_t> seen_;
  Bytes page_;

  // Page n read into page_, once: false when it lies outside the count,
  // was reached before, or the source does not hold it.
  bool take(uint64_t n) {
    if (n == 0 || n > pages_ || seen_[n]) return false;
    seen_[n] = 1;
    page_.resize(page_size_);
    return read_full(src_, carve::pos_at(offset_, (n - 1) * page_size_), page_) == page_size_;
  }

  // The local part of a payload of `total` bytes in a cell of this kind.
  uint64_t local_size(uint64_t total, bool table_leaf) const {
    const uint64_t x = table_leaf ? usable_ - 35 : (usable_ - 12) * 64 / 255 - 23;
    if (total <= x) return total;
    const uint64_t m = (usable_ - 12) * 32 / 255 - 23;
    const uint64_t k = m + (total - m) % (usable_ - 4);
    return k <= x ? k : m;
  }

  // The overflow chain of a payload whose first `local` bytes lie in the
  // cell; the rest is appended to `out` when one is given.
  bool overflow(uint64_t first, uint64_t total, uint64_t local, Bytes* out) {
    uint64_t left = total - local;
    uint64_t n = first;
    while (left > 0) {
      if (!take(n)) return false;
      const uint64_t here = std::min(left, usable_ - 4);
      if (out && out->size() + here <= kMaxSchemaPayload) out->insert(out->end(), page_.begin() + 4, page_.begin() + 4 + static_cast<std::ptrdiff_t>(here));
      left -= here;
      n = be32(page_, 0);
    }
    return n == 0;
  }

  // A b-tree page and everything below it. `index`: the kind of the tree,
  // set by its root. `schema`: where the schema tree adds the roots it names.
  bool tree(uint64_t n, unsigned depth, std::optional<bool> index, std::vector<uint64_t>* schema) {
    if (depth > kMaxTreeDepth || !take(n)) return false;
    const Bytes page = page_;  // page_ is reused below
    const size_t h = n == 1 ? 100 : 0;
    const uint8_t type = page[h];
    if (type != 2 && type != 5 && type != 10 && type != 13) return false;
    const bool is_index = type == 2 || type == 10;
    const bool leaf = type == 10 || type == 13;
    if (index && *index != is_index) return false;
    const uint64_t cells = be16(page, h + 3);
    uint64_t content = be16(page, h + 5);
    if (content == 0) content = 65536;
    const uint64_t head = h + (leaf ? 8 : 12);
    if (head + 2 * cells > content || content > usable_) return false;
    std::vector<uint64_t> children;
    for (uint64_t i = 0; i < cells; ++i) {
      const uint64_t c = be16(page, head + 2 * i);
      if (c < content || c + 4 > usable_) return false;
      const ByteSpan cell = ByteSpan(page).first(usable_);
      size_t p = static_cast<size_t>(c);
      if (!leaf) {
        children.push_back(be32(cell, p));
        p += 4;
      }
      if (type == 5) {  // an interior table cell holds a key only
        if (!sqlite_pages_varint(cell, p)) return false;
        continue;
      }
      const auto total = sqlite_pages_varint(cell, p);
      if (!total) return false;
      p += total->len;
      if (type == 13) {
        const auto rowid = sqlite_pages_varint(cell, p);
        if (!rowid) return false;
        p += rowid->len;
      }
      const uint64_t local = local_size(total->value, type == 13);
      const bool spills = local < total->value;
      if (p + local + (spills ? 4 : 0) > usable_) return false;
      Bytes payload;
      const bool keep = schema && type == 13;
      if (keep) payload.assign(cell.begin() + static_cast<std::ptrdiff_t>(p), cell.begin() + static_cast<std::ptrdiff_t>(p + local));
      if (spills && !overflow(be32(cell, p + local), total->value, local, keep ? &payload : nullptr)) return false;
      if (keep) schema_root(payload, *schema);
    }
    if (!leaf) children.push_back(be32(page, h + 8));
    for (uint64_t child : children)
      if (!tree(child, depth + 1, is_index, schema)) return false;
    return true;
  }

  // A schema row: a table or an index with its root page.
  void schema_root(ByteSpan record, std::vector<uint64_t>& roots) const {
    const auto size = sqlite_pages_varint(record, 0);
    if (!size || size->value > record.size()) return;
    std::array<uint64_t, 4> types{};
    size_t p = size->len;
    for (auto& t : types) {
      const auto v = sqlite_pages_varint(record, p);
      if (!v || p >= size->value) return;
      t = v->value;
      p += v->len;
    }
    const auto body = [](uint64_t t) -> uint64_t {
      static constexpr std::array<uint64_t, 10> kFixed = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
      return t < 10 ? kFixed[t] : t >= 12 ? (t - 12) / 2 : 0;
    };
    uint64_t at = size->value;
    const uint64_t kind_at = at, kind_len = body(types[0]);
    for (size_t i = 0; i < 3; ++i) at += body(types[i]);
    const uint64_t root_len = body(types[3]);
    if (types[0] < 13 || types[0] % 2 == 0 || at + root_len > record.size() || kind_at + kind_len > record.size()) return;
    const std::string_view kind(reinterpret_cast<const char*>(record.data() + kind_at), kind_len);
    if (kind != "table" && kind != "index") return;
    if (types[3] < 1 || types[3] > 6) return;  // views and virtual tables have no tree
    uint64_t root = 0;
    for (uint64_t i = 0; i < root_len; ++i) root = (root << 8) | record[at + i];
    if (root > 1 && root <= pages_) roots.push_back(root);
  }

  bool free_list(uint64_t trunk, uint64_t count) {
    uint64_t found = 0;
    while (trunk != 0) {
      if (!take(trunk)) return false;
      ++found;
      const uint64_t leaves = be32(page_, 4);
      if (leaves > usable_ / 4 - 2) return false;
      const Bytes page = page_;
      for (uint64_t i = 0; i < leaves; ++i) {
        const uint64_t leaf = be32(page, 8 + 4 * i);
        if (leaf == 0 || leaf > pages_ || seen_[leaf]) return false;
        seen_[leaf] = 1;  // a free page's content is anything
        ++found;
      }
      trunk = be32(page, 0);
    }
    return found == count;
  }

  // An auto-vacuum database keeps a pointer-map page before each run of the
  // pages it maps, the first at page 2.
  bool pointer_maps() {
    const uint64_t step = usable_ / 5 + 1;
    const uint64_t lock_page = (1ull << 30) / page_size_ + 1;
    for (uint64_t n = 2; n <= pages_; n += step) {
      const uint64_t at = n == lock_page ? n + 1 : n;
      if (at > pages_) break;
      if (seen_[at]) return false;
      seen_[at] = 1;
    }
    return true;
  }
};

}  // namespace

SqlitePages sqlite_pages_check(const ByteSource& src, uint64_t offset, ByteSpan header, uint64_t page_size,
                               uint64_t pages) {
  const uint64_t reserved = header[20];
  if (reserved >= page_size || page_size - reserved < 480) return SqlitePages::Bad;
  if (pages > limits::kMaxCarveSqlitePages || page_size * pages > limits::kMaxCarveSqliteBytes)
    return SqlitePages::Unchecked;
  if (carve::bytes_left(src, offset) < page_size * pages) return SqlitePages::Bad;
  PageWalk walk(src, offset, page_size, page_size - reserved, pages);
  return walk.run(header) ? SqlitePages::Whole : SqlitePages::Bad;
}

}  // namespace zelto
