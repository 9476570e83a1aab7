// The APFS reader over containers of 4 GiB and 8 GiB made by mkapfs, with
// 100,000 deleted files planted as stale file-system leaves spread over the
// whole container (zelto-core/tests/fs/apfs/apfs_plant.py stale), against the machine's
// page-cache read speed of the same file measured in the same run (4 MiB
// reads into one buffer, as `cat` does). The stale-leaf pass reads every
// block of the container, so the reader should run at a good fraction of
// that speed, and its time should double, not more, with the container.
//
// The images are made once and kept in the build tree's bench-fixtures
// folder (sparse files; about 450 MiB of each is written). Each is read once
// before it is timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/apfs/reader.hpp"
#include "source/byte_source.hpp"

namespace bench_apfs {

namespace fs = std::filesystem;

std::string quote(const std::string& s) { return "'" + s + "'"; }

const std::string& image_path(int gib) {
  static std::string paths[9];
  std::string& path = paths[gib];
  if (!path.empty()) return path;
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
  fs::create_directories(dir);
  const fs::path img = dir / ("apfs-stale-" + std::to_string(gib) + "g-v1.img");
  if (!fs::exists(img)) {
    const fs::path tmp = dir / (img.filename().string() + ".tmp");
    const std::string cmd = "python3 " +
                            quote(std::string(ZELTO_SOURCE_DIR) + "/zelto-core/tests/fs/apfs/apfs_plant.py") +
                            " stale " + quote(tmp.string()) + " " + std::to_string(gib) + "G 100000";
    std::fprintf(stderr, "building %s...\n", img.c_str());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("apfs_plant.py stale failed");
    fs::rename(tmp, img);
  }
  path = img.string();
  return path;
}

uint64_t list(const zelto::SourcePtr& src) {
  std::atomic<uint64_t> ids{0};
  uint64_t files = 0;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++files; }};
  zelto::scan_apfs(ctx, 0);
  return files;
}

// Bytes per second of plain 4 MiB reads over the whole file.
double read_speed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(4 << 20);
  uint64_t total = 0;
  const auto t = std::chrono::steady_clock::now();
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  ::close(fd);
  return static_cast<double>(total) / s;
}

void BM_ApfsScan(benchmark::State& state) {
  const int gib = static_cast<int>(state.range(0));
  const std::string& img = image_path(gib);
  const auto src = zelto::open_file_source(img);
  read_speed(img);  // into the page cache
  uint64_t files = 0;
  double ours_s = 0, read_bps = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    files = list(src);
    ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    state.PauseTiming();
    read_bps = read_speed(img);
    state.ResumeTiming();
  }
  const double size = static_cast<double>(fs::file_size(img));
  state.counters["files"] = static_cast<double>(files);
  state.counters["zelto_GBps"] = size / ours_s / 1e9;
  state.counters["read_GBps"] = read_bps / 1e9;
  state.counters["ratio"] = (size / ours_s) / read_bps;
}
BENCHMARK(BM_ApfsScan)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_apfs
