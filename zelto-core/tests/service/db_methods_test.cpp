// db_info and db_rows through the dispatcher, on a database that lies in two
// runs of a job's source (so it is read through its data location, never as
// a file of its own): the answer's shape, paging and its caps, the deleted
// flag, and the errors.

#include "service/db_methods.hpp"

#include <gtest/gtest.h>

#include "service/dispatch.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

// Holds one scan job with two found entries: id 1 is the whole database, id 2 a stretch of the
// disk that does not begin with its header. The database file itself is only needed inside the
// constructor; the tests read the copy in the job's source.
struct Fixture {
  Service service;
  JobPtr job;
  Fixture() {
    test::TempDir dir;
    const std::string db = (dir / "a.db").string();
    // page_size has to come before the first table is created to take effect. Of 250 rows, ids 100
    // to 106 are deleted, leaving 243; secure_delete=0 keeps SQLite from zeroing the deleted
    // content, which the deleted-row checks look for.
    test::run("sqlite3 '" + db + "' \"PRAGMA page_size=512;"
              " CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT, valor REAL, b BLOB);"
              " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250)"
              "   INSERT INTO t SELECT i, 'nome ' || i, 3, x'abcd' FROM n;"
              " CREATE VIEW v AS SELECT nome FROM t; CREATE INDEX ix ON t(nome);"
              " CREATE VIRTUAL TABLE f USING fts5(body);"
              " CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;"
              " PRAGMA secure_delete=0; DELETE FROM t WHERE id BETWEEN 100 AND 106;\"");
    const Bytes bytes = test::read_file(db);
    // The file's second half first on the disk, then 1000 other bytes, then
    // its first half.
    const size_t half = bytes.size() / 2;
    // For a database of 20480 bytes, half is 10240: bytes 10240 to 20479 lie at disk offset 0, the
    // filler at 10240, and the first half at first_at = 11240.
    Bytes disk(bytes.begin() + static_cast<ptrdiff_t>(half), bytes.end());
    disk.resize(disk.size() + 1000, 0x55);
    const uint64_t first_at = disk.size();
    disk.insert(disk.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(half));
    auto source = std::make_shared<test::FaultySource>(disk);
    job = service.new_job(JobKind::Scan, "/img", source);
    Found f;
    f.id = 1;
    f.name = "a.db";
    f.ext = "db";
    f.size = bytes.size();
    // Extents are in file order, not disk order: the header's half comes first although it lies
    // last on the disk. Subtracting half from the size covers an odd length too.
    f.data.v = DataLoc::Extents{{Extent{first_at, half, false}, Extent{0, bytes.size() - half, false}}};
    Found g = f;
    g.id = 2;
    g.data.v = DataLoc::Extents{{Extent{1000, 2000, false}}};
    // The job's mutex guards its found list, so it is held while entries are added.
    std::lock_guard lk(job->mutex);
    job->inner.found.add(f);
    job->inner.found.add(g);
  }
};

TEST(DbMethods, InfoAndRows) {
  Fixture fx;
  const Json info = dispatch(fx.service, "db_info", Json{{"job", fx.job->id}, {"id", 1u}});
  EXPECT_EQ(info["page_size"], 512);
  EXPECT_EQ(info["encoding"], "UTF-8");
  EXPECT_EQ(info["views"], Json::array({"v"}));
  EXPECT_EQ(info["indexes"], Json::array({"ix"}));
  EXPECT_EQ(info["warnings"], Json::array());
  // Keyed by name so that the checks do not depend on the order in which tables are listed.
  Json by_name;
  for (const Json& t : info["tables"]) by_name[t["name"].get<std::string>()] = t;
  EXPECT_EQ(by_name["t"]["rows"], 243);
  EXPECT_EQ(by_name["t"]["columns"][0], (Json{{"decl_type", "INTEGER"}, {"name", "id"}, {"pk", true}}));
  EXPECT_EQ(by_name["f"]["virtual_table"], true);
  EXPECT_EQ(by_name["f"]["rows"], 0);
  EXPECT_EQ(by_name["w"]["without_rowid"], true);
  EXPECT_FALSE(by_name["t"].contains("rowid_alias"));

  auto rows = [&](Json extra) {
    Json p = Json{{"job", fx.job->id}, {"id", 1u}, {"table", "t"}};
    // update replaces keys already present, so a call may override the default table, as the one
    // for "w" does.
    p.update(extra);
    return dispatch(fx.service, "db_rows", p);
  };
  // Offsets count live rows from 0: ids 1 to 99 take offsets 0 to 98, so this page holds id 99 and
  // then, past the deleted ones, id 107.
  const Json page = rows(Json{{"offset", 98u}, {"limit", 2u}});
  EXPECT_EQ(page["columns"], Json::array({"id", "nome", "valor", "b"}));
  EXPECT_EQ(page["total"], 243);
  ASSERT_EQ(page["rows"].size(), 2u);
  EXPECT_EQ(page["rows"][1]["rowid"], 107);  // 100 to 106 deleted
  EXPECT_EQ(page["rows"][1]["deleted"], false);
  EXPECT_EQ(page["rows"][1]["cells"],
            Json::parse(R"([{"t":"int","v":107},{"t":"text","v":"nome 107"},{"t":"real","v":3.0},
                           {"t":"blob","v":{"head":"abcd","len":2,"mime":null}}])"));
  // A limit of 0 is raised to 1 rather than giving an empty page.
  EXPECT_EQ(rows(Json{{"limit", 0u}})["rows"].size(), 1u);
  EXPECT_EQ(rows(Json{{"limit", 5000u}})["rows"].size(), 243u);  // at most 1000
  // Only a JSON true selects deleted rows; the number 1 is answered with live ones.
  EXPECT_EQ(rows(Json{{"deleted", 1}, {"limit", 1u}})["rows"][0]["deleted"], false);
  const Json del = rows(Json{{"deleted", true}});
  EXPECT_EQ(del["total"], del["rows"].size());
  // Seven rows were deleted, but fewer may come back: SQLite can write a four-byte free-block
  // header over the start of a freed cell. In these small rows that covers the rowid, which fits
  // the null rowid expected below.
  EXPECT_GE(del["total"].get<size_t>(), 5u);
  std::set<std::string> names;
  for (const Json& r : del["rows"]) {
    EXPECT_TRUE(r["rowid"].is_null());
    EXPECT_EQ(r["deleted"], true);
    if (r["cells"][1]["t"] == "text") names.insert(r["cells"][1]["v"].get<std::string>());
  }
  EXPECT_TRUE(names.count("nome 103"));
  // Two rows before the end with room for ten gives two rows, while total still counts them all.
  const Json tail = rows(Json{{"deleted", true}, {"offset", del["total"].get<uint64_t>() - 2}, {"limit", 10u}});
  EXPECT_EQ(tail["rows"].size(), 2u);
  EXPECT_EQ(tail["total"], del["total"]);
  // A table without rowids is answered with one warning, not refused with an error.
  EXPECT_EQ(rows(Json{{"table", "w"}})["warnings"].size(), 1u);
}

TEST(DbMethods, Errors) {
  Fixture fx;
  auto err = [&](const char* method, Json p) { return test::error_of([&] { dispatch(fx.service, method, p); }); };
  EXPECT_EQ(err("db_rows", Json{{"table", "t"}}), "parâmetro 'job' ausente");
  // The id is missing here as well, so this also fixes the order of the checks: table is asked for
  // before id.
  EXPECT_EQ(err("db_rows", Json{{"job", fx.job->id}}), "parâmetro 'table' ausente");
  // Table names are matched by exact case, unlike in SQL, where T and t are the same table.
  EXPECT_EQ(err("db_rows", Json{{"job", fx.job->id}, {"id", 1u}, {"table", "T"}}), "tabela T não encontrada");
  EXPECT_EQ(err("db_info", Json{{"job", fx.job->id}, {"id", 2u}}),
            "Não é um banco SQLite (cabeçalho ausente). Se o arquivo é um banco, ele pode estar criptografado "
            "(SQLCipher) ou ter o início sobrescrito.");
  EXPECT_EQ(err("db_info", Json{{"job", "j99"}, {"id", 1u}}), "job j99 não existe");
}

}  // namespace
}  // namespace zelto
