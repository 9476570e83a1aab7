// The enrichment pass over 1,000,000 found files on a page-cached image of
// 256 MiB, against a plain loop that preads the same head and tail ranges
// (the pass should reach at least 0.8x of it; what it adds is the
// fingerprint's hashing, spread over its workers, and one short hold of the
// job's mutex per file).
// Files overlap on the image: what is measured is the per-file work, not the
// disk. Sizes: 60% of 1-8 KiB, 30% of 8-64 KiB, 10% of 64 KiB-4 MiB (these
// also fold their tail). Arguments scale the number of files, to show the
// cost is linear in files.
//
// Also: the longest time one file's write holds the job's mutex at 1M files
// (counter max_hold_us), and the time of a results page at 1M files while a
// pass runs beside it (BM_ResultsDuringPass, counter page_ms).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/enrichment.hpp"
#include "service/result_methods.hpp"
#include "source/byte_source.hpp"
#include "types/query.hpp"

namespace {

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

void BM_PlainPread(benchmark::State& state) {
  const auto& files = files_of(static_cast<uint64_t>(state.range(0)));
  auto src = open_file_source(bench_file());
  std::vector<uint8_t> buf(kFingerprintPart);
  for (auto _ : state) {
    for (const Found& f : files) {
      const uint64_t at = std::get<DataLoc::Extents>(f.data.v).extents[0].offset;
      src->read_at(at, std::span(buf).first(std::min(f.size, kFingerprintPart)));
      if (f.size > 2 * kFingerprintPart) src->read_at(at + f.size - kFingerprintPart, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

JobPtr job_with(Service& service, const std::vector<Found>& files) {
  auto job = service.new_job(JobKind::Scan, bench_file(), open_file_source(bench_file()));
  std::lock_guard lk(job->mutex);
  job->inner.found.assign(files);
  return job;
}

void BM_EnrichPass(benchmark::State& state) {
  const auto& files = files_of(static_cast<uint64_t>(state.range(0)));
  Service service;
  for (auto _ : state) {
    state.PauseTiming();
    JobPtr job = job_with(service, files);
    state.ResumeTiming();
    enrich_job(job);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

// One file's write at 1M files, as the pass does it, timed one by one.
void BM_WriteHold(benchmark::State& state) {
  const auto& files = files_of(1'000'000);
  FoundList list;
  list.assign(files);
  double longest = 0;
  uint64_t id = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    write_enrichment_locked(list, id % files.size() + 1, id * 2654435761u, std::nullopt);
    longest = std::max(longest, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++id;
  }
  state.counters["max_hold_us"] = longest;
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

BENCHMARK(BM_PlainPread)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnrichPass)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteHold)->Iterations(1'000'000);
BENCHMARK(BM_ResultsDuringPass)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
