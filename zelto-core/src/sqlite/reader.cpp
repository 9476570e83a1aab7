/*
 * Reads the tables of a SQLite file straight from its bytes and copes with damage on the way.
 * Opening checks the 100-byte header and yields a SqliteDb; a walk then goes down a table's tree
 * from its root page and hands the rows it can read, as row id and raw payload, to a visitor that
 * may end it early. Decoding a payload into columns is a separate step, sqlite_value. A bad header
 * throws, while a page that cannot be read during a walk becomes a warning and the walk goes on.
 */
#include "sqlite/reader.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// The length is spelled out because the magic ends in a NUL byte, at which a plain C string would
// stop.
constexpr std::string_view kMagic("SQLite format 3\0", 16);
constexpr const char* kNotADatabase =
    "Não é um banco SQLite (cabeçalho ausente). Se o arquivo é um banco, ele pode estar criptografado (SQLCipher) "
    "ou ter o início sobrescrito.";

constexpr uint8_t kInteriorTable = 5;
constexpr uint8_t kLeafTable = 13;

// Keeps the first warnings of one walk only.
struct Warnings {
  std::vector<std::string> list;
  void add(std::string text) {
    // Past the limit a warning is dropped silently, so a badly damaged file cannot grow the list
    // without bound.
    if (list.size() < limits::kSqliteMaxWalkWarnings) list.push_back(std::move(text));
  }
};

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// Big-endian two's complement of 1 to 8 bytes; b must not be empty. Starting from all ones extends
// the sign of a short value: FF FE gives -2.
int64_t signed_be(ByteSpan b) {
  uint64_t v = (b[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

// The local part of a payload of P bytes on a page of usable size U.
uint64_t local_size(uint64_t p, uint64_t u) {
  // With u = 4096, x is 4061 and m is 489. A payload of 5000 gives k = 489 + 4511 % 4092 = 908,
  // which leaves exactly one full overflow page of 4092 bytes. One of 4500 gives k = 4500, above
  // x, so 489 bytes stay local.
  const uint64_t x = u - 35;
  const int64_t m_signed = static_cast<int64_t>((u - 12) * 32 / 255) - 23;
  const uint64_t m = m_signed < 0 ? 0 : static_cast<uint64_t>(m_signed);
  if (p <= x) return p;
  const uint64_t k = m + (p - m) % (u - 4);
  return k <= x ? k : m;
}

class Walker {
 public:
  Walker(const SqliteDb& db, const SqliteVisitor& visit) : db_(db), visit_(visit) {}

  std::vector<std::string> run(uint64_t root) {
    std::vector<std::pair<uint64_t, unsigned>> stack{{root, 0}};
    std::vector<uint64_t> children;
    while (!stack.empty()) {
      const auto [page, depth] = stack.back();
      stack.pop_back();
      // Marking the page before reading it means a damaged tree that reaches a page twice still
      // delivers its rows once, and that a bad page is reported once.
      if (depth > limits::kSqliteMaxDepth || !visited_.insert(page).second) continue;
      try {
        sqlite_read_page(db_, page, buf_);
      } catch (const CoreError& e) {
        warnings_.add(e.display());
        continue;
      }
      // Page 1 begins with the 100-byte file header, so its page header comes after it. Cell
      // pointers still count from the start of the page, which is why h is not added to them.
      const size_t h = page == 1 ? 100 : 0;
      const ByteSpan b(buf_);
      const uint8_t type = b[h];
      const uint32_t cells = be16(b, h + 3);
      if (type == kInteriorTable) {
        children.clear();
        for (uint32_t i = 0; i < cells; ++i) {
          // An interior page header is 12 bytes long, against 8 on a leaf, because it also holds
          // the rightmost child, read below from h + 8.
          auto ptr = try_be16(b, h + 12 + 2 * uint64_t{i});
          if (!ptr) break;
          if (auto child = try_be32(b, *ptr)) children.push_back(*child);
        }
        if (auto right = try_be32(b, h + 8)) children.push_back(*right);
        // Pushed in reverse, so that they come off left to right; pages
        // already walked are not pushed again, which keeps a page pointing
        // at itself or its parent from filling the stack.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          if (depth + 1 <= limits::kSqliteMaxDepth && !visited_.count(*it)) stack.emplace_back(*it, depth + 1);
      } else if (type == kLeafTable) {
        // Leaves the whole loop, so no further page is read; the warnings gathered so far are
        // still returned.
        if (!leaf(page, h, cells)) break;
      } else {
        std::string t{hex_digit(type >> 4), hex_digit(type)};
        warnings_.add("página " + std::to_string(page) + " de tipo inesperado (0x" + t + ")");
      }
    }
    return std::move(warnings_.list);
  }

 private:
  // False when the visitor ended the walk.
  bool leaf(uint64_t page, size_t h, uint32_t cells) {
    const ByteSpan b(buf_);
    for (uint32_t i = 0; i < cells; ++i) {
      auto ptr = try_be16(b, h + 8 + 2 * uint64_t{i});
      if (!ptr) break;
      auto p = sqlite_varint(b, *ptr);
      // A cell whose size or row id cannot be read, or whose size is over the limit, is skipped
      // without a warning; its neighbours have pointers of their own and are still tried.
      if (!p) continue;
      auto rowid = sqlite_varint(b, *ptr + p->len);
      if (!rowid || p->value > limits::kSqliteMaxPayload) continue;
      const uint64_t start = *ptr + p->len + rowid->len;
      const uint64_t local = local_size(p->value, db_.usable_size);
      if (!bin::fits(b.size(), start, local)) {
        warnings_.add(unreadable(page));
        continue;
      }
      ByteSpan payload = b.subspan(start, local);
      if (p->value > local) {
        if (!assemble(b, start + local, payload, p->value)) {
          warnings_.add(unreadable(page));
          continue;
        }
        payload = payload_;
      }
      // The payload points into buf_ or payload_, which later pages and cells overwrite, so the
      // visitor must copy what it wants to keep.
      if (!visit_(static_cast<int64_t>(rowid->value), payload)) return false;
    }
    return true;
  }

  // Joins the local part and its overflow chain into payload_. A page met
  // twice in one chain, or already used by an earlier cell of this walk,
  // makes the cell unreadable: a chain looping on one page would otherwise
  // build a payload of any length from a few pages, and cells sharing a chain
  // would build it again for every one of them.
  bool assemble(ByteSpan leaf, uint64_t link_at, ByteSpan local, uint64_t total) {
    auto first = try_be32(leaf, link_at);
    if (!first || *first == 0) return false;
    const uint64_t per_page = db_.usable_size - 4;
    uint64_t missing = total - local.size();
    // More than the file's pages could hold is damage; caught before any
    // allocation.
    const uint64_t file_pages = db_.source->size() / db_.page_size;
    // For example, 50000 missing bytes at 4092 per page need over 12 pages, which a file of 10
    // cannot hold.
    if (missing / per_page > file_pages) return false;
    payload_.assign(local.begin(), local.end());
    payload_.reserve(total);
    uint64_t next = *first;
    uint64_t count = 0;
    while (missing > 0) {
      if (next == 0 || ++count > limits::kSqliteMaxOverflowPages) return false;
      if (!overflow_used_.insert(next).second) return false;
      try {
        // Read into over_ rather than buf_, since the leaf's remaining cells are still to be read
        // from buf_.
        sqlite_read_page(db_, next, over_);
      } catch (const CoreError&) {
        return false;
      }
      const uint64_t take = std::min(per_page, missing);
      if (!bin::fits(over_.size(), 4, take)) return false;
      payload_.insert(payload_.end(), over_.begin() + 4, over_.begin() + 4 + static_cast<ptrdiff_t>(take));
      missing -= take;
      // The link to the next page is its first four bytes. After the last piece it is not looked
      // at, as the loop ends on missing.
      next = be32(over_, 0);
    }
    return true;
  }

  static std::string unreadable(uint64_t page) { return "célula ilegível na página " + std::to_string(page); }

  const SqliteDb& db_;
  const SqliteVisitor& visit_;
  Warnings warnings_;
  std::unordered_set<uint64_t> visited_;
  std::unordered_set<uint64_t> overflow_used_;
  Bytes buf_;
  Bytes over_;
  Bytes payload_;
};

}  // namespace

// The first eight bytes give 7 bits each and a ninth gives all 8, 64 in total. 81 00 yields 128
// with length 2. Input that ends inside the number gives nullopt.
std::optional<SqliteVarint> sqlite_varint(ByteSpan bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (at >= bytes.size() || i >= bytes.size() - at) return std::nullopt;
    const uint8_t c = bytes[at + i];
    if (i == 8) return SqliteVarint{(v << 8) | c, 9};
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return SqliteVarint{v, i + 1};
  }
  return std::nullopt;
}

std::optional<uint64_t> sqlite_serial_size(uint64_t t) {
  switch (t) {
    case 0: case 8: case 9: return 0;
    case 1: case 2: case 3: case 4: return t;
    case 5: return 6;
    case 6: case 7: return 8;
    case 10: case 11: return std::nullopt;
    // From 12 on, even types are blobs and odd ones text: 18 is a blob of 3 bytes, 17 a text of 2.
    default: return t % 2 == 0 ? (t - 12) / 2 : (t - 13) / 2;
  }
}

SqliteDb sqlite_open(SourcePtr source) {
  uint8_t head[100];
  const size_t n = read_full(*source, 0, head);
  const ByteSpan h(head, n);
  if (n < 100 || !bytes_at(h, 0, kMagic)) throw CoreError::message(kNotADatabase);
  uint64_t page_size = be16(h, 16);
  // 65536 does not fit the 16-bit field, so the format stores it as 1.
  if (page_size == 1) page_size = 65536;
  else if (page_size < 512 || page_size > 32768 || (page_size & (page_size - 1)) != 0)
    throw CoreError::message("Tamanho de página inválido no cabeçalho do banco.");
  SqliteDb db;
  db.page_size = page_size;
  const uint64_t file_pages = std::max<uint64_t>(1, source->size() / page_size);
  const uint64_t header_pages = be32(h, 28);
  // The header's count is believed only within reason: for a file of 10 pages, 41 is accepted and
  // 42 falls back to 10. It may thus exceed the file, so sqlite_read_page checks against the
  // source's size instead.
  const uint64_t pages = header_pages != 0 && header_pages <= 4 * file_pages + 1 ? header_pages : file_pages;
  db.pages = static_cast<uint32_t>(std::min<uint64_t>(pages, UINT32_MAX));
  const uint32_t enc = be32(h, 56);
  db.encoding = enc == 2 || enc == 3 ? enc : 1;
  db.usable_size = page_size - h[20];
  db.source = std::move(source);
  return db;
}

void sqlite_read_page(const SqliteDb& db, uint64_t n, Bytes& out) {
  if (n == 0) throw CoreError::message("página 0 inválida");
  // Pages count from 1 and must lie wholly in the source. This bound also keeps the multiplication
  // below from overflowing.
  if (db.source->size() / db.page_size < n)
    throw CoreError::message("página " + std::to_string(n) + " fora do arquivo (banco truncado)");
  out.resize(db.page_size);
  if (read_full(*db.source, (n - 1) * db.page_size, out) < db.page_size)
    throw CoreError::message("página " + std::to_string(n) + " incompleta");
}

std::vector<std::string> sqlite_walk_page(const SqliteDb& db, uint64_t root, const SqliteVisitor& visit) {
  return Walker(db, visit).run(root);
}

SqlBlob sqlite_blob(ByteSpan b) {
  SqlBlob blob;
  blob.len = b.size();
  // At most 24 bytes, 48 hex digits, are kept as a preview; len still tells the full size.
  const size_t shown = std::min<size_t>(b.size(), 24);
  blob.head.reserve(shown * 2);
  for (size_t i = 0; i < shown; ++i) {
    blob.head.push_back(hex_digit(b[i] >> 4));
    blob.head.push_back(hex_digit(b[i]));
  }
  auto starts = [&](std::string_view m) { return bytes_at(b, 0, m); };
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) blob.mime = "image/jpeg";
  else if (b.size() >= 4 && starts("\x89PNG")) blob.mime = "image/png";
  else if (b.size() >= 4 && starts("GIF8")) blob.mime = "image/gif";
  else if (b.size() > 12 && starts("RIFF") && bytes_at(b, 8, std::string_view("WEBP"))) blob.mime = "image/webp";
  return blob;
}

std::optional<std::vector<SqlValue>> sqlite_value(ByteSpan payload, uint32_t encoding) {
  auto hl = sqlite_varint(payload, 0);
  // The header length counts its own varint, so a value below hl->len is damage.
  if (!hl || hl->value > limits::kSqliteMaxRecordHeader || hl->value > payload.size() || hl->value < hl->len)
    return std::nullopt;
  const ByteSpan header = payload.first(hl->value);
  std::vector<SqlValue> values;
  size_t at = hl->len;
  uint64_t body = hl->value;
  // Types come from the header while body moves through the data behind it. 03 01 11 05 41 42 has
  // a 3-byte header with types 1 and 17, giving the integer 5 and the text "AB".
  while (at < header.size()) {
    auto st = sqlite_varint(header, at);
    if (!st) return std::nullopt;
    at += st->len;
    auto len = sqlite_serial_size(st->value);
    // body never passes the payload's end, so the subtraction cannot wrap. One bad column rejects
    // the whole record.
    if (!len || *len > payload.size() - body) return std::nullopt;
    const ByteSpan v = payload.subspan(body, *len);
    body += *len;
    const uint64_t t = st->value;
    if (t == 0) values.emplace_back(std::monostate{});
    else if (t <= 6) values.emplace_back(signed_be(v));
    else if (t == 7) {
      // With eight bytes signed_be keeps the exact bit pattern, which is then copied into the
      // double unconverted.
      const uint64_t bits = static_cast<uint64_t>(signed_be(v));
      double d;
      std::memcpy(&d, &bits, sizeof d);
      values.emplace_back(d);
    } else if (t == 8 || t == 9) values.emplace_back(int64_t(t - 8));
    else if (t % 2 == 0) values.emplace_back(sqlite_blob(v));
    else if (encoding == 2) values.emplace_back(utf16le_lossy(v, false));
    else if (encoding == 3) values.emplace_back(utf16be_lossy(v, false));
    else values.emplace_back(utf8_lossy(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  }
  return values;
}

}  // namespace zelto
