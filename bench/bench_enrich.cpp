// The enrichment pass over 1,000,000 found files on a page-cached image of
// 256 MiB, against a plain loop that preads the same head and tail ranges
// (the pass should reach at least 0.8x of it; what it adds is the
// fingerprint's hashing, a few files side by side on each of its threads,
// and one short hold of the job's mutex per few files). The plain loop runs
// on one thread (the baseline asked for) and on as many threads as the pass
// (the same means); BM_SameRun gives the ratios of one run.
// Files overlap on the image: what is measured is the per-file work, not the
// disk. Sizes: 60% of 1-8 KiB, 30% of 8-64 KiB, 10% of 64 KiB-4 MiB (these
// also fold their tail). Arguments scale the number of files, to show the
// cost is linear in files.
//
// Also: the longest time one write of finished files holds the job's mutex
// at 1M files (counter max_hold_us), and the time of a results page at 1M
// files while a pass runs beside it (BM_ResultsDuringPass, page_ms_max).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process/cores.hpp"
#include "service/enrichment.hpp"
#include "service/result_methods.hpp"
#include "source/byte_source.hpp"
#include "types/query.hpp"

namespace bench_enrich {

using namespace zelto;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kImage = 256 * kMiB;

const std::string& bench_file() {
  static std::string path = [] {
    std::string p = "/tmp/zelto-bench-enrich.bin";
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kImage) return p;
    FILE* f = fopen(p.c_str(), "wb");
    std::vector<uint8_t> block(8 * kMiB);
    std::mt19937_64 rng(7);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    for (uint64_t done = 0; done < kImage; done += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return p;
  }();
  return path;
}

std::vector<Found> make_files(uint64_t n) {
  std::vector<Found> out;
  out.reserve(n);
  std::mt19937_64 rng(11);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t kind = rng() % 10;
    uint64_t size;
    if (kind < 6) size = 1024 + rng() % (7 * 1024);
    else if (kind < 9) size = 8 * 1024 + rng() % (56 * 1024);
    else size = 64 * 1024 + rng() % (4 * kMiB - 64 * 1024);
    Found f;
    f.id = i + 1;
    f.name = "file" + std::to_string(i) + ".bin";
    f.ext = "bin";
    f.category = Category::Other;
    f.size = size;
    f.data.v = DataLoc::Extents{{Extent{(rng() % (kImage - size)) & ~uint64_t{511}, size, false}}};
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<Found>& files_of(uint64_t n) {
  static std::map<uint64_t, std::vector<Found>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_files(n)).first;
  return it->second;
}

// The same number of threads as the pass (its default), and the clock of
// the whole process: the pass's own threads count in its CPU time.
unsigned pass_threads() {
  const unsigned cores = zelto::available_cores();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 6u);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The baseline: the head and, for a file larger than twice that, the tail
// of every file, each in one pread, on `threads` threads taking the next file.
void plain_loop(const ByteSource& src, const std::vector<Found>& files, unsigned threads) {
  std::atomic<size_t> next{0};
  const auto run = [&] {
    std::vector<uint8_t> buf(kFingerprintPart);
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const Found& f = files[i];
      const uint64_t at = std::get<DataLoc::Extents>(f.data.v).extents[0].offset;
      src.read_at(at, std::span(buf).first(std::min(f.size, kFingerprintPart)));
      if (f.size > 2 * kFingerprintPart) src.read_at(at + f.size - kFingerprintPart, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  };
  std::vector<std::thread> more;
  for (unsigned k = 1; k < threads; ++k) more.emplace_back(run);
  run();
  for (std::thread& t : more) t.join();
}

void BM_EnrichPlainPread(benchmark::State& state) {
  const auto& files = files_of(static_cast<uint64_t>(state.range(0)));
  auto src = open_file_source(bench_file());
  for (auto _ : state) plain_loop(*src, files, static_cast<unsigned>(state.range(1)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

JobPtr job_with(Service& service, const std::vector<Found>& files) {
  auto job = service.new_job(JobKind::Scan, bench_file(), open_file_source(bench_file()));
  std::lock_guard lk(job->mutex);
  job->inner.found.assign(files);
  return job;
}

// at_once 0: the pass as it runs after a scan; kLanes files: one thread.
void BM_EnrichPass(benchmark::State& state) {
  const auto& files = files_of(static_cast<uint64_t>(state.range(0)));
  Service service;
  for (auto _ : state) {
    state.PauseTiming();
    JobPtr job = job_with(service, files);
    state.ResumeTiming();
    enrich_job(job, static_cast<unsigned>(state.range(1)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

// The ratios in one run, each iteration timing the plain loop on one thread,
// on the pass's threads, and the pass, one right after the other, so that
// the machine's load weighs on all three alike. speed_vs_* is the plain
// loop's wall time over the pass's (1 = as fast); cpu_vs_1 the same with
// the CPU time of all threads.
void BM_SameRun(benchmark::State& state) {
  const auto& files = files_of(static_cast<uint64_t>(state.range(0)));
  auto src = open_file_source(bench_file());
  Service service;
  double one = 0, many = 0, pass = 0, one_cpu = 0, pass_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    JobPtr job = job_with(service, files);
    auto t0 = Clock::now();
    double c0 = process_cpu_seconds();
    plain_loop(*src, files, 1);
    one += std::chrono::duration<double>(Clock::now() - t0).count();
    one_cpu += process_cpu_seconds() - c0;
    t0 = Clock::now();
    plain_loop(*src, files, pass_threads());
    many += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    c0 = process_cpu_seconds();
    state.ResumeTiming();
    enrich_job(job);
    state.PauseTiming();
    pass += std::chrono::duration<double>(Clock::now() - t0).count();
    pass_cpu += process_cpu_seconds() - c0;
    state.ResumeTiming();
  }
  state.counters["speed_vs_1"] = one / pass;
  state.counters["speed_vs_n"] = many / pass;
  state.counters["cpu_vs_1"] = one_cpu / pass_cpu;
  state.counters["threads"] = pass_threads();
}

// One hold of the job's mutex at 1M files as the pass takes it: the mutex,
// then the results of as many files as one thread has under way.
void BM_WriteHold(benchmark::State& state) {
  const auto& files = files_of(1'000'000);
  FoundList list;
  list.assign(files);
  std::mutex m;
  std::vector<double> holds;
  holds.reserve(static_cast<size_t>(state.max_iterations));
  uint64_t id = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lk(m);
      for (int k = 0; k < 4; ++k, ++id)
        write_enrichment_locked(list, id % files.size() + 1, id * 2654435761u, std::nullopt);
    }
    holds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The longest hold on a loaded machine is a preemption; the high
  // percentiles show the code's own cost.
  std::sort(holds.begin(), holds.end());
  state.counters["max_hold_us"] = holds.back();
  state.counters["p999_hold_us"] = holds[holds.size() * 999 / 1000];
  state.counters["p99_hold_us"] = holds[holds.size() * 99 / 100];
}

// A results page of 100 rows in found order at 1M files while one pass runs
// over them (its work list built at the start, then one write per file).
void BM_ResultsDuringPass(benchmark::State& state) {
  const auto& files = files_of(1'000'000);
  Service service;
  JobPtr job = job_with(service, files);
  std::thread pass([&] { enrich_job(job); });
  Query q = default_query();
  double longest = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lk(job->mutex);
      benchmark::DoNotOptimize(results_locked(*job, q));
    }
    longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  job->pause_requested = true;
  job->stop_requested = true;
  pass.join();
  state.counters["page_ms_max"] = longest;
}

BENCHMARK(BM_EnrichPlainPread)
    ->ArgsProduct({{250'000, 1'000'000}, {1, pass_threads()}})
    ->ArgNames({"files", "threads"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnrichPass)
    ->ArgsProduct({{250'000, 1'000'000}, {0, 4}})
    ->ArgNames({"files", "at_once"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_SameRun)->Arg(1'000'000)->ArgName("files")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteHold)->Iterations(1'000'000);
BENCHMARK(BM_ResultsDuringPass)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace bench_enrich
