// The found-database reader on a page-cached database of 6.9 million rows
// (about 1.27 GB, made once by make_sqlite_bench_db.py and kept in /tmp),
// against the sqlite3 command line in the same run: the row count against
// `select count(*)`, and a live walk decoding every row against
// `select * from t` into /dev/null. The reader should be at least as fast in
// both. The walk's memory growth is reported as a counter (one page at a
// time: it should stay far below 16 MiB). ZELTO_BENCH_SQLITE_ROWS makes a
// smaller database for a quick look.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "sqlite/rows.hpp"

namespace bench_sqlite {

using namespace zelto;

const std::string& bench_db() {
  static std::string path = [] {
    const char* env = std::getenv("ZELTO_BENCH_SQLITE_ROWS");
    const std::string rows = env ? env : "6900000";
    const std::string p = "/tmp/zelto-bench-sqlite-" + rows + ".db";
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) {
      const std::string script = std::string(ZELTO_SOURCE_DIR) + "/bench/make_sqlite_bench_db.py";
      if (std::system(("python3 '" + script + "' '" + p + ".tmp' " + rows + " && mv '" + p + ".tmp' '" + p + "'").c_str()) != 0)
        std::abort();
    }
    // Into the page cache before anything is measured.
    if (std::system(("cat '" + p + "' > /dev/null").c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ReaderRowCount(benchmark::State& state) {
  const SqliteDb db = sqlite_open(open_file_source(bench_db()));
  const DbTable t = sqlite_find_table(db, "t");
  for (auto _ : state) benchmark::DoNotOptimize(sqlite_row_count(db, t));
}

void BM_Sqlite3Count(benchmark::State& state) {
  const std::string cmd = "sqlite3 '" + bench_db() + "' 'select count(*) from t' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
}

void BM_ReaderLiveWalk(benchmark::State& state) {
  const SqliteDb db = sqlite_open(open_file_source(bench_db()));
  const DbTable t = sqlite_find_table(db, "t");
  const long before = max_rss_kib();
  for (auto _ : state) {
    uint64_t rows = 0;
    sqlite_walk_page(db, t.rootpage, [&](int64_t, ByteSpan payload) {
      auto v = sqlite_value(payload, db.encoding);
      benchmark::DoNotOptimize(v);
      ++rows;
      return true;
    });
    state.counters["rows"] = double(rows);
  }
  state.counters["rss_growth_MiB"] = double(max_rss_kib() - before) / 1024.0;
}

void BM_Sqlite3SelectAll(benchmark::State& state) {
  const std::string cmd = "sqlite3 '" + bench_db() + "' 'select * from t' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
}

BENCHMARK(BM_ReaderRowCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sqlite3Count)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReaderLiveWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sqlite3SelectAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace bench_sqlite
