#include "sqlite/rows.hpp"

#include <algorithm>
#include <unordered_set>

#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr const char* kVirtualNote = "Tabela virtual: o conteúdo não fica armazenado como linhas comuns.";
constexpr const char* kWithoutRowidNote =
    "Tabela WITHOUT ROWID: as linhas ficam numa árvore de índice, ainda não exibida.";

bool has(const std::string& u, std::string_view w) { return u.find(w) != std::string::npos; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool real_affinity(const DbColumn& c) {
  const std::string u = upper(c.decl_type);
  return has(u, "REAL") || has(u, "FLOA") || has(u, "DOUB");
}

void apply_real_affinity(std::vector<SqlValue>& values, const std::vector<DbColumn>& columns) {
  const size_t n = std::min(values.size(), columns.size());
  for (size_t i = 0; i < n; ++i)
    if (const auto* v = std::get_if<int64_t>(&values[i]); v && real_affinity(columns[i]))
      values[i] = static_cast<double>(*v);
}

std::vector<std::string> names_of(const DbTable& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) out.push_back(c.name);
  return out;
}

struct LeafPage {
  uint64_t page;
  uint32_t cells;
};

// Leaf pages right-most first, with their cell counts; pages of other types
// and pages that cannot be read are passed over.
std::vector<LeafPage> leaf_pages(const SqliteDb& db, uint64_t root) {
  std::vector<LeafPage> out;
  std::vector<std::pair<uint64_t, unsigned>> stack{{root, 0}};
  std::unordered_set<uint64_t> visited;
  Bytes buf;
  const uint64_t window_max = std::max<uint64_t>(2, (uint64_t{1} << 20) / db.page_size);  // 1 MiB
  const uint64_t file_pages = db.source->size() / db.page_size;
  Bytes window;
  uint64_t window_first = 0, window_pages = 0;
  while (!stack.empty()) {
    const auto [page, depth] = stack.back();
    stack.pop_back();
    if (depth > limits::kSqliteMaxDepth || !visited.insert(page).second) continue;
    const size_t h = page == 1 ? 100 : 0;
    // A leaf gives only its header's cell count, and most pages of a table
    // are leaves, mostly numbered close to their siblings: their headers come
    // from a window of neighbouring pages read at once, one read for many
    // pages instead of one each. An interior page is read whole.
    if (page == 0 || file_pages < page) continue;
    if (page < window_first || page >= window_first + window_pages) {
      window_first = page > window_max / 2 ? page - window_max / 2 : 1;
      const uint64_t count = std::min<uint64_t>(window_max, file_pages - window_first + 1);
      window.resize(static_cast<size_t>(count * db.page_size));
      window_pages = read_full(*db.source, (window_first - 1) * db.page_size, window) / db.page_size;
      if (page >= window_first + window_pages) continue;
    }
    const uint8_t* head = window.data() + (page - window_first) * db.page_size;
    if (head[h] == 13) {
      out.push_back({page, static_cast<uint32_t>(head[h + 3]) << 8 | head[h + 4]});
      continue;
    }
    if (head[h] != 5) continue;
    try {
      sqlite_read_page(db, page, buf);
    } catch (const CoreError&) {
      continue;
    }
    const ByteSpan b(buf);
    const uint32_t cells = be16(b, h + 3);
    for (uint32_t i = 0; i < cells; ++i) {
      auto ptr = try_be16(b, h + 12 + 2 * uint64_t{i});
      if (!ptr) break;
      if (auto child = try_be32(b, *ptr); child && !visited.count(*child)) stack.emplace_back(*child, depth + 1);
    }
    if (auto right = try_be32(b, h + 8); right && !visited.count(*right)) stack.emplace_back(*right, depth + 1);
  }
  return out;
}

// Serial types accepted for a column, by its declared type.
enum class Rule { Any, IntOrText, Number };

Rule rule_of(const DbColumn& c) {
  const std::string u = upper(c.decl_type);
  if (has(u, "INT")) return Rule::IntOrText;
  if (has(u, "CHAR") || has(u, "CLOB") || has(u, "TEXT")) return Rule::Any;
  if (has(u, "REAL") || has(u, "FLOA") || has(u, "DOUB")) return Rule::Number;
  return Rule::Any;
}

bool accepts(Rule r, uint64_t t) {
  if (t == 0) return true;
  if (t == 10 || t == 11) return false;
  switch (r) {
    case Rule::IntOrText: return t <= 9 || (t >= 13 && t % 2 == 1);
    case Rule::Number: return t <= 9;
    case Rule::Any: return true;
  }
  return false;
}

void put_varint(Bytes& out, uint64_t v) {
  if (v > 0x00FFFFFFFFFFFFFFull) {
    uint8_t b[9];
    b[8] = static_cast<uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      b[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out.insert(out.end(), b, b + 9);
    return;
  }
  uint8_t tmp[9];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(tmp[i] | (i ? 0x80 : 0)));
}

size_t varint_len(uint64_t v) {
  Bytes b;
  put_varint(b, v);
  return b.size();
}

bool plausible_text(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    if (!c.valid || c.cp == 0xFFFD) return false;
    if (c.cp < 0x20 && c.cp != '\t' && c.cp != '\n' && c.cp != '\r') return false;
    if (c.cp >= 0x7F && c.cp <= 0x9F) return false;
    i += c.len;
  }
  return true;
}

std::vector<Rule> rules_of(const std::vector<DbColumn>& columns) {
  std::vector<Rule> out;
  for (const auto& c : columns) out.push_back(rule_of(c));
  return out;
}

std::optional<Recovered> decode_candidate(uint32_t encoding, ByteSpan bytes, RecordMode mode, bool null_first,
                                          const std::vector<Rule>& rules) {
  const size_t n = rules.size();
  if (n == 0) return std::nullopt;
  size_t pos = 0;
  size_t header_end = 0;
  if (mode == RecordMode::Header) {
    if (bytes.empty()) return std::nullopt;
    header_end = bytes[0];
    pos = 1;
  }
  std::vector<uint64_t> types;
  types.reserve(n);
  if (null_first) types.push_back(0);
  while (types.size() < n) {
    auto st = sqlite_varint(bytes, pos);
    if (!st || !accepts(rules[types.size()], st->value)) return std::nullopt;
    types.push_back(st->value);
    pos += st->len;
  }
  if (mode == RecordMode::Header && pos != header_end) return std::nullopt;
  // The body length saturates: serial types of nine bytes name lengths that
  // would wrap a sum.
  uint64_t body = 0;
  for (uint64_t t : types) {
    const uint64_t len = *sqlite_serial_size(t);
    body = len > UINT64_MAX - body ? UINT64_MAX : body + len;
  }
  if (body == 0 || body > bytes.size() - pos) return std::nullopt;
  Bytes head;
  for (uint64_t t : types) put_varint(head, t);
  // The header length counts its own varint.
  size_t hlen = 1;
  while (hlen < 9 && varint_len(head.size() + hlen) != hlen) ++hlen;
  Bytes record;
  record.reserve(hlen + head.size() + body);
  put_varint(record, head.size() + hlen);
  record.insert(record.end(), head.begin(), head.end());
  record.insert(record.end(), bytes.begin() + static_cast<ptrdiff_t>(pos),
                bytes.begin() + static_cast<ptrdiff_t>(pos + body));
  auto values = sqlite_value(record, encoding);
  if (!values) return std::nullopt;
  size_t non_null = 0;
  bool any_text = false;
  for (const auto& v : *values) {
    if (!std::holds_alternative<std::monostate>(v)) ++non_null;
    if (const auto* t = std::get_if<std::string>(&v)) {
      any_text = true;
      if (!plausible_text(*t)) return std::nullopt;
    }
  }
  if (non_null < 2 || (!any_text && n < 3)) return std::nullopt;
  return Recovered{std::move(*values), pos + static_cast<size_t>(body)};
}

}  // namespace

std::optional<Recovered> sqlite_decode_record(uint32_t encoding, ByteSpan bytes, RecordMode mode, bool null_first,
                                              const std::vector<DbColumn>& columns) {
  return decode_candidate(encoding, bytes, mode, null_first, rules_of(columns));
}

std::vector<uint64_t> sqlite_table_pages(const SqliteDb& db, uint64_t root) {
  std::vector<uint64_t> out;
  for (const auto& l : leaf_pages(db, root)) out.push_back(l.page);
  return out;
}

uint64_t sqlite_row_count(const SqliteDb& db, const DbTable& table) {
  if (table.rootpage == 0 || table.virtual_table || table.without_rowid) return 0;
  uint64_t n = 0;
  for (const auto& l : leaf_pages(db, table.rootpage)) n += l.cells;
  return n;
}

DbRows sqlite_live_rows(const SqliteDb& db, const std::string& name, uint64_t offset, uint64_t limit) {
  const DbTable table = sqlite_find_table(db, name);
  DbRows out;
  out.columns = names_of(table);
  if (table.rootpage == 0 || table.virtual_table) {
    out.warnings.push_back(kVirtualNote);
    return out;
  }
  if (table.without_rowid) {
    out.warnings.push_back(kWithoutRowidNote);
    return out;
  }
  uint64_t position = 0;
  out.warnings = sqlite_walk_page(db, table.rootpage, [&](int64_t rowid, ByteSpan payload) {
    if (position++ < offset) return true;
    if (out.rows.size() >= limit) return false;
    auto values = sqlite_value(payload, db.encoding);
    if (!values) return true;
    if (table.rowid_alias && *table.rowid_alias < values->size() &&
        std::holds_alternative<std::monostate>((*values)[*table.rowid_alias]))
      (*values)[*table.rowid_alias] = rowid;
    if (values->size() < table.columns.size()) values->resize(table.columns.size());
    apply_real_affinity(*values, table.columns);
    out.rows.push_back(DbRow{rowid, std::move(*values), false});
    return true;
  });
  out.total = sqlite_row_count(db, table);
  return out;
}

DbRows sqlite_deleted_rows(const SqliteDb& db, const std::string& name) {
  const DbTable table = sqlite_find_table(db, name);
  DbRows out;
  out.columns = names_of(table);
  if (table.columns.size() < 2 || table.rootpage == 0 || table.without_rowid || table.virtual_table) return out;
  const bool alias_first = table.rowid_alias == size_t{0};
  const std::vector<Rule> rules = rules_of(table.columns);
  Bytes buf;
  auto scan = [&](ByteSpan b, uint64_t start, uint64_t end) {
    const uint64_t limit = std::min({end, uint64_t{b.size()}, db.usable_size});
    uint64_t v = start;
    while (v + 3 < limit && out.rows.size() < limits::kSqliteMaxDeletedRows) {
      const ByteSpan at = b.subspan(v, limit - v);
      std::optional<Recovered> r = decode_candidate(db.encoding, at, RecordMode::Header, false, rules);
      if (!r) r = decode_candidate(db.encoding, at, RecordMode::Bare, false, rules);
      if (!r && alias_first) r = decode_candidate(db.encoding, at, RecordMode::Bare, true, rules);
      if (!r) {
        ++v;
        continue;
      }
      apply_real_affinity(r->values, table.columns);
      out.rows.push_back(DbRow{std::nullopt, std::move(r->values), true});
      v += std::max<size_t>(r->consumed, 1);
    }
  };
  for (const auto& leaf : leaf_pages(db, table.rootpage)) {
    try {
      sqlite_read_page(db, leaf.page, buf);
    } catch (const CoreError&) {
      continue;
    }
    const ByteSpan b(buf);
    const uint64_t h = leaf.page == 1 ? 100 : 0;
    uint64_t content = be16(b, h + 5);
    if (content == 0) content = 65536;
    const uint64_t gap = h + 8 + 2 * uint64_t{leaf.cells};
    if (gap < content) scan(b, gap, content);
    // Freeblocks follow one another in ascending order without overlapping;
    // a chain that goes back or overlaps the block before (a loop, or a
    // block met again) ends there, so that no byte of the page is searched
    // twice through it: a chain looping on one block of a large page made
    // kSqliteMaxFreeblocks searches of it, the same rows each time.
    uint64_t off = be16(b, h + 1);
    uint64_t floor = 0;  // where the last block searched ended
    for (unsigned count = 0; off != 0 && off >= floor && count < limits::kSqliteMaxFreeblocks &&
                             bin::fits(b.size(), off, 4);
         ++count) {
      const uint64_t size = be16(b, off + 2);
      if (size > 3 && off + size <= db.usable_size) scan(b, off, off + size);
      floor = off + std::max<uint64_t>(size, 4);
      off = be16(b, off);
    }
    if (out.rows.size() >= limits::kSqliteMaxDeletedRows) break;
  }
  out.total = out.rows.size();
  return out;
}

}  // namespace zelto
