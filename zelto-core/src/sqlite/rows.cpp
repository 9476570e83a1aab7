#include "sqlite/rows.hpp"

#include <algorithm>
#include <cmath>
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

// A column's affinity, by SQLite's own rules in their order. SQLite applies
// it to every value before storing the value, so it bounds what a real
// record can hold: a TEXT column never stores a number, and the numeric
// affinities store an integral real as an integer.
enum class Affinity { Integer, Text, Blob, Real, Numeric };

Affinity affinity_of(const DbColumn& c) {
  const std::string u = upper(c.decl_type);
  if (has(u, "INT")) return Affinity::Integer;
  if (has(u, "CHAR") || has(u, "CLOB") || has(u, "TEXT")) return Affinity::Text;
  if (has(u, "BLOB") || u.find_first_not_of(" \t\r\n") == std::string::npos) return Affinity::Blob;
  if (has(u, "REAL") || has(u, "FLOA") || has(u, "DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

struct ColumnRule {
  Rule rule = Rule::Any;
  Affinity affinity = Affinity::Blob;
  // The INTEGER PRIMARY KEY column: its value is the rowid, and the record
  // stores null in its place.
  bool alias = false;
};

// What a deleted-record candidate must agree with.
struct RecordRules {
  std::vector<ColumnRule> columns;
  // Schema format 4 (every database since 2006 by default): 0 and 1 take
  // serial types 8 and 9 and no body byte.
  bool small_ints_typed = true;
};

// The serial type SQLite writes for an integer: always the narrowest.
uint64_t int_serial_type(int64_t i, bool small_ints_typed) {
  const uint64_t u = i < 0 ? ~static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  if (u <= 127) return small_ints_typed && (i == 0 || i == 1) ? 8 + static_cast<uint64_t>(i) : 1;
  if (u <= 32767) return 2;
  if (u <= 8388607) return 3;
  if (u <= 2147483647) return 4;
  if (u <= 0x7FFFFFFFFFFFull) return 5;
  return 6;
}

// Whether a value read with serial type `t` is one SQLite could have stored
// in this column. Bytes that are no record (wiped space, freeblock headers,
// stale cell pointers, a record read from the wrong start) read as
// integers of the wrong width, numbers in text columns and whole reals
// where an affinity would have made them integers.
bool stored_as_sqlite_stores(const ColumnRule& c, uint64_t t, const SqlValue& v, bool small_ints_typed) {
  if (c.alias) return t == 0;
  if (t == 0 || t >= 12) return true;
  if (c.affinity == Affinity::Text) return false;
  if (t == 8 || t == 9) return small_ints_typed;
  if (t <= 6) {
    return int_serial_type(std::get<int64_t>(v), small_ints_typed) == t;
  }
  const double d = std::get<double>(v);
  if (std::isnan(d)) return false;  // SQLite stores NaN as null
  if (c.affinity == Affinity::Blob || d != std::trunc(d)) return true;
  // A REAL column keeps a whole number as an integer up to six bytes.
  if (c.affinity == Affinity::Real) return !(d >= -140737488355328.0 && d <= 140737488355327.0);
  return !(d > -9223372036854775808.0 && d < 9223372036854775808.0);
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

RecordRules rules_of(const std::vector<DbColumn>& columns, std::optional<size_t> alias, bool small_ints_typed) {
  RecordRules out;
  out.small_ints_typed = small_ints_typed;
  for (size_t i = 0; i < columns.size(); ++i)
    out.columns.push_back({rule_of(columns[i]), affinity_of(columns[i]), alias == i});
  return out;
}

std::optional<Recovered> decode_candidate(uint32_t encoding, ByteSpan bytes, RecordMode mode, bool null_first,
                                          const RecordRules& rules) {
  const size_t n = rules.columns.size();
  if (n == 0) return std::nullopt;
  if (mode == RecordMode::Cell) {
    const auto payload = sqlite_varint(bytes, 0);
    if (!payload) return std::nullopt;
    const auto rowid = sqlite_varint(bytes, payload->len);
    if (!rowid) return std::nullopt;
    const size_t skip = payload->len + rowid->len;
    std::optional<Recovered> r =
        decode_candidate(encoding, bytes.subspan(skip), RecordMode::Header, null_first, rules);
    if (!r || r->consumed != payload->value) return std::nullopt;
    r->consumed += skip;
    return r;
  }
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
    if (!st || !accepts(rules.columns[types.size()].rule, st->value)) return std::nullopt;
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
  if (!values || values->size() != n) return std::nullopt;
  for (size_t i = 0; i < n; ++i)
    if (!stored_as_sqlite_stores(rules.columns[i], types[i], (*values)[i], rules.small_ints_typed)) return std::nullopt;
  // Wiped space: a body of zero bytes alone holds nothing to tell a record
  // from the zeros secure_delete leaves.
  const auto body_bytes = bytes.subspan(pos, static_cast<size_t>(body));
  if (std::all_of(body_bytes.begin(), body_bytes.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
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
                                              const std::vector<DbColumn>& columns, std::optional<size_t> rowid_alias) {
  return decode_candidate(encoding, bytes, mode, null_first, rules_of(columns, rowid_alias, true));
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
  // The schema format number (header offset 44): below 4, 0 and 1 are
  // stored as one-byte integers.
  bool small_ints_typed = true;
  try {
    uint8_t format[4] = {};
    if (read_full(*db.source, 44, format) == 4) small_ints_typed = be32(ByteSpan(format, 4), 0) >= 4;
  } catch (const CoreError&) {
    // The header was read when the database was opened; keep the default.
  }
  const RecordRules rules = rules_of(table.columns, table.rowid_alias, small_ints_typed);
  Bytes buf;
  // A free area holds freed cells one after another. A cell is read whole
  // where it starts intact, its payload length agreeing with its record.
  // The first four bytes of a cell that began a freeblock were overwritten
  // by the freeblock's header (next and size), taking its payload length,
  // rowid and perhaps its header length and first serial type: such a cell
  // is read from four bytes in, and only where a cell can begin: the start
  // of a freeblock, right after the record read before it, or a freeblock
  // header left there by an earlier free (freed neighbours merge into one
  // freeblock, and a freeblock at the start of the content area joins the
  // unallocated gap, headers and all).
  auto stale_head = [&](ByteSpan b, uint64_t v) {
    if (!bin::fits(b.size(), v, 4)) return false;
    const uint64_t next = be16(b, v), size = be16(b, v + 2);
    return size >= 4 && v + size <= db.usable_size && (next == 0 || (next >= v + size && next < db.usable_size));
  };
  auto scan = [&](ByteSpan b, uint64_t start, uint64_t end, std::optional<uint64_t> cell_start) {
    const uint64_t limit = std::min({end, uint64_t{b.size()}, db.usable_size});
    uint64_t v = start;
    while (v + 3 < limit && out.rows.size() < limits::kSqliteMaxDeletedRows) {
      if (stale_head(b, v)) cell_start = v;
      const ByteSpan at = b.subspan(v, limit - v);
      std::optional<Recovered> r = decode_candidate(db.encoding, at, RecordMode::Cell, false, rules);
      // Four bytes in, the header length survives when the payload length
      // and rowid took four bytes or more (at most 3 + 9).
      if (!r && cell_start && v >= *cell_start + 4 && v <= *cell_start + 12)
        r = decode_candidate(db.encoding, at, RecordMode::Header, false, rules);
      if (!r && cell_start && v == *cell_start + 4) {
        r = decode_candidate(db.encoding, at, RecordMode::Bare, false, rules);
        if (!r && alias_first) r = decode_candidate(db.encoding, at, RecordMode::Bare, true, rules);
      }
      if (!r) {
        ++v;
        continue;
      }
      apply_real_affinity(r->values, table.columns);
      out.rows.push_back(DbRow{std::nullopt, std::move(r->values), true});
      v += std::max<size_t>(r->consumed, 1);
      cell_start = v;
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
    // The unallocated gap begins with stale cell pointers; cells freed at
    // the start of the content area join it whole.
    if (gap < content) scan(b, gap, content, std::nullopt);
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
      // The freeblock's own four bytes (next and size) are no record.
      if (size > 4 && off + size <= db.usable_size) scan(b, off + 4, off + size, off);
      floor = off + std::max<uint64_t>(size, 4);
      off = be16(b, off);
    }
    if (out.rows.size() >= limits::kSqliteMaxDeletedRows) break;
  }
  out.total = out.rows.size();
  return out;
}

}  // namespace zelto
