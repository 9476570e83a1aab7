// The lost-partition search over 4 GiB of unpartitioned, page-cached space
// against a plain sequential read of the same file in large blocks. The
// search reads each 4 MiB window once (plus 4 KiB look-ahead) and tests every
// 512-byte offset with a byte filter, so it should run close to the read.
//
// BM_SearchAgainstRead times both over the same bytes in each iteration and
// reports the median of their ratios (search speed / read speed) as the
// counter "ratio"; it should stay at 0.8 or above.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "partition/lost.hpp"
#include "source/byte_source.hpp"
#include "noise.hpp"

namespace bench_lost_search {

constexpr uint64_t kFile = 4ull << 30;
constexpr size_t kBlock = 8u << 20;

// 4 GiB of pseudo-random bytes, in the page cache.
const std::string& bench_file() {
  static const std::string path = [] {
    const std::string p = "/tmp/zelto-bench-lost.bin";
    zelto::bench::noise_file(p, kFile);
    return p;
  }();
  return path;
}

void read_all(int fd, std::vector<uint8_t>& buf) {
  for (uint64_t off = 0; off < kFile; off += buf.size()) {
    const ssize_t r = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    benchmark::DoNotOptimize(r);
  }
}

size_t search_all(const zelto::ByteSource& src) {
  const std::vector<zelto::Gap> all = {{0, src.size()}};
  return zelto::scan_lost_partitions(src, all, {}).size();
}

void BM_SequentialRead(benchmark::State& state) {
  const int fd = open(bench_file().c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) read_all(fd, buf);
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}

void BM_LostSearch(benchmark::State& state) {
  const auto src = zelto::open_file_source(bench_file());
  for (auto _ : state) benchmark::DoNotOptimize(search_all(*src));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}

void BM_SearchAgainstRead(benchmark::State& state) {
  const int fd = open(bench_file().c_str(), O_RDONLY | O_CLOEXEC);
  const auto src = zelto::open_file_source(bench_file());
  std::vector<uint8_t> buf(kBlock);
  std::vector<double> ratios;
  double read_s = 0, search_s = 0;
  for (auto _ : state) {
    using clock = std::chrono::steady_clock;
    // Alternate which goes first, so neither always inherits the other's
    // cache and scheduling state.
    const bool read_first = ratios.size() % 2 == 0;
    double r = 0, s = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const auto t0 = clock::now();
      if ((pass == 0) == read_first) read_all(fd, buf);
      else benchmark::DoNotOptimize(search_all(*src));
      const double d = std::chrono::duration<double>(clock::now() - t0).count();
      ((pass == 0) == read_first ? r : s) = d;
    }
    read_s += r;
    search_s += s;
    ratios.push_back(r / s);
  }
  close(fd);
  std::sort(ratios.begin(), ratios.end());
  const double gib = static_cast<double>(state.iterations()) * static_cast<double>(kFile) / (1ull << 30);
  state.counters["read_GiBps"] = gib / read_s;
  state.counters["search_GiBps"] = gib / search_s;
  // Search speed over read speed, the median of the pairs: a load change on
  // a shared machine moves both halves of a pair alike.
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LostSearch)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SearchAgainstRead)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace bench_lost_search
