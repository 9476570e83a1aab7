// The FAT reader on a nearly full FAT32 volume with many deleted files whose
// first clusters lie in the full part: each file's remaining clusters are
// the few free ones near the end of the volume. Looking them up costs one
// pass over the table for the whole volume, so the time grows with clusters
// plus files, not with their product.
//
// Only the boot sector, the table and the directories are held in memory;
// file contents past them read as the end of the source.
//
// BM_FatVersusFls times one full listing of a FAT32 image of 100,000 deleted
// files (10 live folders of 10,000, 4 KiB clusters, one file in ten written
// over the clusters of the one before it) by the reader and by sleuthkit's
// `fls -r -d -p`, in the same process, and reports the ratio as "speedup".
// The image is made once by this program (sparse: only the system area and
// the folders hold bytes) and kept in the build tree's bench-fixtures folder.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "fs/fat.hpp"
#include "source/byte_source.hpp"

namespace bench_fat {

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

constexpr uint32_t kFolders = 10;
constexpr uint32_t kPerFolder = 10000;

// The 100,000-file image: sectors of 512 bytes, 8 per cluster; root at
// cluster 2, each folder's entries in clusters of its own, then the files'
// clusters (1 or 2 each) one after the other, every tenth file starting at
// the first cluster of the one before it. The table marks only the
// directories in use.
std::string many_files_image() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
  fs::create_directories(dir);
  const fs::path img = dir / "fat32-100k-v1.img";
  if (fs::exists(img)) return img.string();

  constexpr uint32_t kSpc = 8, kReserved = 32, kEntriesPerCluster = 4096 / 32;
  const uint32_t dir_clusters = (kPerFolder + kEntriesPerCluster - 1) / kEntriesPerCluster;
  const uint32_t clusters = 1 + kFolders * dir_clusters + kFolders * kPerFolder * 2 + 1024;
  const uint32_t spf = ((clusters + 2) * 4 + 511) / 512;
  const uint64_t data_start = (kReserved + uint64_t{spf}) * 512;
  const uint64_t total_sectors = kReserved + spf + uint64_t{clusters} * kSpc;

  Bytes head(data_start, 0);
  put16(head, 11, 512);
  head[13] = kSpc;
  put16(head, 14, kReserved);
  head[16] = 1;
  put32(head, 32, static_cast<uint32_t>(total_sectors));
  put32(head, 36, spf);
  put32(head, 44, 2);
  head[510] = 0x55, head[511] = 0xAA;
  const uint64_t fat = kReserved * 512;
  put32(head, fat, 0x0FFFFFF8);
  put32(head, fat + 4, 0x0FFFFFFF);
  put32(head, fat + 8, 0x0FFFFFFF);  // the root, one cluster
  const auto cluster_at = [&](uint64_t c) { return data_start + (c - 2) * 4096; };
  const auto entry = [](Bytes& b, size_t at, const char* name11, uint8_t attr, uint32_t start, uint32_t size) {
    std::copy_n(name11, 11, b.begin() + static_cast<std::ptrdiff_t>(at));
    b[at + 11] = attr;
    put16(b, at + 14, 0x5000);  // 10:00:00
    put16(b, at + 16, 0x5A10);  // 2025-01-16
    put16(b, at + 22, 0x5000);
    put16(b, at + 24, 0x5A10);
    put16(b, at + 20, start >> 16);
    put16(b, at + 26, start & 0xFFFF);
    put32(b, at + 28, size);
  };

  std::ofstream out(img.string() + ".tmp", std::ios::binary | std::ios::trunc);
  Bytes root(4096, 0);
  uint32_t next_dir = 3;
  uint32_t next_file = 3 + kFolders * dir_clusters;
  std::vector<std::pair<uint64_t, Bytes>> dirs;
  for (uint32_t d = 0; d < kFolders; ++d) {
    char name[12];
    std::snprintf(name, sizeof name, "PASTA%02u    ", d);
    entry(root, d * 32, name, 0x10, next_dir, 0);
    for (uint32_t k = 0; k < dir_clusters; ++k)
      put32(head, fat + (next_dir + k) * 4ull, k + 1 < dir_clusters ? next_dir + k + 1 : 0x0FFFFFFF);
    Bytes entries(uint64_t{dir_clusters} * 4096, 0);
    uint32_t prev = next_file;
    for (uint32_t i = 0; i < kPerFolder; ++i) {
      char file[12];
      std::snprintf(file, sizeof file, "_%05u  BIN", i);
      file[0] = static_cast<char>(0xE5);
      const uint32_t size = i % 3 == 0 ? 6000 : 1000;
      const uint32_t start = i % 10 == 9 ? prev : next_file;
      entry(entries, i * 32ull, file, 0x20, start, size);
      if (start == next_file) next_file += 2;
      prev = start;
    }
    dirs.emplace_back(cluster_at(next_dir), std::move(entries));
    next_dir += dir_clusters;
  }
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(cluster_at(2)));
  out.write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
  for (const auto& [at, b] : dirs) {
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // The file ends where the volume does (sparse).
  out.seekp(static_cast<std::streamoff>(total_sectors * 512 - 1));
  out.put('\0');
  out.close();
  if (!out) throw std::runtime_error("cannot write " + img.string());
  fs::rename(img.string() + ".tmp", img);
  return img.string();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_FatVersusFls(benchmark::State& state) {
  const std::string img = many_files_image();
  const std::string warm = "cat '" + img + "' > /dev/null";
  if (std::system(warm.c_str()) != 0) state.SkipWithError("cannot read the image");
  const auto src = zelto::open_file_source(img);
  const std::string cmd = "fls -r -d -p '" + img + "' | wc -l";
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    std::atomic<uint64_t> ids{0};
    uint64_t ours = 0;
    zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++ours; }};
    benchmark::DoNotOptimize(zelto::scan_fat(ctx, 0, zelto::FsKind::Fat32));
    const double ours_s = seconds_since(t);

    t = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run fls");
    unsigned long lines = 0;
    if (std::fscanf(p, "%lu", &lines) != 1) lines = 0;
    if (pclose(p) != 0 || lines == 0) {
      state.SkipWithError("fls -r -d -p failed (sleuthkit missing?)");
      return;
    }
    const double fls_s = seconds_since(t);

    state.SetIterationTime(ours_s + fls_s);
    state.counters["zelto_s"] = ours_s;
    state.counters["fls_s"] = fls_s;
    state.counters["speedup"] = fls_s / ours_s;
    state.counters["zelto_files"] = static_cast<double>(ours);
    state.counters["fls_lines"] = static_cast<double>(lines);
  }
}
BENCHMARK(BM_FatVersusFls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace bench_fat
