// The exFAT reader over volumes with 4 KiB clusters, against sleuthkit's
// `fls -r -d` on the same image:
//   - "folders": 99,990 deleted files (10 folders of 10,000, written and
//     deleted through exfat-fuse but for the last of each folder), made by
//     bench/make_exfat_folders.sh in 1, 2 and 4 GiB volumes;
//   - "subfolders": 100,000 files in 10 folders of 10 sub-folders written
//     side by side, 20 sub-folders (20,000 files) removed with `rm -rf`, so
//     their directories lie in clusters apart and most of their files are
//     found by the search for lost folders (bench/make_exfat_subfolders.sh,
//     2 GiB).
//
// The images are made once and kept in the build tree's bench-fixtures
// folder; they need root, FUSE and loop devices. BM_ExfatScan/G lists the G
// GiB "folders" image: the directories are the same size in each, so the
// cost should grow only with the allocation bitmap and the free space the
// search for lost folders reads, i.e. at most linearly with the volume (the
// fitted complexity is printed as BigO). BM_ExfatVersusFls/<image> times one
// full listing of a 2 GiB image by each, in the same process, and reports
// the ratio as the counter "speedup". Page-cached: each image is read once
// before it is timed.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <stdexcept>
#include <string>

#include "fs/exfat/reader.hpp"
#include "source/byte_source.hpp"

namespace bench_exfat {

namespace fs = std::filesystem;

constexpr uint64_t kFilesPerFolder = 10000;
constexpr uint64_t kFilesPerSubfolder = 1000;

std::string quote(const std::string& s) { return "'" + s + "'"; }

enum class Shape { Folders, Subfolders };

// The image of `gib` GiB, built on first use and read once into the page cache.
const std::string& image_path(Shape shape, int gib) {
  static std::map<std::pair<Shape, int>, std::string> paths;
  if (const auto it = paths.find({shape, gib}); it != paths.end()) return it->second;
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
  fs::create_directories(dir);
  const bool folders = shape == Shape::Folders;
  const fs::path img =
      dir / ((folders ? "exfat-folders-v2-" : "exfat-subfolders-v1-") + std::to_string(gib) + "g.img");
  if (!fs::exists(img)) {
    const fs::path tmp = dir / (img.filename().string() + ".tmp");
    const std::string script = folders ? "make_exfat_folders.sh" : "make_exfat_subfolders.sh";
    const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/" + script) + " " + quote(tmp.string()) +
                            " " + std::to_string(gib) + "G " +
                            std::to_string(folders ? kFilesPerFolder : kFilesPerSubfolder) + " >/dev/null 2>&1";
    std::fprintf(stderr, "building %s (a few minutes)...\n", img.c_str());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/" + script + " failed");
    fs::rename(tmp, img);
  }
  const int warmed = std::system(("cat " + quote(img.string()) + " > /dev/null").c_str());
  (void)warmed;  // a failed warm-up only makes the first timing colder
  return paths.emplace(std::make_pair(shape, gib), img.string()).first->second;
}

uint64_t list(const zelto::SourcePtr& src) {
  std::atomic<uint64_t> ids{0};
  uint64_t files = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++files; }};
  zelto::scan_exfat(ctx, 0);
  return files;
}

void BM_ExfatScan(benchmark::State& state) {
  const int gib = static_cast<int>(state.range(0));
  const auto src = zelto::open_file_source(image_path(Shape::Folders, gib));
  uint64_t files = 0;
  for (auto _ : state) {
    files = list(src);
    benchmark::DoNotOptimize(files);
  }
  state.SetComplexityN(gib);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ExfatScan)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_ExfatVersusFls(benchmark::State& state) {
  const std::string& img = image_path(state.range(0) == 0 ? Shape::Folders : Shape::Subfolders, 2);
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
// 0: the "folders" image, 1: the "subfolders" one.
BENCHMARK(BM_ExfatVersusFls)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace bench_exfat
