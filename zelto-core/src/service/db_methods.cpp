/*
 * Answers the viewer's requests by opening the found file as a SQLite database and turning its
 * schema and rows into JSON. A request's job and file id go through job_file to open_found, and
 * the resulting reader lives only as long as the call. Rows then pass through row and cell, which
 * tag each value with its SQLite type so that the receiver can tell them apart.
 */
#include "service/db_methods.hpp"

#include <algorithm>
#include <cmath>

#include "limits.hpp"
#include "recover/read_found.hpp"
#include "service/found_files.hpp"
#include "service/params.hpp"
#include "sqlite/rows.hpp"

namespace zelto {

namespace {

using Json = nlohmann::json;

SqliteDb open_found(JobFile jf) {
  // The reader holds its source: a share of the job's source and a copy of
  // the record.
  return sqlite_open(std::make_shared<SharedFoundSource>(std::move(jf.source), std::move(jf.found)));
}

Json cell(const SqlValue& v) {
  struct Visit {
    Json operator()(std::monostate) const { return Json{{"t", "null"}}; }
    Json operator()(int64_t i) const { return Json{{"t", "int"}, {"v", i}}; }
    // JSON has no infinity or NaN, so such a number goes out as null but keeps the tag "real",
    // which sets it apart from an SQL NULL.
    Json operator()(double d) const { return Json{{"t", "real"}, {"v", std::isfinite(d) ? Json(d) : Json(nullptr)}}; }
    Json operator()(const std::string& s) const { return Json{{"t", "text"}, {"v", s}}; }
    Json operator()(const SqlBlob& b) const {
      return Json{{"t", "blob"},
                  {"v", Json{{"len", b.len}, {"head", b.head}, {"mime", b.mime ? Json(*b.mime) : Json(nullptr)}}}};
    }
  };
  return std::visit(Visit{}, v);
}

Json row(const DbRow& r) {
  Json cells = Json::array();
  for (const auto& v : r.values) cells.push_back(cell(v));
  return Json{{"rowid", r.rowid ? Json(*r.rowid) : Json(nullptr)}, {"cells", std::move(cells)}, {"deleted", r.deleted}};
}

}  // namespace

Json db_info_method(Service& service, const Json& params) {
  const std::string job_id = required_text(params, "job");
  const SqliteDb db = open_found(job_file(service, job_id, number_or(params, "id", 0)));
  const DbSchema schema = sqlite_schema(db);
  Json out = Json::object();
  db_table_to_value(out, schema.tables);
  // The count is stored by index, so this relies on db_table_to_value having written the tables in
  // the schema's order.
  for (size_t i = 0; i < schema.tables.size(); ++i) out["tables"][i]["rows"] = sqlite_row_count(db, schema.tables[i]);
  out["page_size"] = schema.page_size;
  out["pages"] = schema.pages;
  out["file_pages"] = schema.file_pages;
  out["encoding"] = schema.encoding;
  out["indexes"] = schema.indexes;
  out["views"] = schema.views;
  out["warnings"] = schema.warnings;
  return out;
}

Json db_rows_method(Service& service, const Json& params) {
  const std::string job_id = required_text(params, "job");
  const uint64_t id = number_or(params, "id", 0);
  const std::string table = required_text(params, "table");
  const uint64_t offset = number_or(params, "offset", 0);
  // A limit of 0 becomes 1, and one above kSqliteMaxPageRows is cut down to it.
  const uint64_t limit = std::clamp<uint64_t>(number_or(params, "limit", 100), 1, limits::kSqliteMaxPageRows);
  const bool deleted = flag(params, "deleted");
  const SqliteDb db = open_found(job_file(service, job_id, id));
  DbRows rows;
  if (!deleted) {
    rows = sqlite_live_rows(db, table, offset, limit);
  } else {
    // All deleted records are recovered first and the page is cut from them here. With 250
    // recovered, offset 200 and limit 100, rows 200 to 249 are moved out and total is 250; an
    // offset of 250 or more gives an empty page with the same total.
    DbRows all = sqlite_deleted_rows(db, table);
    rows.columns = std::move(all.columns);
    rows.total = all.rows.size();
    for (uint64_t i = offset; i < all.rows.size() && rows.rows.size() < limit; ++i)
      rows.rows.push_back(std::move(all.rows[i]));
  }
  Json list = Json::array();
  for (const auto& r : rows.rows) list.push_back(row(r));
  return Json{{"columns", rows.columns}, {"rows", std::move(list)}, {"total", rows.total}, {"warnings", rows.warnings}};
}

}  // namespace zelto
