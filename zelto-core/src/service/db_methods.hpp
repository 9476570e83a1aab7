#pragma once
// The database viewer's request methods: db_info and db_rows read a found
// SQLite file through its data location on the job's open source, never copy
// it and keep nothing between requests.

#include <nlohmann/json.hpp>

#include "service/service.hpp"

namespace zelto {

// db_info {job, id}: page size and counts, encoding, tables with columns and
// row counts, index and view names, warnings.
nlohmann::json db_info_method(Service& service, const nlohmann::json& params);
// db_rows {job, id, table, offset, limit, deleted}: one page of live rows, or
// of the deleted records recovered from free space.
nlohmann::json db_rows_method(Service& service, const nlohmann::json& params);

}  // namespace zelto
