/*
 * Turns the CREATE statements stored in a database into table descriptions, without a full SQL
 * grammar. sqlite_schema walks the tree rooted at page 1, decodes its records and sorts them into
 * tables, indexes and views. Each table's statement goes to sqlite_table_from_sql, which cuts out
 * the parenthesised body, splits it at its outer commas, drops table constraints and reads the
 * remaining pieces as columns. Nothing is kept between calls, so sqlite_find_table reads the
 * schema afresh each time.
 */
#include "sqlite/schema.hpp"

#include "text/utf8.hpp"

namespace zelto {

namespace {

// Keywords are ASCII, so an ASCII upper-casing finds them; other letters are
// kept as they are.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text between the first opening parenthesis and the one that closes
// it, outside quotes; up to the end when it never closes.
std::string_view body_of(std::string_view sql) {
  const size_t open = sql.find('(');
  // With no parenthesis the body is empty; split_top then gives one empty piece, column_of refuses
  // it, and the table ends up with no columns.
  if (open == std::string_view::npos) return {};
  int depth = 0;
  char quote = 0;
  for (size_t i = open; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      // A doubled quote inside a string, as in 'it''s', closes and reopens at once, so the state
      // is right again after the pair.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // In "t(a INT, b CHAR(10))" the depth goes 1, 2, 1, so the parenthesis after 10 is passed
      // over and the last one ends the body.
      if (depth == 1) return sql.substr(open + 1, i - open - 1);
      --depth;
    }
  }
  return sql.substr(open + 1);
}

std::vector<std::string_view> split_top(std::string_view body) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // Depth zero keeps commas inside a type or expression: "a DECIMAL(10,2), b TEXT" gives two
      // pieces, not three.
      pieces.push_back(trim_unicode_whitespace(body.substr(start, i - start)));
      start = i + 1;
    }
  }
  pieces.push_back(trim_unicode_whitespace(body.substr(start)));
  return pieces;
}

bool is_constraint(std::string_view piece) {
  // The word stops at a parenthesis, so "UNIQUE(a, b)" is still seen as a constraint. A quoted
  // column name gives an empty word and stays a column.
  size_t n = 0;
  while (n < piece.size() && is_word_char(piece[n])) ++n;
  const std::string w = upper_ascii(piece.substr(0, n));
  return w == "PRIMARY" || w == "UNIQUE" || w == "CHECK" || w == "FOREIGN" || w == "CONSTRAINT";
}

bool ends_type(const std::string& token) {
  // The first of these words closes the declared type: "VARCHAR(20) NOT NULL" leaves
  // "VARCHAR(20)".
  static const char* const stops[] = {"AS",      "NOT",     "NULL",      "CHECK",      "UNIQUE",    "PRIMARY",
                                      "DEFAULT", "COLLATE", "GENERATED", "REFERENCES", "CONSTRAINT"};
  for (const char* s : stops)
    if (token == s) return true;
  return false;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct ParsedColumn {
  DbColumn col;
  bool alias = false;  // INTEGER PRIMARY KEY, not DESC: stands for the rowid
};

std::optional<ParsedColumn> column_of(std::string_view piece) {
  std::string_view name_part;
  std::string name;
  if (!piece.empty() && (piece[0] == '"' || piece[0] == '[' || piece[0] == '`')) {
    const char close = piece[0] == '[' ? ']' : piece[0];
    const size_t end = piece.find(close, 1);
    // When the closing mark is absent the whole piece becomes the name, opening mark included, and
    // no type is left.
    name_part = end == std::string_view::npos ? piece : piece.substr(0, end + 1);
    std::string_view n = trim_unicode_whitespace(name_part);
    if (n.size() >= 2) {
      const char a = n.front(), z = n.back();
      if ((a == '"' && z == '"') || (a == '\'' && z == '\'') || (a == '[' && z == ']') || (a == '`' && z == '`'))
        n = n.substr(1, n.size() - 2);
    }
    name = std::string(n);
  } else {
    size_t end = 0;
    while (end < piece.size() && !is_space(piece[end])) ++end;
    name_part = piece.substr(0, end);
    name = std::string(name_part);
  }
  if (name.empty()) return std::nullopt;
  // Cuts by the raw name with its quotes, not by the unquoted one: for "id" in double quotes that
  // is 4 characters, not 2.
  const std::string_view def = trim_unicode_whitespace(piece.substr(name_part.size()));
  DbColumn col;
  col.name = std::move(name);
  for (std::string_view t : tokens(def)) {
    if (ends_type(upper_ascii(t))) break;
    if (!col.decl_type.empty()) col.decl_type += ' ';
    col.decl_type += t;
  }
  const std::string u = upper_ascii(def);
  col.pk = u.find("PRIMARY KEY") != std::string::npos;
  // SQLite makes a rowid alias only of the exact type INTEGER; "INT PRIMARY KEY" is an ordinary
  // column that stores its own values. This must be worked out before col is moved from below.
  const bool alias = col.pk && upper_ascii(col.decl_type) == "INTEGER" && u.find("DESC") == std::string::npos;
  return ParsedColumn{std::move(col), alias};
}

}  // namespace

DbTable sqlite_table_from_sql(std::string name, uint32_t rootpage, std::string sql) {
  DbTable t;
  t.name = std::move(name);
  t.rootpage = rootpage;
  const std::string u = upper_ascii(sql);
  t.without_rowid = std::string_view(trim_unicode_whitespace_end(u)).ends_with("WITHOUT ROWID");
  t.virtual_table = std::string_view(u).starts_with("CREATE VIRTUAL");
  for (std::string_view piece : split_top(body_of(sql))) {
    if (is_constraint(piece)) continue;
    if (auto parsed = column_of(piece)) {
      // Taken before the push, so it is the index this column is about to get; constraints do not
      // count. sqlite_live_rows uses it to put the rowid where the record holds null.
      if (parsed->alias) t.rowid_alias = t.columns.size();
      t.columns.push_back(std::move(parsed->col));
    }
  }
  // Moved only now, because the pieces in the loop are views into sql.
  t.sql = std::move(sql);
  return t;
}

DbSchema sqlite_schema(const SqliteDb& db) {
  DbSchema s;
  s.encoding = db.encoding == 2 ? "UTF-16 LE" : db.encoding == 3 ? "UTF-16 BE" : "UTF-8";
  // Whole pages only: 10000 bytes at 4096 a page count as 2. The page size must not be zero, so db
  // has to come from sqlite_open.
  s.file_pages = db.source->size() / db.page_size;
  s.page_size = static_cast<uint32_t>(db.page_size);
  s.pages = db.pages;
  if (s.file_pages < s.pages)
    s.warnings.push_back("Arquivo truncado: o cabeçalho indica " + std::to_string(s.pages) + " páginas, mas só há " +
                         std::to_string(s.file_pages) + ". Parte dos dados pode estar faltando.");
  std::vector<std::vector<SqlValue>> records;
  for (std::string& w : sqlite_walk_page(db, 1, [&](int64_t, ByteSpan payload) {
         // An unreadable record is left out, and the walk still goes on to the next one.
         if (auto v = sqlite_value(payload, db.encoding)) records.push_back(std::move(*v));
         return true;
       }))
    s.warnings.push_back(std::move(w));
  // A value that is not text reads as empty, so a damaged type field matches none of the kinds
  // below.
  auto text = [](const SqlValue& v) {
    const auto* t = std::get_if<std::string>(&v);
    return t ? *t : std::string();
  };
  for (auto& r : records) {
    // A schema record holds type, name, table name, root page and SQL, in that order; the check
    // keeps r[4] in range.
    if (r.size() < 5) continue;
    const std::string type = text(r[0]);
    std::string name = text(r[1]);
    if (type == "table") {
      const auto* root = std::get_if<int64_t>(&r[3]);
      // A root page that is null or not an integer becomes 0, which the row functions take as a
      // table without rows to read.
      const uint32_t rootpage = root ? static_cast<uint32_t>(static_cast<uint64_t>(*root)) : 0;
      s.tables.push_back(sqlite_table_from_sql(std::move(name), rootpage, text(r[4])));
    } else if (type == "index") {
      s.indexes.push_back(std::move(name));
    } else if (type == "view") {
      s.views.push_back(std::move(name));
    }
  }
  if (s.tables.empty()) s.warnings.push_back("Nenhuma tabela encontrada no esquema. A primeira página pode estar danificada.");
  return s;
}

// Matches the name exactly, case included, and the first match wins. Moving the table out is fine
// because the schema is a temporary that lives until the loop ends.
DbTable sqlite_find_table(const SqliteDb& db, const std::string& name) {
  for (DbTable& t : sqlite_schema(db).tables)
    if (t.name == name) return std::move(t);
  throw CoreError::message("tabela " + name + " não encontrada");
}

}  // namespace zelto
