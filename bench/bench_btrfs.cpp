// The Btrfs reader over a 2 GiB volume whose 100,000 files (10 folders of
// 10,000, written through a loop mount) were deleted, so that only older
// leaves in the metadata chunks know them; against btrfs-find-root, which
// also scans the metadata chunks for older tree roots, on the same image.
//
// The image is made once by bench/make_btrfs_folders.sh and kept in the
// build tree's bench-fixtures folder; it needs root and loop devices.
// BM_BtrfsScan lists it; BM_BtrfsVersusFindRoot times one full listing and
// one btrfs-find-root run in the same process and reports the ratio as the
// counter "speedup". Page-cached: the image is read once before it is timed,
// and again before each tool's timing in the comparison.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fs/btrfs/reader.hpp"
#include "source/byte_source.hpp"

namespace bench_btrfs {

namespace fs = std::filesystem;

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Reads the image once so that the timing that follows finds it in the page
// cache: on a busy machine other work may have pushed it out since.
void warm(const std::string& img) {
  const int warmed = std::system(("cat " + quote(img) + " > /dev/null").c_str());
  (void)warmed;  // a failed warm-up only makes the timing colder
}

const std::string& image_path() {
  static const std::string path = [] {
    const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
    fs::create_directories(dir);
    const fs::path img = dir / "btrfs-folders-2g-v1.img";
    if (!fs::exists(img)) {
      const fs::path tmp = dir / (img.filename().string() + ".tmp");
      const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_btrfs_folders.sh") + " " +
                              quote(tmp.string()) + " 2G 10000 >/dev/null 2>&1";
      std::fprintf(stderr, "building %s (a minute or two)...\n", img.c_str());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_btrfs_folders.sh failed");
      fs::rename(tmp, img);
    }
    return img.string();
  }();
  warm(path);
  return path;
}

uint64_t list(const zelto::SourcePtr& src) {
  std::atomic<uint64_t> ids{0};
  uint64_t files = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++files; }};
  zelto::scan_btrfs(ctx, 0);
  return files;
}

void BM_BtrfsScan(benchmark::State& state) {
  const auto src = zelto::open_file_source(image_path());
  uint64_t files = 0;
  for (auto _ : state) {
    files = list(src);
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_BtrfsScan)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_BtrfsVersusFindRoot(benchmark::State& state) {
  const std::string& img = image_path();
  const auto src = zelto::open_file_source(img);
  const std::string cmd = "btrfs-find-root " + quote(img) + " 2>&1 | wc -l";
  for (auto _ : state) {
    warm(img);
    auto t = std::chrono::steady_clock::now();
    const uint64_t ours = list(src);
    const double ours_s = seconds_since(t);
    warm(img);
    t = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run btrfs-find-root");
    unsigned long lines = 0;
    if (std::fscanf(p, "%lu", &lines) != 1) lines = 0;
    if (pclose(p) != 0 || lines == 0) {
      state.SkipWithError("btrfs-find-root failed (btrfs-progs missing?)");
      return;
    }
    const double theirs_s = seconds_since(t);
    state.SetIterationTime(ours_s + theirs_s);
    state.counters["zelto_s"] = ours_s;
    state.counters["find_root_s"] = theirs_s;
    state.counters["speedup"] = theirs_s / ours_s;
    state.counters["zelto_files"] = static_cast<double>(ours);
  }
}
BENCHMARK(BM_BtrfsVersusFindRoot)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace bench_btrfs
