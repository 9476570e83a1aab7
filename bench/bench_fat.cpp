// The FAT reader on a nearly full FAT32 volume with many deleted files whose
// first clusters lie in the full part: each file's remaining clusters are
// the few free ones near the end of the volume. Looking them up costs one
// pass over the table for the whole volume, so the time grows with clusters
// plus files, not with their product.
//
// Only the boot sector, the table and the directories are held in memory;
// file contents past them read as the end of the source.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "fs/fat.hpp"

namespace {

using zelto::Bytes;

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// clusters: the volume's size; files: deleted entries of two clusters each,
// first clusters spread over the full part; the last 64 Ki clusters are free.
std::shared_ptr<zelto::MemorySource> full_volume(uint32_t clusters, uint32_t files) {
  constexpr uint32_t kReserved = 32;
  const uint32_t spf = (clusters + 2) * 4 / 512 + 1;
  const uint64_t data_start = (kReserved + uint64_t{spf}) * 512;
  const uint32_t dir_clusters = files / 16 + 1;
  Bytes b(data_start + (1 + uint64_t{dir_clusters}) * 512, 0);
  put16(b, 11, 512);
  b[13] = 1;
  put16(b, 14, kReserved);
  b[16] = 1;
  put32(b, 32, kReserved + spf + clusters);
  put32(b, 36, spf);
  put32(b, 44, 2);
  const uint64_t fat = kReserved * 512;
  const uint32_t free_from = clusters + 2 - 65536;
  // Every cluster up to the free tail is in use: a chain per 8 clusters.
  for (uint32_t c = 2; c < free_from; ++c) put32(b, fat + uint64_t{c} * 4, (c % 8 == 7 || c + 1 == free_from) ? 0x0FFFFFFF : c + 1);
  // Root at cluster 2 with one directory of dir_clusters clusters from 3.
  put32(b, fat + 8, 0x0FFFFFFF);
  for (uint32_t c = 3; c < 3 + dir_clusters; ++c) put32(b, fat + uint64_t{c} * 4, c + 1 < 3 + dir_clusters ? c + 1 : 0x0FFFFFFF);
  const uint64_t root = data_start;
  std::copy_n("BIG        ", 11, b.begin() + static_cast<std::ptrdiff_t>(root));
  b[root + 11] = 0x10;
  put16(b, root + 26, 3);
  for (uint32_t i = 0; i < files; ++i) {
    const uint64_t e = data_start + 512 + uint64_t{i} * 32;
    std::copy_n("\xE5ILE    BIN", 11, b.begin() + static_cast<std::ptrdiff_t>(e));
    b[e + 11] = 0x20;
    const uint32_t start = 3 + dir_clusters + static_cast<uint32_t>(uint64_t{i} * (free_from - 3 - dir_clusters) / files);
    put16(b, e + 20, start >> 16);
    put16(b, e + 26, start & 0xFFFF);
    put32(b, e + 28, 1000);
  }
  return std::make_shared<zelto::MemorySource>(std::move(b));
}

void BM_FatNearlyFull(benchmark::State& state) {
  const auto src = full_volume(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  uint64_t found = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> ids{0};
    found = 0;
    zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++found; }};
    benchmark::DoNotOptimize(zelto::scan_fat(ctx, 0, zelto::FsKind::Fat32));
  }
  if (found != static_cast<uint64_t>(state.range(1))) state.SkipWithError("files missing");
  state.counters["files"] = static_cast<double>(found);
}
BENCHMARK(BM_FatNearlyFull)
    ->Args({1 << 20, 1000})
    ->Args({1 << 20, 20000})
    ->Args({1 << 22, 1000})
    ->Args({1 << 22, 20000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
