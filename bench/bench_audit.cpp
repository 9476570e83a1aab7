// The audit trail: an append reads only the tail of the trail, so its cost
// must not grow with the trail (a short trail and one of 100 000 entries
// should append at the same rate); the verifier makes one pass over the
// whole file and is measured in bytes per second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "audit/trail.hpp"

namespace bench_audit {

namespace fs = std::filesystem;

const zelto::Environment& env() {
  static const zelto::Environment e(std::map<std::string, std::string>{{"USER", "ana"}, {"HOSTNAME", "bench"}}, 1000);
  return e;
}

fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "zelto-bench-audit-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

nlohmann::json detail(int64_t i) {
  return {{"job", "j1"}, {"source", "/dev/sdb"}, {"found", i}, {"status", "done"}};
}

// Trails made once per size, removed when the program ends.
struct Trails {
  std::map<int64_t, fs::path> made;
  ~Trails() {
    std::error_code ec;
    for (const auto& [n, p] : made) fs::remove_all(p.parent_path(), ec);
  }
};

fs::path trail_of(int64_t entries) {
  static Trails trails;
  auto it = trails.made.find(entries);
  if (it != trails.made.end()) return it->second;
  fs::path p = fresh_dir() / "auditoria.jsonl";
  for (int64_t i = 0; i < entries; ++i) zelto::audit_append(p, "scan.finish", detail(i), env());
  trails.made.emplace(entries, p);
  return p;
}

void BM_Append(benchmark::State& state) {
  const fs::path p = trail_of(state.range(0));
  int64_t i = 0;
  for (auto _ : state) zelto::audit_append(p, "scan.finish", detail(i++), env());
}
BENCHMARK(BM_Append)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const fs::path p = trail_of(state.range(0));
  const auto bytes = static_cast<int64_t>(fs::file_size(p));
  for (auto _ : state) benchmark::DoNotOptimize(zelto::audit_verify(p, env()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Verify)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace bench_audit
