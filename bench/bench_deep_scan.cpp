// A deep scan of a 1 GiB disk with no partition table (one gap): how long it
// takes next to reading the disk once, and how its time splits between the
// search for lost volumes and carving.
//
// BM_LimitedRead reads the disk once through a source that delivers 200 MB/s
// (a USB or SATA disk, shared by every thread that reads it);
// BM_LimitedDeepScan scans it deep through the same kind of source, and
// BM_LimitedTwoPasses as the scan went before the search rode along carving:
// the search over the whole gap, then the readers and carving. The counter
// "over_read" is the time over BM_LimitedRead's: the scan should stay within
// 1.1, two passes take about 2.
//
// BM_CachedPhases scans the page-cached disk both ways and reports each
// phase's seconds: "search_s" (the search made before, or the table reading
// now) and "carve_s".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "noise.hpp"
#include "partition/layout.hpp"
#include "scan/driver.hpp"
#include "source/byte_source.hpp"

namespace bench_deep_scan {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t kDisk = 1ull << 30;
constexpr double kRate = 200e6;  // bytes per second
constexpr size_t kBlock = 8u << 20;

// 1 GiB of noise, in the page cache.
const std::string& disk_file() {
  static const std::string path = [] {
    const std::string p = "/tmp/zelto-bench-deep.bin";
    zelto::bench::noise_file(p, kDisk);
    return p;
  }();
  return path;
}

// A disk that delivers `kRate` bytes a second in all: each read waits until
// the bytes before it and its own could have come off the platter.
class LimitedSource final : public zelto::ByteSource {
 public:
  explicit LimitedSource(zelto::SourcePtr inner) : inner_(std::move(inner)), free_at_(clock_type::now()) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_->read_at(offset, out);
    clock_type::time_point until;
    {
      std::lock_guard lk(m_);
      const auto now = clock_type::now();
      if (free_at_ < now) free_at_ = now;
      free_at_ += std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(n / kRate));
      until = free_at_;
    }
    std::this_thread::sleep_until(until);
    return n;
  }

 private:
  zelto::SourcePtr inner_;
  mutable std::mutex m_;
  mutable clock_type::time_point free_at_;
};

// Keeps the seconds spent in each phase.
class PhaseClock final : public zelto::JobSink {
 public:
  PhaseClock() : since_(clock_type::now()) {}
  void add_found(zelto::Found) override { ++found; }
  void raise_confidence(uint64_t, zelto::Confidence) override {}
  void update_found(zelto::Found) override {}
  void set_progress(std::string_view phase, uint64_t, uint64_t total) override {
    if (phase == "Varredura profunda por assinatura") carved = total;
    if (phase == phase_) return;
    close();
    phase_ = std::string(phase);
  }
  void add_warning(std::string_view) override {}
  void set_layout(const zelto::DiskLayout&) override {}
  // Ends the phase under way.
  void close() {
    const auto now = clock_type::now();
    if (!phase_.empty()) seconds[phase_] += std::chrono::duration<double>(now - since_).count();
    since_ = now;
  }
  std::map<std::string, double> seconds;
  uint64_t found = 0;
  uint64_t carved = 0;  // bytes carving covers

 private:
  std::string phase_;
  clock_type::time_point since_;
};

const std::function<bool()> kNever = [] { return false; };

double read_once(const zelto::ByteSource& src) {
  const auto t0 = clock_type::now();
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t off = 0; off < src.size(); off += kBlock) benchmark::DoNotOptimize(zelto::read_full(src, off, buf));
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The scan as it is: one pass.
double deep_scan(const zelto::SourcePtr& src, PhaseClock& sink) {
  const auto t0 = clock_type::now();
  if (zelto::run_scan(src, zelto::ScanOptions{}, std::nullopt, {}, kNever, sink)) std::abort();
  sink.close();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The scan as it went before: the search over all unpartitioned space, then
// the readers and carving on the map it gave.
double two_passes(const zelto::SourcePtr& src, PhaseClock& sink) {
  const auto t0 = clock_type::now();
  sink.set_progress("Lendo tabela de partições", 0, 0);
  zelto::Checkpoint cp;
  cp.layout = zelto::read_disk_layout(*src, true);
  if (zelto::run_scan(src, zelto::ScanOptions{}, cp, {}, kNever, sink)) std::abort();
  sink.close();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double g_limited_read = 0;

void BM_LimitedRead(benchmark::State& state) {
  const auto src = std::make_shared<LimitedSource>(zelto::open_file_source(disk_file()));
  for (auto _ : state) g_limited_read = read_once(*src);
  state.counters["seconds"] = g_limited_read;
}

void limited_scan(benchmark::State& state, double (*scan)(const zelto::SourcePtr&, PhaseClock&)) {
  double seconds = 0;
  for (auto _ : state) {
    const auto src = std::make_shared<LimitedSource>(zelto::open_file_source(disk_file()));
    PhaseClock sink;
    seconds = scan(src, sink);
  }
  state.counters["seconds"] = seconds;
  if (g_limited_read > 0) state.counters["over_read"] = seconds / g_limited_read;
}

void BM_LimitedDeepScan(benchmark::State& state) { limited_scan(state, deep_scan); }
void BM_LimitedTwoPasses(benchmark::State& state) { limited_scan(state, two_passes); }

void BM_CachedPhases(benchmark::State& state) {
  const bool before = state.range(0) == 0;
  const auto src = zelto::open_file_source(disk_file());
  PhaseClock sink;
  for (auto _ : state) {
    sink = PhaseClock();
    before ? two_passes(src, sink) : deep_scan(src, sink);
  }
  state.SetLabel(before ? "two passes (before)" : "one pass (now)");
  state.counters["search_s"] = sink.seconds["Lendo tabela de partições"];
  state.counters["carve_s"] = sink.seconds["Varredura profunda por assinatura"];
  state.counters["carved_MiB"] = static_cast<double>(sink.carved >> 20);
  state.counters["found"] = static_cast<double>(sink.found);
}

BENCHMARK(BM_LimitedRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LimitedDeepScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LimitedTwoPasses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CachedPhases)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace bench_deep_scan
