// The XFS reader over a 2 GiB XFS volume holding 100,000 deleted files (10
// folders of 13,334 files, three in four deleted through a loop mount, their
// extent records written back into the freed inodes by
// bench/make_xfs_folders.sh), against `xfs_repair -n` on the same image: both
// read the same inode chunks and directories.
//
// The image is made once and kept in the build tree's bench-fixtures folder;
// it needs root and loop devices. Page-cached: it is read once before it is
// timed, and again before each tool's timing in the comparison.
// BM_XfsVersusRepair times one full listing by each in the same process and
// reports the ratio as the counter "speedup". BM_XfsLogPass times the pass
// over the volume's log (the inode copies it keeps, from the page cache)
// against one plain sequential read of the same log from the page cache
// ("log_over_read") and one from the disk itself, past the page cache with
// O_DIRECT ("log_over_disk_read").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "fs/xfs/log.hpp"
#include "fs/xfs/reader.hpp"
#include "fs/xfs/volume.hpp"
#include "source/byte_source.hpp"

namespace bench_xfs {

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
    const fs::path img = dir / "xfs-folders-2g-v1.img";
    if (!fs::exists(img)) {
      const fs::path tmp = dir / (img.filename().string() + ".tmp");
      const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_xfs_folders.sh") + " " +
                              quote(tmp.string()) + " 2G >/dev/null 2>&1";
      std::fprintf(stderr, "building %s (about a minute)...\n", img.c_str());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_xfs_folders.sh failed");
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
  zelto::scan_xfs(ctx, 0);
  return files;
}

void BM_XfsScan(benchmark::State& state) {
  const auto src = zelto::open_file_source(image_path());
  uint64_t files = 0;
  for (auto _ : state) {
    files = list(src);
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_XfsScan)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_XfsVersusRepair(benchmark::State& state) {
  const std::string& img = image_path();
  const auto src = zelto::open_file_source(img);
  // The written-back extent records fail the inodes' checksums, so
  // xfs_repair -n reports corruption (exit status 1): it counts as a run
  // when it got through its last phase.
  const std::string cmd = "xfs_repair -n " + quote(img) + " 2>&1 | grep -c '^Phase 7'";
  for (auto _ : state) {
    warm(img);
    auto t = std::chrono::steady_clock::now();
    const uint64_t ours = list(src);
    const double ours_s = seconds_since(t);
    warm(img);
    t = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run xfs_repair");
    unsigned long phases = 0;
    if (std::fscanf(p, "%lu", &phases) != 1) phases = 0;
    pclose(p);
    if (phases != 1) {
      state.SkipWithError("xfs_repair -n did not finish (xfsprogs missing?)");
      return;
    }
    const double repair_s = seconds_since(t);
    state.SetIterationTime(ours_s + repair_s);
    state.counters["zelto_s"] = ours_s;
    state.counters["repair_s"] = repair_s;
    state.counters["speedup"] = repair_s / ours_s;
    state.counters["zelto_files"] = static_cast<double>(ours);
  }
}
BENCHMARK(BM_XfsVersusRepair)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_XfsLogPass(benchmark::State& state) {
  const auto src = zelto::open_file_source(image_path());
  const auto v = zelto::xfs_read_volume(src, 0);
  if (!v || !v->fsblock_offset(v->log_start)) {
    state.SkipWithError("no internal log");
    return;
  }
  const uint64_t at = *v->fsblock_offset(v->log_start);
  const uint64_t bytes = uint64_t{v->log_blocks} * v->block_size;
  zelto::Bytes buf(8u << 20);
  for (auto _ : state) {
    // Best of three of each, so that one slow moment of a busy machine
    // does not decide the ratio.
    double read_s = 1e9, log_s = 1e9;
    uint64_t copies = 0;
    for (int k = 0; k < 3; ++k) {
      auto t = std::chrono::steady_clock::now();
      for (uint64_t done = 0; done < bytes;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
        const size_t got = zelto::read_full(*src, at + done, std::span<uint8_t>(buf).first(want));
        if (got == 0) break;
        done += got;
      }
      read_s = std::min(read_s, seconds_since(t));
      t = std::chrono::steady_clock::now();
      copies = v ? zelto::xfs_log_inodes(*v, {}).copies.size() : 0;
      log_s = std::min(log_s, seconds_since(t));
    }
    // The same log read from the disk, past the page cache.
    double disk_s = 0;
    const int fd = ::open(image_path().c_str(), O_RDONLY | O_DIRECT);
    void* aligned = nullptr;
    if (fd >= 0 && posix_memalign(&aligned, 4096, 1 << 20) == 0) {
      const auto t = std::chrono::steady_clock::now();
      for (uint64_t done = 0; done < bytes;) {
        const ssize_t got = ::pread(fd, aligned, 1 << 20, static_cast<off_t>(at + done));
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
      }
      disk_s = seconds_since(t);
    }
    std::free(aligned);
    if (fd >= 0) ::close(fd);
    state.SetIterationTime(log_s);
    state.counters["disk_read_s"] = disk_s;
    state.counters["log_over_disk_read"] = disk_s > 0 ? log_s / disk_s : 0;
    state.counters["log_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["read_s"] = read_s;
    state.counters["log_s"] = log_s;
    state.counters["log_over_read"] = log_s / read_s;
    state.counters["copies"] = static_cast<double>(copies);
  }
}
BENCHMARK(BM_XfsLogPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bench_xfs
