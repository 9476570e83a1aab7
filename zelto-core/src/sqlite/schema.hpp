#pragma once
// The schema of a found SQLite database: the table b-tree rooted at page 1
// read into tables (with columns parsed from their CREATE text), index and
// view names, and warnings for a truncated file or an empty schema.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/reader.hpp"
#include "types/result_values.hpp"

namespace zelto {

struct DbSchema {
  std::string encoding;  // "UTF-8", "UTF-16 LE" or "UTF-16 BE"
  std::vector<DbTable> tables;
  std::vector<std::string> indexes;
  std::vector<std::string> views;
  std::vector<std::string> warnings;
  uint64_t file_pages = 0;  // source size / page size
  uint32_t page_size = 0;
  uint32_t pages = 0;  // the page count in force
};

// Never fails: damage shows as warnings and missing entries. Not cached:
// every call walks page 1's tree again.
DbSchema sqlite_schema(const SqliteDb& db);

// The first table named exactly `name`, or CoreError "tabela {} não
// encontrada".
DbTable sqlite_find_table(const SqliteDb& db, const std::string& name);

// A table made from its schema entry: column list parsed from the CREATE
// text, WITHOUT ROWID, virtual and rowid alias flags.
DbTable sqlite_table_from_sql(std::string name, uint32_t rootpage, std::string sql);

}  // namespace zelto
