#pragma once
// The rows of one table of a found SQLite database: the live rows in tree
// order with an offset and a limit, and the deleted records still lying in
// the free space (unallocated gap and freeblocks) of the table's leaf pages.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/reader.hpp"
#include "sqlite/schema.hpp"

namespace zelto {

struct DbRow {
  std::optional<int64_t> rowid;  // absent for deleted rows
  std::vector<SqlValue> values;
  bool deleted = false;
};

struct DbRows {
  std::vector<std::string> columns;
  std::vector<DbRow> rows;
  std::vector<std::string> warnings;
  uint64_t total = 0;  // live: the table's row count; deleted: records recovered
};

// Fails only with "tabela {} não encontrada".
DbRows sqlite_live_rows(const SqliteDb& db, const std::string& table, uint64_t offset, uint64_t limit);
// Every recovered record (the caller pages them). Fails as live rows do.
DbRows sqlite_deleted_rows(const SqliteDb& db, const std::string& table);

// Live rows: the sum of the cell counts of the table's leaf pages.
uint64_t sqlite_row_count(const SqliteDb& db, const DbTable& table);
// The table's leaf pages, right-most first.
std::vector<uint64_t> sqlite_table_pages(const SqliteDb& db, uint64_t root);

// How a deleted-record candidate is read at its position.
enum class RecordMode {
  Header,  // a one-byte header length, then the serial types
  Bare,    // the serial types with no header length
  Cell,    // the whole cell: payload length and rowid, then as Header; the
           // payload length must be the record's
};

struct Recovered {
  std::vector<SqlValue> values;
  size_t consumed = 0;
};

// One reading of a candidate over `bytes` (from the candidate's position to
// the end of its free area): `null_first` takes the first serial type as
// null (a rowid alias column) and reads the others. A reading is a record
// only when it is one SQLite could have written for these columns: one
// serial type per column, a body that fits the bytes that follow and is not
// all zeros, every value of a type the column's affinity stores (no number
// in a TEXT column, no whole real where an affinity makes it an integer),
// integers in the narrowest type (0 and 1 as types 8 and 9), no NaN, and
// null for the rowid alias column.
std::optional<Recovered> sqlite_decode_record(uint32_t encoding, ByteSpan bytes, RecordMode mode, bool null_first,
                                              const std::vector<DbColumn>& columns,
                                              std::optional<size_t> rowid_alias = std::nullopt);

}  // namespace zelto
