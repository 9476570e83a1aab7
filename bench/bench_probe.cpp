// The carving loop's cost on data that holds no files: the header probe at
// every 512-byte sector start of 1 GiB of random bytes in memory, with and
// without the first-byte prefilter in front of it. Only the probe's header
// tests run here (random data almost never passes one), so this measures the
// per-sector overhead a deep scan pays on top of reading the disk.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "signatures/probe.hpp"

namespace {

constexpr size_t kImage = size_t{1} << 30;

const zelto::MemorySource& image() {
  static const zelto::MemorySource src = [] {
    zelto::Bytes b(kImage);
    std::mt19937_64 rng(2024);
    for (size_t i = 0; i < b.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return zelto::MemorySource(std::move(b));
  }();
  return src;
}

void BM_ProbeEverySector(benchmark::State& state) {
  const auto& src = image();
  const zelto::ByteSpan bytes(src.bytes());
  for (auto _ : state) {
    uint64_t hits = 0;
    for (size_t off = 0; off < bytes.size(); off += 512)
      hits += zelto::probe_signature(src, off, bytes.subspan(off, zelto::kProbeHeaderBytes), 8ull << 30).has_value();
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_PrefilterThenProbe(benchmark::State& state) {
  const auto& src = image();
  const zelto::ByteSpan bytes(src.bytes());
  for (auto _ : state) {
    uint64_t hits = 0;
    for (size_t off = 0; off < bytes.size(); off += 512) {
      if (!zelto::can_begin_match(bytes[off])) continue;
      hits += zelto::probe_signature(src, off, bytes.subspan(off, zelto::kProbeHeaderBytes), 8ull << 30).has_value();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

BENCHMARK(BM_ProbeEverySector)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PrefilterThenProbe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
