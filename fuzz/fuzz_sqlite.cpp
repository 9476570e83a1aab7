// Arbitrary bytes as a found SQLite database: open, schema, every table's
// live rows, row count and deleted records. Nothing may crash, loop or read
// outside the file; pages answered are never more than asked. Seeds: any
// database made by the sqlite3 command line.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "limits.hpp"
#include "sqlite/rows.hpp"

namespace fuzz_sqlite_local {

using zelto::fuzz::check;

class MemSource final : public zelto::ByteSource {
 public:
  MemSource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint64_t size() const override { return n_; }
  size_t read_at(uint64_t off, std::span<uint8_t> out) const override {
    if (off >= n_) return 0;
    const size_t k = std::min<uint64_t>(out.size(), n_ - off);
    std::memcpy(out.data(), d_ + off, k);
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

ZELTO_FUZZ_TARGET(fuzz_sqlite) {
  zelto::SqliteDb db;
  try {
    db = zelto::sqlite_open(std::make_shared<MemSource>(data, size));
  } catch (const zelto::CoreError&) {
    return 0;
  }
  const zelto::DbSchema s = zelto::sqlite_schema(db);
  check(s.warnings.size() <= zelto::limits::kSqliteMaxWalkWarnings + 2);
  for (const auto& t : s.tables) {
    (void)zelto::sqlite_row_count(db, t);
    try {
      const auto live = zelto::sqlite_live_rows(db, t.name, 1, 20);
      check(live.rows.size() <= 20);
      const auto del = zelto::sqlite_deleted_rows(db, t.name);
      check(del.total == del.rows.size());
    } catch (const zelto::CoreError&) {
    }
  }
  zelto::sqlite_value(zelto::ByteSpan(data, size), 1);
  return 0;
}

}  // namespace fuzz_sqlite_local
