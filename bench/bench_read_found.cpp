// Reading a found file through its data location against reading the same
// bytes from the source directly. The file is 1 GiB in 4 runs laid out of
// order on a page-cached file of 1 GiB + 64 MiB, read in 1 MiB steps; the
// data-location walk should cost nothing next to the copy (at least 0.9x).
// A second pair reads compressed 128 KiB pieces (as Btrfs stores them) in
// 64 KiB steps, where every step decodes its piece up to the window again.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zstd.h>

#include "recover/read_found.hpp"
#include "source/byte_source.hpp"

namespace bench_read_found {

using namespace zelto;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kRun = 256 * kMiB;
constexpr uint64_t kSource = 4 * kRun + 64 * kMiB;
constexpr size_t kStep = kMiB;

// Where the four runs of the file lie on the source, in file order: out of
// order on the source, 16 MiB apart, the last one ending at its end.
const std::vector<Extent> kRuns = {{560 * kMiB, kRun}, {16 * kMiB, kRun}, {832 * kMiB, kRun}, {288 * kMiB, kRun}};

const std::string& bench_file() {
  static std::string path = [] {
    std::string p = "/tmp/zelto-bench-read-found.bin";
    // Kept between runs: writing it dirties the page cache that the first
    // benchmark would then compete with.
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kSource) return p;
    FILE* f = fopen(p.c_str(), "wb");
    std::vector<uint8_t> block(8 * kMiB);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    for (uint64_t done = 0; done < kSource; done += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return p;
  }();
  return path;
}

void BM_SourceDirect(benchmark::State& state) {
  auto src = open_file_source(bench_file());
  std::vector<uint8_t> buf(kStep);
  for (auto _ : state) {
    uint64_t total = 0;
    for (const Extent& e : kRuns) {
      uint64_t at = 0;
      while (at < e.len) {
        const size_t n = src->read_at(e.offset + at, std::span(buf).first(std::min<uint64_t>(kStep, e.len - at)));
        if (n == 0) break;
        benchmark::DoNotOptimize(buf.data());
        at += n;
      }
      total += at;
    }
    if (total != 4 * kRun) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kRun));
}

void BM_ReadFoundBytes(benchmark::State& state) {
  auto src = open_file_source(bench_file());
  Found f;
  f.size = 4 * kRun;
  f.data.v = DataLoc::Extents{kRuns};
  std::vector<uint8_t> buf(kStep);
  for (auto _ : state) {
    uint64_t at = 0;
    for (;;) {
      const size_t n = read_found_bytes(*src, f, at, buf);
      if (n == 0) break;
      benchmark::DoNotOptimize(buf.data());
      at += n;
    }
    if (at != f.size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kRun));
}

// 64 MiB of text-like data in zstd pieces of 128 KiB.
struct PackedFile {
  std::shared_ptr<MemorySource> disk;
  Found file;
};

const PackedFile& packed_file() {
  static PackedFile pf = [] {
    constexpr size_t kPiece = 128 * 1024;
    constexpr size_t kTotal = 64 * kMiB;
    std::vector<uint8_t> plain(kPiece);
    Bytes disk;
    Found f;
    DataLoc::Parts parts;
    uint32_t x = 1;
    for (size_t done = 0; done < kTotal; done += kPiece) {
      for (auto& b : plain) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>('a' + (x >> 16) % 8);
      }
      Bytes z(ZSTD_compressBound(kPiece));
      z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
      parts.parts.push_back(Part{Packed{disk.size(), z.size(), kPiece, 0, kPiece, Codec::Zstd}});
      disk.insert(disk.end(), z.begin(), z.end());
    }
    f.size = kTotal;
    f.data.v = std::move(parts);
    return PackedFile{std::make_shared<MemorySource>(std::move(disk)), std::move(f)};
  }();
  return pf;
}

// The packed file read through in steps of state.range(0) bytes: a whole
// piece (128 KiB) per read, or half a piece.
void BM_PackedPiecesReads(benchmark::State& state) {
  const PackedFile& pf = packed_file();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t at = 0;
    for (;;) {
      const size_t n = read_found_bytes(*pf.disk, pf.file, at, buf);
      if (n == 0) break;
      at += n;
    }
    if (at != pf.file.size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pf.file.size));
}

BENCHMARK(BM_SourceDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadFoundBytes)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PackedPiecesReads)->Arg(128 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace bench_read_found
