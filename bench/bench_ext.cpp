// The ext reader over ext4 volumes holding 100,000 deleted files (10 folders
// of 10,000, written through a loop mount and deleted by the kernel; three in
// four are tiny files kept in their inodes), against sleuthkit's `fls -r -d`
// on the same image.
//
// The images (1, 2 and 4 GiB, the same files in each) are made once by
// bench/make_ext_folders.sh and kept in the build tree's bench-fixtures
// folder; they need root and loop devices. BM_ExtScan/G lists the G GiB
// image: the cost should grow with the inode tables and the journal, i.e.
// linearly with the volume (the fitted complexity is printed as BigO).
// BM_ExtVersusFls times one full listing of the 2 GiB image by each, in the
// same process, and reports the ratio as the counter "speedup". Page-cached:
// each image is read once before it is timed.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "fs/ext/reader.hpp"
#include "source/byte_source.hpp"

namespace bench_ext {

namespace fs = std::filesystem;

constexpr uint64_t kFilesPerFolder = 10000;

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The image of `gib` GiB, built on first use and read once into the page cache.
const std::string& image_path(int gib) {
  static std::map<int, std::string> paths;
  if (const auto it = paths.find(gib); it != paths.end()) return it->second;
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
  fs::create_directories(dir);
  const fs::path img = dir / ("ext4-folders-" + std::to_string(gib) + "g-v3.img");
  if (!fs::exists(img)) {
    const fs::path tmp = dir / (img.filename().string() + ".tmp");
    const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_ext_folders.sh") + " " +
                            quote(tmp.string()) + " " + std::to_string(gib) + "G " + std::to_string(kFilesPerFolder) +
                            " >/dev/null 2>&1";
    std::fprintf(stderr, "building %s (a minute or two)...\n", img.c_str());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_ext_folders.sh failed");
    fs::rename(tmp, img);
  }
  const int warmed = std::system(("cat " + quote(img.string()) + " > /dev/null").c_str());
  (void)warmed;  // a failed warm-up only makes the first timing colder
  return paths.emplace(gib, img.string()).first->second;
}

uint64_t list(const zelto::SourcePtr& src) {
  std::atomic<uint64_t> ids{0};
  uint64_t files = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++files; }};
  zelto::scan_ext(ctx, 0);
  return files;
}

void BM_ExtScan(benchmark::State& state) {
  const int gib = static_cast<int>(state.range(0));
  const auto src = zelto::open_file_source(image_path(gib));
  uint64_t files = 0;
  for (auto _ : state) {
    files = list(src);
    benchmark::DoNotOptimize(files);
  }
  state.SetComplexityN(gib);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ExtScan)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_ExtVersusFls(benchmark::State& state) {
  const std::string& img = image_path(2);
  const auto src = zelto::open_file_source(img);
  const std::string cmd = "fls -r -d " + quote(img) + " | wc -l";
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    const uint64_t ours = list(src);
    const double ours_s = seconds_since(t);

    t = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run fls");
    unsigned long lines = 0;
    if (std::fscanf(p, "%lu", &lines) != 1) lines = 0;
    if (pclose(p) != 0 || lines == 0) {
      state.SkipWithError("fls -r -d failed (sleuthkit missing?)");
      return;
    }
    const double fls_s = seconds_since(t);

    state.SetIterationTime(ours_s + fls_s);
    state.counters["zelto_s"] = ours_s;
    state.counters["fls_s"] = fls_s;
    state.counters["speedup"] = fls_s / ours_s;
    state.counters["zelto_files"] = static_cast<double>(ours);
    state.counters["fls_lines"] = static_cast<double>(lines);
  }
}
BENCHMARK(BM_ExtVersusFls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace bench_ext
