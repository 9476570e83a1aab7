// The raw text search over a 2 GiB image of random bytes with planted terms,
// read from the page cache, against grep and ripgrep counting the same term
// in the same run: one term with case kept and UTF-8 only, and the request's
// defaults (case ignored, UTF-8 and UTF-16) against grep -i with both
// encodings as its pattern list. Half the image is measured too, to show the
// time grows with the image.
//   ZELTO_SEARCH_BENCH_DIR: where the image is kept between runs (default /tmp).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "search/text_search.hpp"
#include "source/byte_source.hpp"
#include "noise.hpp"

namespace bench_search {

namespace fs = std::filesystem;

constexpr uint64_t kImage = 2ull << 30;

fs::path work_dir() {
  const char* d = std::getenv("ZELTO_SEARCH_BENCH_DIR");
  return d ? fs::path(d) : fs::path("/tmp");
}

// The image (made once): random bytes, "Fatura" every 4 MiB as UTF-8 and as
// UTF-16LE, "FATURA" every 8 MiB.
const fs::path& image() {
  static const fs::path path = [] {
    fs::path p = work_dir() / "zelto-search-bench.img";
    if (fs::exists(p) && fs::file_size(p) == kImage) return p;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1u << 20);
    zelto::bench::Noise noise;
    for (uint64_t mib = 0; mib < kImage >> 20; ++mib) {
      noise.fill(std::span<char>(block));
      if (mib % 4 == 1) std::copy_n("Fatura", 6, block.begin() + 1000);
      if (mib % 4 == 2) std::copy_n("F\0a\0t\0u\0r\0a\0", 12, block.begin() + 3001);
      if (mib % 8 == 3) std::copy_n("FATURA", 6, block.begin() + 77);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

void warm(const fs::path& p) {
  std::string cmd = "cat '" + p.string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// The tool's count goes to a file: GNU grep stops at the first match when its
// output is /dev/null.
void run_tool(benchmark::State& state, std::string cmd) {
  cmd += " > '" + (work_dir() / "zelto-search-bench.count").string() + "'";
  warm(image());
  for (auto _ : state)
    if (std::system(cmd.c_str()) > 256) state.SkipWithError(("failed: " + cmd).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void run_search(benchmark::State& state, const zelto::SearchOpts& opts, uint64_t length) {
  warm(image());
  auto file = zelto::open_file_source(image().string());
  zelto::SliceSource src(file, 0, length);
  uint64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    zelto::search_source(
        src, opts, [] { return false; }, [](uint64_t, uint64_t) {},
        [&hits](const zelto::SearchHit&) {
          ++hits;
          return true;
        });
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

const zelto::SearchOpts kOneTerm{{"Fatura"}, 1u << 30, false, false};
const zelto::SearchOpts kDefaults{{"Fatura"}, 1u << 30, true, true};

void BM_SearchOneTerm(benchmark::State& s) { run_search(s, kOneTerm, kImage); }
void BM_SearchOneTermHalfImage(benchmark::State& s) { run_search(s, kOneTerm, kImage / 2); }
void BM_GrepOneTerm(benchmark::State& s) { run_tool(s, "grep -c -a -F Fatura '" + image().string() + "'"); }
void BM_RipgrepOneTerm(benchmark::State& s) {
  if (std::system("command -v rg >/dev/null") != 0) return s.SkipWithError("rg missing");
  run_tool(s, "rg -c -a -F Fatura '" + image().string() + "'");
}
void BM_SearchDefaults(benchmark::State& s) { run_search(s, kDefaults, kImage); }
void BM_GrepDefaults(benchmark::State& s) {
  const fs::path patterns = work_dir() / "zelto-search-bench.patterns";
  {
    std::ofstream out(patterns, std::ios::binary | std::ios::trunc);
    out.write("fatura\nf\0a\0t\0u\0r\0a\0\n", 20);
  }
  run_tool(s, "LC_ALL=C grep -c -a -F -i -f '" + patterns.string() + "' '" + image().string() + "'");
}

BENCHMARK(BM_SearchOneTerm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SearchOneTermHalfImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepOneTerm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RipgrepOneTerm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SearchDefaults)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepDefaults)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace bench_search
