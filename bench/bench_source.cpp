// Sequential reads through FileSource in 8 MiB blocks against plain pread of
// the same page-cached file. The two should be indistinguishable: FileSource
// adds one virtual call per block and nothing else.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "source/byte_source.hpp"

namespace bench_source {

// Times full passes over a 512 MiB file in 8 MiB blocks, once with raw pread and once through an
// opened source. Each loop reuses one buffer and reports iterations times kFile as its bytes, so
// the two throughput figures compare directly. kFile must stay a multiple of kBlock because the
// file is written in whole blocks: 512 / 8 = 64 of them.
constexpr size_t kFile = 512u << 20;
constexpr size_t kBlock = 8u << 20;

// The static's initialiser writes the file on the first call in each process, and later calls only
// return the path.
const std::string& bench_file() {
  static std::string path = [] {
    std::string p = "/tmp/zelto-bench-source.bin";
    FILE* f = fopen(p.c_str(), "wb");
    std::vector<uint8_t> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131);
    for (size_t done = 0; done < kFile; done += kBlock) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return p;
  }();
  return path;
}

void BM_SourcePlainPread(benchmark::State& state) {
  int fd = open(bench_file().c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    for (size_t off = 0; off < kFile; off += kBlock) {
      ssize_t r = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
      benchmark::DoNotOptimize(r);
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}

void BM_FileSource(benchmark::State& state) {
  auto src = zelto::open_file_source(bench_file());
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    // The bound comes from the source but the reported bytes from kFile; they agree because
    // bench_file writes exactly kFile bytes.
    for (uint64_t off = 0; off < src->size(); off += kBlock) {
      size_t r = zelto::read_full(*src, off, buf);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}

BENCHMARK(BM_SourcePlainPread)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileSource)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace bench_source
