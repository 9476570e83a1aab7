// The HFS+ reader over an xorriso volume of 100,000 files (10 folders of
// 10,000) whose catalog leaf nodes were all emptied, so every file record
// lies in free space as a deleted one, against sleuthkit's `fls -f hfs -r`
// on the volume as written (it cannot list records in free space, so it
// gets the live catalog: the same records).
//
// The images are made once by bench/make_hfs_folders.sh and kept in the
// build tree's bench-fixtures folder (xorriso, python3 and mmls).
// BM_HfsScan/K lists the volume of K × 10,000 files: the cost should grow
// linearly with the catalog (the fitted complexity is printed as BigO).
// BM_HfsVersusFls times full listings of the 100,000-file volume by each,
// in alternating rounds of the same run, and reports the ratio of the
// medians as "speedup" with its spread and the load.
// Page-cached: each image is read once before it is timed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/hfs/reader.hpp"
#include "source/byte_source.hpp"

namespace bench_hfsplus {

namespace fs = std::filesystem;

std::string quote(const std::string& s) { return "'" + s + "'"; }

struct Volume {
  std::string live, gone;
  uint64_t sector = 0;
};

// The images of `tenk` × 10,000 files, built on first use and read once into
// the page cache.
const Volume& volume(int tenk) {
  static std::map<int, Volume> volumes;
  if (const auto it = volumes.find(tenk); it != volumes.end()) return it->second;
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
  fs::create_directories(dir);
  const fs::path base = dir / ("hfs-folders-" + std::to_string(tenk) + "0k");
  const fs::path sector_file = base.string() + ".sector";
  if (!fs::exists(sector_file)) {
    const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_hfs_folders.sh") + " " +
                            quote(base.string()) + " " + std::to_string(tenk * 1000) + " > " +
                            quote(sector_file.string() + ".tmp") + " 2>/dev/null";
    std::fprintf(stderr, "building %s (a minute or two)...\n", base.c_str());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_hfs_folders.sh failed");
    fs::rename(sector_file.string() + ".tmp", sector_file);
  }
  Volume v{base.string() + ".live.iso", base.string() + ".gone.iso", 0};
  std::ifstream(sector_file) >> v.sector;
  for (const std::string& p : {v.live, v.gone}) {
    const int warmed = std::system(("cat " + quote(p) + " > /dev/null").c_str());
    (void)warmed;  // a failed warm-up only makes the first timing colder
  }
  return volumes.emplace(tenk, v).first->second;
}

uint64_t list(const zelto::SourcePtr& src, uint64_t start) {
  std::atomic<uint64_t> ids{0};
  uint64_t files = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++files; }};
  zelto::scan_hfsplus(ctx, start);
  return files;
}

void BM_HfsScan(benchmark::State& state) {
  const int tenk = static_cast<int>(state.range(0));
  const Volume& v = volume(tenk);
  const auto src = zelto::open_file_source(v.gone);
  uint64_t files = 0;
  for (auto _ : state) {
    files = list(src, v.sector * 512);
    benchmark::DoNotOptimize(files);
  }
  state.SetComplexityN(tenk);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_HfsScan)->Arg(1)->Arg(2)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The load average over the last minute, as `uptime` prints it first.
double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of one listing by each, alternating, so that both meet the same
// load: the speedup is the ratio of the medians, speedup_lo / speedup_hi its
// worst and best pairing (slowest of ours against fastest fls, and the
// reverse), zelto_first_s our first listing in this process (a cold
// allocator, as a scan that starts does), load the one-minute load average.
void BM_HfsVersusFls(benchmark::State& state) {
  constexpr int kRounds = 5;
  const Volume& v = volume(10);
  const auto src = zelto::open_file_source(v.gone);
  const std::string cmd = "fls -f hfs -o " + std::to_string(v.sector) + " -r " + quote(v.live) + " | wc -l";
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    uint64_t files = 0;
    unsigned long lines = 0;
    const double load_before = load_average();
    for (int round = 0; round < kRounds; ++round) {
      auto t = std::chrono::steady_clock::now();
      files = list(src, v.sector * 512);
      ours.push_back(seconds_since(t));

      t = std::chrono::steady_clock::now();
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) throw std::runtime_error("cannot run fls");
      if (std::fscanf(p, "%lu", &lines) != 1) lines = 0;
      if (pclose(p) != 0 || lines == 0) {
        state.SkipWithError("fls -f hfs -r failed (sleuthkit missing?)");
        return;
      }
      theirs.push_back(seconds_since(t));
    }
    const auto [ours_min, ours_max] = std::minmax_element(ours.begin(), ours.end());
    const auto [fls_min, fls_max] = std::minmax_element(theirs.begin(), theirs.end());
    state.SetIterationTime(median(ours) + median(theirs));
    state.counters["zelto_s"] = median(ours);
    state.counters["zelto_first_s"] = ours.front();
    state.counters["fls_s"] = median(theirs);
    state.counters["speedup"] = median(theirs) / median(ours);
    state.counters["speedup_lo"] = *fls_min / *ours_max;
    state.counters["speedup_hi"] = *fls_max / *ours_min;
    state.counters["zelto_files"] = static_cast<double>(files);
    state.counters["fls_lines"] = static_cast<double>(lines);
    state.counters["load"] = (load_before + load_average()) / 2;
  }
}
BENCHMARK(BM_HfsVersusFls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace bench_hfsplus
