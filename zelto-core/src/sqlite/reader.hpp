#pragma once
// The lowest layer of the found-database viewer: a SQLite file read without
// any database engine. Opens a file held in any source, reads its pages,
// walks a table b-tree with its overflow chains and decodes records into
// values. Read-only and tolerant of damage: a bad page or cell becomes a
// warning text and the walk goes on. Every loop is bounded by the caps in
// limits.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

// An open database: a small value made per request.
struct SqliteDb {
  SourcePtr source;
  uint64_t page_size = 0;    // 512 to 65536
  uint64_t usable_size = 0;  // page size less the reserved bytes of each page
  uint32_t pages = 0;        // the page count in force
  uint32_t encoding = 1;     // 1 UTF-8, 2 UTF-16 LE, 3 UTF-16 BE
};

struct SqlBlob {
  uint64_t len = 0;
  std::string head;  // lowercase hex of the first 24 bytes at most
  std::optional<std::string> mime;
  bool operator==(const SqlBlob&) const = default;
};

// One decoded value: null, int, real, text or blob.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, SqlBlob>;

// One varint: its value and its length in bytes (1 to 9).
struct SqliteVarint {
  uint64_t value = 0;
  size_t len = 0;
};
// The varint at `at`, or nothing when it runs past the bytes.
std::optional<SqliteVarint> sqlite_varint(ByteSpan bytes, size_t at);

// Body bytes of a serial type; nothing for the types no record may hold
// (10 and 11).
std::optional<uint64_t> sqlite_serial_size(uint64_t serial_type);

// Checks the header. Throws CoreError with the source's read error, or the
// not-a-database or invalid-page-size text.
SqliteDb sqlite_open(SourcePtr source);

// Page n (from 1), exactly page-size bytes, into `out`. Throws CoreError:
// "página 0 inválida", "página {} fora do arquivo (banco truncado)",
// "página {} incompleta", or the read error.
void sqlite_read_page(const SqliteDb& db, uint64_t n, Bytes& out);

// Called once per readable leaf cell in tree order with the rowid and the
// whole payload; answers false to end the walk.
using SqliteVisitor = std::function<bool(int64_t rowid, ByteSpan payload)>;
// Walks the table b-tree rooted at `root`; answers the walk's warnings (at
// most 5).
std::vector<std::string> sqlite_walk_page(const SqliteDb& db, uint64_t root, const SqliteVisitor& visit);

// A record's values in column order, or nothing when it is unreadable.
std::optional<std::vector<SqlValue>> sqlite_value(ByteSpan payload, uint32_t encoding);

// A blob value of these bytes (length, head and picture type).
SqlBlob sqlite_blob(ByteSpan bytes);

}  // namespace zelto
