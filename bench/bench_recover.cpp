// Recovering 1 GiB of found files (64 files of 16 MiB, each in two runs laid
// out of order) from a page-cached image to a memory file system
// (/dev/shm), with the three digests of every file, against `md5sum` alone
// over the same image in the same run. The digests, not the copying, should
// bound the recovery: at least 0.8x md5sum's speed.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recover/writer.hpp"
#include "source/byte_source.hpp"
#include "noise.hpp"

namespace bench_recover {

using namespace zelto;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kFiles = 64;
constexpr uint64_t kFileSize = 16 * kMiB;
constexpr uint64_t kImage = kFiles * kFileSize;

const std::string& image() {
  static std::string path = [] {
    std::string p = "/tmp/zelto-bench-recover.img";
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kImage) {
      FILE* f = fopen(p.c_str(), "wb");
      std::vector<uint8_t> block(8 * kMiB);
      zelto::bench::Noise noise;
      for (uint64_t done = 0; done < kImage; done += block.size()) {
        noise.fill(std::span<uint8_t>(block));
        fwrite(block.data(), 1, block.size(), f);
      }
      fclose(f);
    }
    // Into the page cache.
    std::string warm = "cat '" + p + "' > /dev/null";
    if (std::system(warm.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

// File i: its second half first on the image, then its first half.
std::vector<Found> found_files() {
  std::vector<Found> files;
  for (uint64_t i = 0; i < kFiles; ++i) {
    Found f;
    f.id = i;
    f.name = std::to_string(i);
    f.name.insert(0, 1, 'f');
    f.name += ".bin";
    f.ext = "bin";
    f.size = kFileSize;
    f.confidence = Confidence::High;
    const uint64_t base = i * kFileSize, half = kFileSize / 2;
    f.data.v = DataLoc::Extents{{Extent{base + half, half, false}, Extent{base, half, false}}};
    files.push_back(std::move(f));
  }
  return files;
}

const fs::path kDest = "/dev/shm/zelto-bench-recover";

void BM_Recover(benchmark::State& state) {
  auto source = open_file_source(image());
  RecoverPlan plan;
  plan.files = found_files();
  plan.destination = kDest.string();
  plan.layout = RecoverLayout::Flat;
  plan.source_text = image();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(kDest);
    state.ResumeTiming();
    const RecoverReport r =
        recover_files(*source, plan, [] { return false; }, [](uint64_t, uint64_t, uint64_t) {}).report;
    if (r.recovered.size() != kFiles) state.SkipWithError("a file failed");
  }
  fs::remove_all(kDest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_RecoverMd5sum(benchmark::State& state) {
  const std::string cmd = "md5sum '" + image() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

BENCHMARK(BM_RecoverMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Recover)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace bench_recover
