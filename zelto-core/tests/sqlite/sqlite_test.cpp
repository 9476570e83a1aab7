// The found-database reader against databases made by Python's sqlite3 (live
// rows, counts, schema) and showdb (page layout), deleted-record recovery
// against the rows the test deleted, and hand-made damage.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <nlohmann/json.hpp>
#include <regex>

#include "limits.hpp"
#include "sqlite/rows.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

class MemSource final : public ByteSource {
 public:
  explicit MemSource(Bytes b) : b_(std::move(b)) {}
  uint64_t size() const override { return b_.size(); }
  size_t read_at(uint64_t off, std::span<uint8_t> out) const override {
    if (off >= b_.size()) return 0;
    const size_t n = std::min<uint64_t>(out.size(), b_.size() - off);
    std::memcpy(out.data(), b_.data() + off, n);
    return n;
  }

 private:
  Bytes b_;
};

SqliteDb open_bytes(Bytes b) { return sqlite_open(std::make_shared<MemSource>(std::move(b))); }

std::string script() { return (test::source_dir() / "zelto-core/tests/sqlite/make_db.py").string(); }

Json cell_json(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return Json{{"t", "null"}};
  if (const auto* i = std::get_if<int64_t>(&v)) return Json{{"t", "int"}, {"v", *i}};
  if (const auto* d = std::get_if<double>(&v)) return Json{{"t", "real"}, {"v", *d}};
  if (const auto* s = std::get_if<std::string>(&v)) return Json{{"t", "text"}, {"v", *s}};
  const auto& b = std::get<SqlBlob>(v);
  return Json{{"t", "blob"}, {"len", b.len}, {"head", b.head}};
}

// Every plain table's rows equal what Python's sqlite3 reads, in rowid order
// and with its types; counts equal count(*); the schema lists the view, the
// index and the fts5 and WITHOUT ROWID tables; the trigger is left out.
TEST(SqliteReader, LiveRowsEqualPythonsSqlite) {
  test::require_tool("python3");
  test::TempDir dir;
  struct Case {
    int page_size;
    const char* encoding;
    const char* label;
  };
  for (const Case& c : {Case{512, "UTF-8", "UTF-8"}, Case{4096, "UTF-16le", "UTF-16 LE"},
                        Case{65536, "UTF-16be", "UTF-16 BE"}}) {
    SCOPED_TRACE(std::to_string(c.page_size) + " " + c.encoding);
    const std::string base = (dir / (std::to_string(c.page_size) + c.encoding)).string();
    test::run("python3 '" + script() + "' full '" + base + "' " + std::to_string(c.page_size) + " " + c.encoding);
    const Json want = Json::parse(test::read_text(base + ".json"));
    const SqliteDb db = open_bytes(test::read_file(base + ".db"));
    EXPECT_EQ(db.page_size, uint64_t(c.page_size));
    const DbSchema s = sqlite_schema(db);
    EXPECT_EQ(s.encoding, c.label);
    EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
    EXPECT_EQ(Json(s.indexes), want["indexes"]);
    EXPECT_EQ(Json(s.views), want["views"]);
    ASSERT_EQ(s.tables.size(), want["tables"].size());
    EXPECT_EQ(s.tables.size(), 13u);
    for (const DbTable& t : s.tables) {
      SCOPED_TRACE(t.name);
      const Json& w = want["tables"].at(t.name);
      if (t.virtual_table || t.without_rowid) {
        EXPECT_EQ(sqlite_row_count(db, t), 0u);
        EXPECT_EQ(sqlite_live_rows(db, t.name, 0, 10).warnings.size(), 1u);
        continue;
      }
      EXPECT_EQ(sqlite_row_count(db, t), w["count"].get<uint64_t>());
      const DbRows rows = sqlite_live_rows(db, t.name, 0, 100000);
      EXPECT_TRUE(rows.warnings.empty());
      Json got = Json::array();
      for (const DbRow& r : rows.rows) {
        Json cells = Json::array();
        for (const auto& v : r.values) cells.push_back(cell_json(v));
        got.push_back(Json{{"rowid", *r.rowid}, {"cells", cells}});
      }
      EXPECT_TRUE(got == w["rows"]) << got.dump().substr(0, 400) << "\nwant " << w["rows"].dump().substr(0, 400);
    }
    const DbTable p = sqlite_find_table(db, "pessoas");
    EXPECT_EQ(p.rowid_alias, size_t{0});
    const DbRows page = sqlite_live_rows(db, "pessoas", 49, 1);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.total, 250u);
    EXPECT_EQ(std::get<SqlBlob>(page.rows[0].values[3]).mime, "image/jpeg");
    EXPECT_EQ(std::get<double>(page.rows[0].values[2]), 50.25);
    EXPECT_EQ(test::error_of([&] { sqlite_find_table(db, "Pessoas"); }), "tabela Pessoas não encontrada");
  }
}

// Leaf pages, their types, cell counts and first freeblocks as showdb reads
// them.
TEST(SqliteReader, PagesEqualShowdb) {
  test::require_tool("showdb");
  test::TempDir dir;
  const std::string base = (dir / "d").string();
  test::run("python3 '" + script() + "' deleted '" + base + "' 0");
  const SqliteDb db = open_bytes(test::read_file(base + ".db"));
  const auto pages = sqlite_table_pages(db, sqlite_find_table(db, "contatos").rootpage);
  ASSERT_FALSE(pages.empty());
  uint64_t cells = 0;
  Bytes buf;
  for (uint64_t n : pages) {
    const std::string out = test::run("showdb '" + base + ".db' " + std::to_string(n) + "b");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\s(\d+)\s+table leaf)"))) << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\s(\d+)\s+Number of cells)")));
    sqlite_read_page(db, n, buf);
    EXPECT_EQ(be16(buf, 3), std::stoul(m[1]));
    cells += std::stoul(m[1]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\s(\d+)\s+Offset to first freeblock)")));
    EXPECT_EQ(be16(buf, 1), std::stoul(m[1]));
  }
  EXPECT_EQ(cells, 270u);
  EXPECT_EQ(sqlite_row_count(db, sqlite_find_table(db, "contatos")), 270u);
}

// Tables made by the sqlite3 program, then rows deleted. With secure_delete
// off most deleted rows come back, and every record recovered is one of the
// deleted rows, value for value (a rowid alias column reads null: the rowid
// is in the lost cell header). With secure_delete on (Debian's sqlite3 zeroes
// what it frees) nothing is recovered at all: wiped space and the freeblock
// headers in it hold no record.
TEST(SqliteReader, DeletedRowsAreTheRowsDeleted) {
  test::require_tool("sqlite3");
  struct Shape {
    const char* table;
    const char* columns;
    std::optional<size_t> alias;  // the INTEGER PRIMARY KEY column
    size_t rows;
    size_t deletes;  // every row when equal to rows
    size_t first_deleted;  // 0: scattered deletes; else a run of rows from here
    // With secure_delete off, at least this many come back. A cell that
    // began a freeblock lost its first serial type when its payload length
    // and rowid took two bytes: only a rowid alias column (always null) is
    // known without it, so tables without one lose more; with one, every
    // deleted row comes back.
    size_t want_back;
    std::function<std::vector<SqlValue>(size_t i, std::mt19937_64& rnd)> row;
  };
  const char* first[] = {"Ana", "Bruno", "Carla", "Diego", "Eva", "Fábio", "Gil", "Helena"};
  auto blob = [](std::mt19937_64& rnd, size_t n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(rnd());
    return b;
  };
  const Shape shapes[] = {
      {"contatos", "id INTEGER PRIMARY KEY, nome TEXT, idade INTEGER", 0, 300, 30, 0, 30,
       [&](size_t i, std::mt19937_64& rnd) -> std::vector<SqlValue> {
         return {int64_t(i), std::string(first[rnd() % 8]) + " Souza " + std::to_string(1000 + i),
                 int64_t(18 + i % 60)};
       }},
      {"eventos", "id INTEGER PRIMARY KEY, quando INTEGER, valor INTEGER, tipo TEXT, dados BLOB", 0, 200, 25, 0, 25,
       [&](size_t i, std::mt19937_64& rnd) -> std::vector<SqlValue> {
         const int64_t valor = static_cast<int64_t>(i * i * 1000003) * (i % 2 ? -1 : 1);
         return {int64_t(i), int64_t(1600000000 + i * 86413), valor, std::string(i % 3 ? "entrada" : "saída"),
                 blob(rnd, 44)};
       }},
      {"notas", "titulo TEXT, corpo TEXT, nota REAL, anexo BLOB", std::nullopt, 200, 25, 0, 6,
       [&](size_t i, std::mt19937_64& rnd) -> std::vector<SqlValue> {
         std::vector<SqlValue> r{std::string("Nota ") + std::to_string(i), std::string(40 + rnd() % 60, 'a' + i % 26),
                                 double(i) * 0.37 + 0.01, std::monostate{}};
         if (i % 5) r[3] = blob(rnd, 10 + rnd() % 30);
         return r;
       }},
      {"vazia", "a TEXT, b INTEGER, c BLOB", std::nullopt, 40, 40, 0, 12,
       [&](size_t i, std::mt19937_64& rnd) -> std::vector<SqlValue> {
         return {std::string("linha ") + std::to_string(i), int64_t(i * 7), blob(rnd, 44)};
       }},
      // Neighbours freed one after another merge into one freeblock, and
      // into the unallocated gap where they reach the content area's start.
      {"seguidos", "id INTEGER PRIMARY KEY, nome TEXT, valor REAL", 0, 300, 60, 101, 48,
       [&](size_t i, std::mt19937_64&) -> std::vector<SqlValue> {
         return {int64_t(i), std::string("nome ") + std::to_string(i), i % 2 ? double(i) + 0.5 : double(3)};
       }},
  };
  auto literal = [](const SqlValue& v) -> std::string {
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      return buf;
    }
    return "'" + std::get<std::string>(v) + "'";
  };
  test::TempDir dir;
  for (const Shape& shape : shapes) {
    std::mt19937_64 rnd(11);
    std::vector<std::vector<SqlValue>> rows;
    std::string sql = std::string("CREATE TABLE ") + shape.table + "(" + shape.columns + ");\nBEGIN;\n";
    for (size_t i = 1; i <= shape.rows; ++i) {
      rows.push_back(shape.row(i, rnd));
      std::string values;
      for (size_t c = 0; c < rows.back().size(); ++c) {
        const SqlValue& v = rows.back()[c];
        // Blobs are made as text above and written as X'..' literals.
        const bool is_blob = std::string_view(shape.columns).find("BLOB") != std::string_view::npos &&
                             c + 1 == rows.back().size() && std::holds_alternative<std::string>(v);
        if (is_blob) {
          std::string hex;
          for (unsigned char ch : std::get<std::string>(v)) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", ch);
            hex += h;
          }
          values += (c ? "," : "") + std::string("X'") + hex + "'";
        } else {
          values += (c ? "," : "") + literal(v);
        }
      }
      sql += std::string("INSERT INTO ") + shape.table + " VALUES(" + values + ");\n";
    }
    sql += "COMMIT;\n";
    // Scattered deletes, in random order (every row when all go), or a run
    // of rows in ascending order.
    std::vector<size_t> order(shape.rows);
    std::iota(order.begin(), order.end(), 1);
    if (shape.first_deleted) std::rotate(order.begin(), order.begin() + static_cast<ptrdiff_t>(shape.first_deleted - 1), order.end());
    else std::shuffle(order.begin(), order.end(), rnd);
    order.resize(shape.deletes);
    sql += "BEGIN;\n";
    for (size_t i : order) sql += std::string("DELETE FROM ") + shape.table + " WHERE rowid=" + std::to_string(i) + ";\n";
    sql += "COMMIT;\n";
    // What the reader gives for each deleted row: blobs as SqlBlob, the
    // alias column null.
    std::vector<std::vector<SqlValue>> gone;
    for (size_t i : order) {
      std::vector<SqlValue> r = rows[i - 1];
      if (shape.alias) r[*shape.alias] = std::monostate{};
      if (std::string_view(shape.columns).find("BLOB") != std::string_view::npos)
        if (const auto* b = std::get_if<std::string>(&r.back())) r.back() = sqlite_blob(ByteSpan(
            reinterpret_cast<const uint8_t*>(b->data()), b->size()));
      gone.push_back(std::move(r));
    }
    for (const char* secure : {"0", "1"}) {
      SCOPED_TRACE(std::string(shape.table) + " secure_delete=" + secure);
      const auto db_path = dir / (std::string(shape.table) + secure + ".db");
      test::write_text(dir / "make.sql", std::string("PRAGMA secure_delete=") + secure + ";\n" + sql);
      test::run("sqlite3 " + test::shell_quoted(db_path) + " < " + test::shell_quoted(dir / "make.sql"));
      const SqliteDb db = open_bytes(test::read_file(db_path));
      const DbRows got = sqlite_deleted_rows(db, shape.table);
      EXPECT_EQ(got.total, got.rows.size());
      std::set<size_t> back;
      for (const DbRow& r : got.rows) {
        EXPECT_TRUE(r.deleted);
        EXPECT_FALSE(r.rowid);
        const auto it = std::find(gone.begin(), gone.end(), r.values);
        Json cells = Json::array();
        for (const auto& v : r.values) cells.push_back(cell_json(v));
        EXPECT_NE(it, gone.end()) << "not a deleted row: " << cells.dump();
        if (it != gone.end()) back.insert(static_cast<size_t>(it - gone.begin()));
      }
      if (std::string(secure) == "1") EXPECT_TRUE(got.rows.empty());
      else EXPECT_GE(back.size(), shape.want_back);
      std::printf("%s secure_delete=%s: %zu of %zu deleted rows back, %zu records\n", shape.table, secure,
                  back.size(), gone.size(), got.rows.size());
    }
  }
}

// A cut file warns; the first bytes decide whether it is a database at all.
TEST(SqliteReader, OpenAndTruncation) {
  test::TempDir dir;
  const std::string base = (dir / "d").string();
  test::run("python3 '" + script() + "' deleted '" + base + "' 0");
  Bytes db = test::read_file(base + ".db");
  struct Case {
    size_t keep;
    uint16_t page_field;
    std::string error;
  };
  const std::string not_db = "Não é um banco SQLite (cabeçalho ausente). Se o arquivo é um banco, ele pode estar "
                             "criptografado (SQLCipher) ou ter o início sobrescrito.";
  const std::string bad_size = "Tamanho de página inválido no cabeçalho do banco.";
  for (const Case& c : {Case{99, 4096, not_db}, Case{db.size(), 768, bad_size}, Case{db.size(), 256, bad_size},
                        Case{db.size(), 1, ""}}) {
    Bytes b(db.begin(), db.begin() + static_cast<ptrdiff_t>(c.keep));
    if (b.size() > 17) {
      b[16] = uint8_t(c.page_field >> 8);
      b[17] = uint8_t(c.page_field);
    }
    EXPECT_EQ(test::error_of([&] { open_bytes(b); }), c.error);
  }
  // Cut inside page 3 with `truncate`: the header still says 4 pages.
  test::run("truncate -s 10000 '" + base + ".db'");
  const SqliteDb cut = open_bytes(test::read_file(base + ".db"));
  const DbSchema s = sqlite_schema(cut);
  ASSERT_FALSE(s.warnings.empty());
  EXPECT_EQ(s.warnings[0],
            "Arquivo truncado: o cabeçalho indica 4 páginas, mas só há 2. Parte dos dados pode estar faltando.");
  Bytes page;
  EXPECT_EQ(test::error_of([&] { sqlite_read_page(cut, 0, page); }), "página 0 inválida");
  EXPECT_EQ(test::error_of([&] { sqlite_read_page(cut, 3, page); }), "página 3 fora do arquivo (banco truncado)");
}

TEST(SqliteRecord, Values) {
  struct Case {
    Bytes payload;
    std::optional<std::vector<SqlValue>> want;
  };
  const std::vector<Case> cases = {
      {{2, 1, 0xFF}, std::vector<SqlValue>{int64_t{-1}}},
      {{2, 5, 0x80, 0, 0, 0, 0, 0}, std::vector<SqlValue>{int64_t{-140737488355328}}},
      {{3, 8, 9}, std::vector<SqlValue>{int64_t{0}, int64_t{1}}},
      {{2, 10}, std::nullopt},
      {{0xA7, 0x08, 0}, std::nullopt},  // header length 5000
      {{2, 19, 'a', 'b'}, std::nullopt},  // text of 3 bytes, 2 there
      // A nine-byte serial type naming a length near 2^64 must not wrap the
      // bounds test.
      {{10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, std::nullopt},
      {{2, 0x81}, std::nullopt},  // a varint running off the header
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sqlite_value(cases[i].payload, 1), cases[i].want);
  }
  const Bytes be = {2, 21, 0, 'A', 0, 'B'};
  EXPECT_EQ(sqlite_value(be, 3), std::vector<SqlValue>{std::string("AB")});
  EXPECT_EQ(sqlite_value(be, 2), std::vector<SqlValue>{std::string("\xe4\x84\x80\xe4\x88\x80")});
}

TEST(SqliteRecord, BlobKinds) {
  Bytes jpeg(30, 0);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF, jpeg[3] = 0xE0;
  const SqlBlob j = sqlite_blob(jpeg);
  EXPECT_EQ(j.len, 30u);
  EXPECT_EQ(j.head, "ffd8ffe0" + std::string(40, '0'));
  EXPECT_EQ(j.mime, "image/jpeg");
  auto mime = [](std::string_view s) { return sqlite_blob(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size())).mime; };
  EXPECT_EQ(mime("\xFF\xD8"), std::nullopt);
  EXPECT_EQ(mime("RIFF0000WEBP"), std::nullopt);
  EXPECT_EQ(mime("RIFF0000WEBPx"), "image/webp");
  EXPECT_EQ(mime("GIF89a"), "image/gif");
  EXPECT_EQ(mime("\x89PNG"), "image/png");
  EXPECT_EQ(sqlite_blob(Bytes{0xAB, 0xCD}).head, "abcd");
}

TEST(SqliteSchema, Columns) {
  struct Case {
    std::string sql;
    std::vector<DbColumn> cols;
    std::optional<size_t> alias;
    bool without_rowid = false;
    bool virtual_table = false;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, valor REAL DEFAULT 0)",
       {{"id", "INTEGER", true}, {"nome", "TEXT", false}, {"valor", "REAL", false}}, 0},
      {"CREATE TABLE t(id integer primary key desc, x)", {{"id", "integer", true}, {"x", "", false}}, std::nullopt},
      {"CREATE TABLE t(\"first name\" VARCHAR(20), [e-mail] TEXT, `n` INT, PRIMARY KEY(n), UNIQUE(n))",
       {{"first name", "VARCHAR(20)", false}, {"e-mail", "TEXT", false}, {"n", "INT", false}}, std::nullopt},
      {"CREATE TABLE t(a DECIMAL(10, 2), b)", {{"a", "DECIMAL(10, 2)", false}, {"b", "", false}}, std::nullopt},
      {"CREATE TABLE t(checksum TEXT, CHECK(length(checksum) > 0))", {{"checksum", "TEXT", false}}, std::nullopt},
      {"CREATE TABLE t(x UNSIGNED BIG INT COLLATE NOCASE, y)", {{"x", "UNSIGNED BIG INT", false}, {"y", "", false}},
       std::nullopt},
      {"CREATE TABLE t(a, b) WITHOUT ROWID   ", {{"a", "", false}, {"b", "", false}}, std::nullopt, true},
      {"CREATE VIRTUAL TABLE f USING fts5(body)", {{"body", "", false}}, std::nullopt, false, true},
      {"CREATE TABLE t(unique_id INT, \"a(b\" TEXT)", {{"unique_id", "INT", false}, {"a(b", "TEXT", false}},
       std::nullopt},
      {"CREATE TABLE t", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbTable t = sqlite_table_from_sql("t", 2, c.sql);
    EXPECT_EQ(t.columns, c.cols);
    EXPECT_EQ(t.rowid_alias, c.alias);
    EXPECT_EQ(t.without_rowid, c.without_rowid);
    EXPECT_EQ(t.virtual_table, c.virtual_table);
  }
}

// Candidates of the deleted-record scan, read in each of the ways.
TEST(SqliteDeleted, Candidates) {
  const std::vector<DbColumn> person = {{"id", "INTEGER", true}, {"nome", "TEXT", false}, {"idade", "INTEGER", false}};
  const std::vector<DbColumn> two_numbers = {{"a", "INTEGER", false}, {"b", "REAL", false}};
  const std::vector<DbColumn> three_numbers = {{"a", "INTEGER", false}, {"b", "INTEGER", false}, {"c", "INTEGER", false}};
  // A freed cell's serial types for nome (text of 3) and idade (1 byte), then
  // its body: read with the rowid alias assumed null.
  const Bytes freed = {19, 1, 'A', 'n', 'a', 42, 0xEE};
  auto r = sqlite_decode_record(1, freed, RecordMode::Bare, true, person);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->values, (std::vector<SqlValue>{std::monostate{}, std::string("Ana"), int64_t{42}}));
  EXPECT_EQ(r->consumed, 6u);
  EXPECT_FALSE(sqlite_decode_record(1, Bytes(16, 0), RecordMode::Bare, false, person));
  EXPECT_FALSE(sqlite_decode_record(1, Bytes{19, 1, 'A', 7, 'a', 42}, RecordMode::Bare, true, person));  // BEL
  EXPECT_FALSE(sqlite_decode_record(1, Bytes{19, 1, 'A', 0xFF, 'a', 42}, RecordMode::Bare, true, person));
  EXPECT_FALSE(sqlite_decode_record(1, Bytes{1, 1, 5, 6}, RecordMode::Bare, false, two_numbers));
  EXPECT_TRUE(sqlite_decode_record(1, Bytes{1, 1, 0, 5, 6}, RecordMode::Bare, false, three_numbers));
  // Header mode: the header length byte must end exactly at the types.
  EXPECT_TRUE(sqlite_decode_record(1, Bytes{4, 0, 19, 1, 'A', 'n', 'a', 42}, RecordMode::Header, false, person));
  EXPECT_FALSE(sqlite_decode_record(1, Bytes{5, 0, 19, 1, 'A', 'n', 'a', 42}, RecordMode::Header, false, person));
  // Nine-byte serial types saturate the body length instead of wrapping it.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 1, 2};
  EXPECT_FALSE(sqlite_decode_record(1, huge, RecordMode::Bare, false, two_numbers));
  EXPECT_FALSE(sqlite_decode_record(1, huge, RecordMode::Bare, false, {{"a", "", false}, {"b", "", false}}));
}

// What SQLite never writes is no deleted record: a value in the rowid alias
// column, an integer wider than it needs, 0 or 1 with a body byte, a number
// in a TEXT column, a whole real where the affinity makes it an integer, a
// body of zeros only; a whole cell whose payload length is not its record's.
TEST(SqliteDeleted, OnlyWhatSqliteWrites) {
  const std::vector<DbColumn> person = {{"id", "INTEGER", true}, {"nome", "TEXT", false}, {"idade", "INTEGER", false}};
  const std::vector<DbColumn> mixed = {{"a", "TEXT", false}, {"b", "INTEGER", false}, {"c", "BLOB", false}};
  const std::vector<DbColumn> numbers = {{"a", "INTEGER", false}, {"b", "REAL", false}, {"c", "NUMERIC", false}};
  const std::vector<DbColumn> blobs = {{"a", "BLOB", false}, {"b", "", false}, {"c", "BLOB", false}};
  auto real = [](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return out;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    const std::vector<DbColumn>* columns;
    std::optional<size_t> alias;
    RecordMode mode;
    Bytes bytes;
    bool record;
  };
  const Case cases[] = {
      {"alias null", &person, 0, RecordMode::Bare, {0, 19, 1, 'A', 'n', 'a', 42}, true},
      {"alias holding a value", &person, 0, RecordMode::Bare, {1, 19, 1, 7, 'A', 'n', 'a', 42}, false},
      {"the same without an alias", &person, std::nullopt, RecordMode::Bare, {1, 19, 1, 7, 'A', 'n', 'a', 42}, true},
      {"42 in two bytes", &person, 0, RecordMode::Bare, {0, 19, 2, 'A', 'n', 'a', 0, 42}, false},
      {"0 in one byte", &person, 0, RecordMode::Bare, {0, 19, 1, 'A', 'n', 'a', 0}, false},
      {"0 as type 8", &person, 0, RecordMode::Bare, {0, 19, 8, 'A', 'n', 'a'}, true},
      {"a number in a TEXT column", &mixed, std::nullopt, RecordMode::Bare, {1, 1, 14, 5, 6, 0xAB}, false},
      {"text in the TEXT column", &mixed, std::nullopt, RecordMode::Bare, {15, 1, 14, 'x', 6, 0xAB}, true},
      {"2.5, 2.5, 2.5", &numbers, std::nullopt, RecordMode::Bare, cat({{7, 7, 7}, real(2.5), real(2.5), real(2.5)}), true},
      {"whole real in INTEGER", &numbers, std::nullopt, RecordMode::Bare, cat({{7, 7, 7}, real(2), real(2.5), real(2.5)}), false},
      {"whole real in REAL", &numbers, std::nullopt, RecordMode::Bare, cat({{7, 7, 7}, real(2.5), real(3), real(2.5)}), false},
      {"whole real in NUMERIC", &numbers, std::nullopt, RecordMode::Bare, cat({{7, 7, 7}, real(2.5), real(2.5), real(-4)}), false},
      {"real too large for an integer", &numbers, std::nullopt, RecordMode::Bare, cat({{7, 7, 7}, real(1e30), real(1e30), real(1e30)}), true},
      {"NaN", &numbers, std::nullopt, RecordMode::Bare, cat({{7, 7, 7}, real(2.5), real(std::nan("")), real(2.5)}), false},
      {"blobs of zeros", &blobs, std::nullopt, RecordMode::Bare, {14, 14, 14, 0, 0, 0}, false},
      {"blobs with a byte", &blobs, std::nullopt, RecordMode::Bare, {14, 14, 14, 0, 1, 0}, true},
      {"whole cell", &person, 0, RecordMode::Cell, {8, 0x81, 0x05, 4, 0, 19, 1, 'A', 'n', 'a', 42}, true},
      {"cell of another length", &person, 0, RecordMode::Cell, {9, 0x81, 0x05, 4, 0, 19, 1, 'A', 'n', 'a', 42}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite_decode_record(1, c.bytes, c.mode, false, *c.columns, c.alias).has_value(), c.record);
  }
  // A whole cell reports the bytes of its length and rowid as consumed.
  const auto cell = sqlite_decode_record(1, cases[16].bytes, RecordMode::Cell, false, person, 0);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->consumed, 11u);
}

// Hand-made damage: a root pointing at itself, an overflow chain looping on
// one page, and a hundred and fifty cells sharing one sound chain answer at
// once, with warnings, and build no payload twice.
// A freeblock chain that loops, on one block or back to an earlier one,
// ends at the block met again: each deleted record left in the blocks is
// recovered once (a loop on one block had it searched, and its record
// recovered, two thousand times: seconds on a large page).
TEST(SqliteDamage, FreeblockChainsThatLoop) {
  struct Case {
    const char* what;
    uint16_t first_next;   // the first block's link
    uint16_t second_next;  // the second block's link
  };
  const Case cases[] = {
      {"a block that links to itself", 200, 0},
      {"the second block links back to the first", 300, 200},
      {"a proper chain of two", 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t ps = 512;
    Bytes b(ps * 2, 0);
    const std::string magic("SQLite format 3\0", 16);
    std::memcpy(b.data(), magic.data(), 16);
    b[16] = 2, b[17] = 0;  // 512
    b[31] = 2;
    b[59] = 1;
    // Page 1: schema leaf with one table entry rooted at page 2.
    const std::string sql = "CREATE TABLE t(a, b)";
    Bytes rec = {6, 23, 15, 15, 1, uint8_t(13 + 2 * sql.size())};
    for (char ch : std::string("tablett")) rec.push_back(uint8_t(ch));
    rec.push_back(2);
    rec.insert(rec.end(), sql.begin(), sql.end());
    Bytes cell = {uint8_t(rec.size()), 1};
    cell.insert(cell.end(), rec.begin(), rec.end());
    const size_t c1 = ps - cell.size();
    std::memcpy(&b[c1], cell.data(), cell.size());
    b[100] = 13, b[104] = 1, b[105] = uint8_t(c1 >> 8), b[106] = uint8_t(c1), b[108] = uint8_t(c1 >> 8),
    b[109] = uint8_t(c1);
    // Page 2: a leaf without cells whose content area begins at 200, with
    // two freeblocks of 60 bytes at 200 and 300, each holding the remains
    // of a deleted row ('olá', 42) and ('mundo', 7).
    uint8_t* p2 = &b[ps];
    p2[0] = 13, p2[1] = 0, p2[2] = 200, p2[5] = 0, p2[6] = 200;
    auto block = [&](size_t at, uint16_t next, std::string_view text, uint8_t n) {
      p2[at] = uint8_t(next >> 8), p2[at + 1] = uint8_t(next), p2[at + 3] = 60;
      const Bytes r = {3, uint8_t(13 + 2 * text.size()), 1};
      std::memcpy(p2 + at + 4, r.data(), r.size());
      std::memcpy(p2 + at + 7, text.data(), text.size());
      p2[at + 7 + text.size()] = n;
    };
    block(200, c.first_next, "olá", 42);
    block(300, c.second_next, "mundo", 7);
    const SqliteDb db = open_bytes(b);
    ASSERT_EQ(sqlite_schema(db).tables.size(), 1u);
    const DbRows rows = sqlite_deleted_rows(db, "t");
    std::vector<std::string> got;
    for (const DbRow& r : rows.rows) {
      ASSERT_EQ(r.values.size(), 2u);
      got.push_back(std::get<std::string>(r.values[0]) + "/" + std::to_string(std::get<int64_t>(r.values[1])));
    }
    const std::vector<std::string> want =
        c.first_next == 200 ? std::vector<std::string>{"olá/42"} : std::vector<std::string>{"olá/42", "mundo/7"};
    EXPECT_EQ(got, want);
  }
}

TEST(SqliteDamage, LoopsAndSharedChains) {
  struct Case {
    const char* what;
    uint16_t payload;     // bytes; the local part is 39 on these pages
    uint8_t next;         // page 4's next overflow page
    size_t rows;          // rows that still read
  };
  for (const Case& c : {Case{"chain looping on page 4", 1500, 4, 0}, Case{"one chain for every cell", 547, 0, 1}}) {
    SCOPED_TRACE(c.what);
    const uint64_t ps = 512;
    Bytes b(ps * 4, 0);
    const std::string magic("SQLite format 3\0", 16);
    std::memcpy(b.data(), magic.data(), 16);
    b[16] = 2, b[17] = 0;  // 512
    b[31] = 4;
    b[59] = 1;
    // Page 1: schema leaf with one table entry rooted at page 2.
    const std::string sql = "CREATE TABLE t(a, b)";
    Bytes rec = {6, 23, 15, 15, 1, uint8_t(13 + 2 * sql.size())};
    for (char ch : std::string("tablett")) rec.push_back(uint8_t(ch));
    rec.push_back(2);
    rec.insert(rec.end(), sql.begin(), sql.end());
    Bytes cell = {uint8_t(rec.size()), 1};
    cell.insert(cell.end(), rec.begin(), rec.end());
    const size_t c1 = ps - cell.size();
    std::memcpy(&b[c1], cell.data(), cell.size());
    b[100] = 13, b[104] = 1, b[105] = uint8_t(c1 >> 8), b[106] = uint8_t(c1), b[108] = uint8_t(c1 >> 8),
    b[109] = uint8_t(c1);
    // Page 2: interior; its one cell points at itself, its right child is
    // the leaf, page 3.
    uint8_t* p2 = &b[ps];
    p2[0] = 5, p2[4] = 1, p2[11] = 3, p2[12] = 0x01, p2[13] = 0x00;
    p2[0x100 + 3] = 2;
    // Page 3: 150 cell pointers, all at one cell whose overflow chain starts
    // at page 4.
    uint8_t* p3 = &b[2 * ps];
    const uint32_t cells = 150;
    p3[0] = 13, p3[4] = uint8_t(cells);
    const size_t at = 400;
    for (uint32_t i = 0; i < cells; ++i) p3[8 + 2 * i] = uint8_t(at >> 8), p3[9 + 2 * i] = uint8_t(at);
    p3[at] = uint8_t(0x80 | (c.payload >> 7)), p3[at + 1] = uint8_t(c.payload & 0x7F), p3[at + 2] = 1;
    p3[at + 3] = 3;  // record header: length 3, then types 0 (null) and 1 (int)
    p3[at + 4] = 0, p3[at + 5] = 1, p3[at + 6] = 42;
    p3[at + 3 + 39 + 3] = 4;  // first overflow page
    b[3 * ps + 3] = c.next;
    const auto t0 = std::chrono::steady_clock::now();
    const SqliteDb db = open_bytes(b);
    const DbSchema s = sqlite_schema(db);
    ASSERT_EQ(s.tables.size(), 1u);
    const DbRows rows = sqlite_live_rows(db, "t", 0, 1000);
    EXPECT_EQ(rows.rows.size(), c.rows);
    EXPECT_EQ(rows.warnings.size(), limits::kSqliteMaxWalkWarnings);
    EXPECT_EQ(rows.warnings[0], "célula ilegível na página 3");
    EXPECT_EQ(sqlite_row_count(db, s.tables[0]), cells);
    // Bounded walks end at once; an unbounded one would not end at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace zelto
