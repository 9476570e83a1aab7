// The found-database reader against databases made by Python's sqlite3 (live
// rows, counts, schema) and showdb (page layout), deleted-record recovery
// against the rows the test deleted, and hand-made damage.

#include <gtest/gtest.h>

#include <chrono>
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

// 300 rows with 30 scattered deletes: most deleted rows come back, marked
// deleted; with secure_delete on none of their texts does.
TEST(SqliteReader, DeletedRowsAgainstTheDeletes) {
  test::require_tool("python3");
  test::TempDir dir;
  for (const char* secure : {"0", "1"}) {
    SCOPED_TRACE(secure);
    const std::string base = (dir / (std::string("d") + secure)).string();
    test::run("python3 '" + script() + "' deleted '" + base + "' " + secure);
    const Json want = Json::parse(test::read_text(base + ".json"));
    const SqliteDb db = open_bytes(test::read_file(base + ".db"));
    const DbRows rows = sqlite_deleted_rows(db, "contatos");
    const DbRows live = sqlite_live_rows(db, "contatos", 0, 1000);
    std::set<std::string> deleted(want["deleted"].begin(), want["deleted"].end());
    std::set<std::string> live_names;
    for (const auto& r : live.rows) live_names.insert(std::get<std::string>(r.values[1]));
    size_t back = 0, others = 0;
    for (const DbRow& r : rows.rows) {
      EXPECT_TRUE(r.deleted);
      EXPECT_FALSE(r.rowid);
      const auto* name = r.values.size() > 1 ? std::get_if<std::string>(&r.values[1]) : nullptr;
      if (name && deleted.count(*name)) ++back;
      else ++others;
    }
    EXPECT_EQ(rows.total, rows.rows.size());
    std::printf("secure_delete=%s: %zu of 30 deleted rows back, %zu other records\n", secure, back, others);
    if (std::string(secure) == "0") EXPECT_GE(back, 24u);
    else EXPECT_EQ(back, 0u);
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

// Candidates of the deleted-record scan, read in each of the three ways.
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
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace zelto
