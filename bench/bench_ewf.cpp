// The EWF image reader: sequential 1 MiB reads of a 1 GiB E01 of mixed data
// (random, zero and text-like mebibytes), against ewfexport writing the same
// set's raw bytes into /dev/null, and a set without compression against plain
// FileSource reads of the raw image. All in the same run, page cache warm.
//
// The sets are made once by bench/make_ewf_sets.sh (about a minute) and kept
// in the build tree's bench-fixtures folder; ZELTO_EWF_BENCH_DIR names
// another folder holding disk.raw, deflate.E01 and none.E01.
//
// BM_EwfSequential/MiB reads the first MiB of the deflate set: the time per
// byte stays flat (BigO). BM_EwfConcurrent/8 reads with eight threads at once,
// each its own eighth of the image, through one source.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ewf/reader.hpp"
#include "source/byte_source.hpp"
#include "open/open.hpp"

namespace bench_ewf {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

std::string quote(const std::string& s) { return "'" + s + "'"; }

const fs::path& sets() {
  static const fs::path dir = [] {
    if (const char* env = std::getenv("ZELTO_EWF_BENCH_DIR"); env && *env) return fs::path(env);
    const fs::path d = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "ewf-mixed-1g-v1";
    if (!fs::exists(d / "none.E01")) {
      const fs::path tmp = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "ewf-mixed-1g-v1.tmp";
      fs::remove_all(tmp);
      std::fprintf(stderr, "building %s (about a minute)...\n", d.c_str());
      const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_ewf_sets.sh") + " " +
                              quote(tmp.string()) + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_ewf_sets.sh failed");
      fs::rename(tmp, d);
    }
    // Every file is put into the page cache the same way, by reading it:
    // pages left by writing the file are held differently by the kernel and
    // copy out at about half the speed, which would favour whichever file was
    // written longest ago.
    for (const auto& e : fs::directory_iterator(d)) {
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      std::vector<uint8_t> buf(8 * MiB);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
    return d;
  }();
  return dir;
}

// Reads [0, limit) in 1 MiB pieces; answers the bytes read.
uint64_t read_through(const zelto::ByteSource& src, uint64_t limit, std::vector<uint8_t>& buf) {
  uint64_t done = 0;
  while (done < limit) {
    const size_t n = zelto::read_full(src, done, std::span(buf.data(), std::min<uint64_t>(MiB, limit - done)));
    if (n == 0) break;
    benchmark::DoNotOptimize(buf.data());
    done += n;
  }
  return done;
}

void sequential(benchmark::State& state, const std::string& file, uint64_t limit) {
  const zelto::SourcePtr src = zelto::open_source((sets() / file).string());
  limit = std::min(limit, src->size());
  std::vector<uint8_t> buf(MiB);
  read_through(*src, limit, buf);  // page cache warm
  for (auto _ : state) benchmark::DoNotOptimize(read_through(*src, limit, buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * limit));
}

void BM_EwfDeflate(benchmark::State& state) { sequential(state, "deflate.E01", UINT64_MAX); }
BENCHMARK(BM_EwfDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EwfNone(benchmark::State& state) { sequential(state, "none.E01", UINT64_MAX); }
BENCHMARK(BM_EwfNone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSourceRaw(benchmark::State& state) { sequential(state, "disk.raw", UINT64_MAX); }
BENCHMARK(BM_FileSourceRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The `-c none` set against FileSource in one loop, turn about, so load and
// page-cache placement hit both alike: each iteration reads the set through
// EwfSource, the raw image through FileSource, and the set's own segment
// files through FileSource (the very pages EwfSource copies from). The
// counters are the ratios of the sums, by wall time and by the reading
// thread's CPU time (the latter barely moved by other work on the machine).
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_EwfNoneVsFileSource(benchmark::State& state) {
  const zelto::SourcePtr ewf = zelto::open_source((sets() / "none.E01").string());
  const zelto::SourcePtr raw = zelto::open_source((sets() / "disk.raw").string());
  std::vector<zelto::SourcePtr> segments;
  for (const char* name : {"none.E01", "none.E02", "none.E03"})
    if (fs::exists(sets() / name)) segments.push_back(zelto::open_file_source((sets() / name).string()));
  std::vector<uint8_t> buf(MiB);
  double wall[3] = {}, cpu[3] = {};
  uint64_t bytes[3] = {};
  auto timed = [&](int slot, const zelto::ByteSource& src) {
    const auto t = std::chrono::steady_clock::now();
    const double c = thread_cpu_seconds();
    bytes[slot] += read_through(src, UINT64_MAX, buf);
    cpu[slot] += thread_cpu_seconds() - c;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    wall[slot] += w;
    return w;
  };
  for (auto _ : state) {
    state.SetIterationTime(timed(0, *ewf));
    timed(1, *raw);
    for (const auto& s : segments) timed(2, *s);
  }
  const auto speed = [&](int slot, const double* t) { return static_cast<double>(bytes[slot]) / t[slot]; };
  state.counters["ewf_GBps"] = speed(0, wall) / 1e9;
  state.counters["raw_GBps"] = speed(1, wall) / 1e9;
  state.counters["vs_raw"] = speed(0, wall) / speed(1, wall);
  state.counters["vs_raw_cpu"] = speed(0, cpu) / speed(1, cpu);
  state.counters["vs_segments"] = speed(0, wall) / speed(2, wall);
  state.counters["vs_segments_cpu"] = speed(0, cpu) / speed(2, cpu);
  state.SetBytesProcessed(static_cast<int64_t>(bytes[0]));
}
BENCHMARK(BM_EwfNoneVsFileSource)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// ewfexport of the same deflate set, its raw output into /dev/null.
void BM_EwfexportDeflate(benchmark::State& state) {
  const std::string cmd = "ewfexport -u -q -t - -f raw " + quote((sets() / "deflate.E01").string()) +
                          " >/dev/null 2>&1";
  const uint64_t size = fs::file_size(sets() / "disk.raw");
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ewfexport failed (ewf-tools missing?)");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EwfexportDeflate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The first N MiB of the deflate set: time per byte stays flat.
void BM_EwfSequential(benchmark::State& state) {
  sequential(state, "deflate.E01", static_cast<uint64_t>(state.range(0)) * MiB);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EwfSequential)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Complexity(benchmark::oN);

// Threads reading one source at once, each its own part in 1 MiB pieces.
void BM_EwfConcurrent(benchmark::State& state) {
  const zelto::SourcePtr src = zelto::open_source((sets() / "deflate.E01").string());
  const auto threads = static_cast<uint64_t>(state.range(0));
  const uint64_t part = src->size() / threads / MiB * MiB;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (uint64_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        std::vector<uint8_t> buf(MiB);
        for (uint64_t off = t * part; off < (t + 1) * part; off += MiB) zelto::read_full(*src, off, buf);
      });
    for (auto& th : pool) th.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * part * threads));
}
BENCHMARK(BM_EwfConcurrent)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_ewf
