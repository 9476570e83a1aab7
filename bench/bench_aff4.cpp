// AFF4 volumes, page cache warm, everything in the same run:
//  - BM_HashedCopy: the plain hashed copy of a mixed source (1 MiB reads,
//    MultiHasher, writes to a file), the yardstick of
//  - BM_Aff4Write: our writer on the same source (Snappy chunks, digests,
//    ZIP container, map file);
//  - BM_SnappyChunks: Snappy's own decompression of the volume's chunks, the
//    yardstick of
//  - BM_Aff4Read/MiB: our reader in 8 MiB requests over the first MiB of the
//    volume's image (time per byte stays flat: BigO).
// The source is ZELTO_AFF4_BENCH_MIB mebibytes (1024 by default) of random,
// text-like and zero mebibytes, kept in memory; the files go to /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <snappy.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "aff4/reader.hpp"
#include "aff4/turtle.hpp"
#include "aff4/writer.hpp"
#include "hash/multi_hasher.hpp"
#include "source/byte_source.hpp"

namespace bench_aff4 {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

uint64_t source_mib() {
  const char* env = std::getenv("ZELTO_AFF4_BENCH_MIB");
  return env && *env ? std::strtoull(env, nullptr, 10) : 1024;
}

const std::shared_ptr<zelto::MemorySource>& source() {
  static const auto src = [] {
    zelto::Bytes data(source_mib() * MiB);
    std::mt19937_64 rng(42);
    const std::string line = "registro 000123; caminho /home/exame/arquivo.txt; tamanho 4096\n";
    for (uint64_t m = 0; m < source_mib(); ++m) {
      uint8_t* p = data.data() + m * MiB;
      switch (m % 3) {
        case 0:
          for (uint64_t i = 0; i < MiB; i += 8) {
            uint64_t v = rng();
            std::memcpy(p + i, &v, 8);
          }
          break;
        case 1:
          for (uint64_t i = 0; i < MiB; ++i) p[i] = static_cast<uint8_t>(line[i % line.size()]);
          break;
        default: break;  // zeros
      }
    }
    return std::make_shared<zelto::MemorySource>(std::move(data));
  }();
  return src;
}

fs::path volume_path() { return fs::temp_directory_path() / ("zelto-bench-" + std::to_string(::getpid()) + ".aff4"); }

void remove_volume(const fs::path& v) {
  fs::remove(v);
  fs::path map = v;
  map.replace_extension("map.json");
  fs::remove(map);
}

void BM_HashedCopy(benchmark::State& state) {
  const auto& src = source();
  const fs::path out = fs::temp_directory_path() / ("zelto-bench-copy-" + std::to_string(::getpid()));
  std::vector<uint8_t> buf(MiB);
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    zelto::MultiHasher h;
    for (uint64_t at = 0; at < src->size(); at += MiB) {
      const size_t n = src->read_at(at, buf);
      h.update(std::span(buf.data(), n));
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(h.finish());
    ::close(fd);
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}
BENCHMARK(BM_HashedCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Aff4Write(benchmark::State& state) {
  const auto& src = source();
  const fs::path v = volume_path();
  for (auto _ : state) {
    remove_volume(v);
    benchmark::DoNotOptimize(zelto::write_aff4_image(src, v, {}, {}, {}));
  }
  remove_volume(v);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}
BENCHMARK(BM_Aff4Write)->Unit(benchmark::kMillisecond)->UseRealTime();

// One volume written for the readers.
const fs::path& volume() {
  static const fs::path v = [] {
    fs::path p = fs::temp_directory_path() / ("zelto-bench-read-" + std::to_string(::getpid()) + ".aff4");
    remove_volume(p);
    zelto::write_aff4_image(source(), p, {}, {}, {});
    // Pages left in the cache by writing copy out slower than pages read in:
    // dropped and read back, the volume is cached as any image being read is.
    if (const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      std::vector<char> buf(8 * MiB);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
    std::atexit([] { remove_volume(fs::temp_directory_path() / ("zelto-bench-read-" + std::to_string(::getpid()) + ".aff4")); });
    return p;
  }();
  return v;
}

void BM_SnappyChunks(benchmark::State& state) {
  // The volume's stored chunks are the source's chunks as Snappy compresses
  // them; those kept raw need no decoding.
  auto src = zelto::open_aff4(volume().string());
  const zelto::Aff4Stream& st = src->streams().at(0);
  // Compress the source's chunks again to get the same stored bytes.
  std::vector<std::string> chunks;
  const auto& data = source()->bytes();
  for (uint64_t at = 0; at < data.size(); at += st.chunk_size) {
    std::string out;
    snappy::Compress(reinterpret_cast<const char*>(data.data() + at), std::min<uint64_t>(st.chunk_size, data.size() - at), &out);
    chunks.push_back(out.size() < st.chunk_size ? std::move(out) : std::string());
  }
  std::vector<char> buf(st.chunk_size);
  for (auto _ : state) {
    for (const auto& c : chunks)
      if (!c.empty()) snappy::RawUncompress(c.data(), c.size(), buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SnappyChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chunks' stored forms, as BM_SnappyChunks decodes them.
std::vector<std::string> snappy_chunks(uint64_t chunk_size) {
  std::vector<std::string> chunks;
  const auto& data = source()->bytes();
  for (uint64_t at = 0; at < data.size(); at += chunk_size) {
    std::string out;
    snappy::Compress(reinterpret_cast<const char*>(data.data() + at), std::min<uint64_t>(chunk_size, data.size() - at), &out);
    chunks.push_back(out.size() < chunk_size ? std::move(out) : std::string());
  }
  return chunks;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Snappy alone and our reader (8 MiB requests over the whole image) turn
// about in one loop, so load on the machine hits both alike. The counters
// are the reader's speed over Snappy's from the sums, by wall time and by
// this thread's CPU time.
void BM_Aff4ReadVsSnappy(benchmark::State& state) {
  auto src = zelto::open_aff4(volume().string());
  const uint64_t cs = src->streams().at(0).chunk_size;
  const auto chunks = snappy_chunks(cs);
  std::vector<char> chunk(cs);
  std::vector<uint8_t> buf(8 * MiB);
  double wall[2] = {}, cpu[2] = {};
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    double c = thread_cpu_seconds();
    for (const auto& piece : chunks)
      if (!piece.empty()) snappy::RawUncompress(piece.data(), piece.size(), chunk.data());
    benchmark::ClobberMemory();
    cpu[0] += thread_cpu_seconds() - c;
    wall[0] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    t = std::chrono::steady_clock::now();
    c = thread_cpu_seconds();
    for (uint64_t at = 0; at < src->size(); at += buf.size())
      benchmark::DoNotOptimize(src->read_at(at, std::span(buf.data(), std::min<uint64_t>(buf.size(), src->size() - at))));
    cpu[1] += thread_cpu_seconds() - c;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    wall[1] += w;
    state.SetIterationTime(w);
  }
  state.counters["vs_snappy"] = wall[0] / wall[1];
  state.counters["vs_snappy_cpu"] = cpu[0] / cpu[1];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}
BENCHMARK(BM_Aff4ReadVsSnappy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

void BM_Aff4Read(benchmark::State& state) {
  auto src = zelto::open_aff4(volume().string());
  const uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(state.range(0)) * MiB, src->size());
  std::vector<uint8_t> buf(8 * MiB);
  for (auto _ : state) {
    for (uint64_t at = 0; at < len; at += buf.size())
      benchmark::DoNotOptimize(src->read_at(at, std::span(buf.data(), std::min<uint64_t>(buf.size(), len - at))));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.SetComplexityN(static_cast<int64_t>(len));
}
BENCHMARK(BM_Aff4Read)->RangeMultiplier(4)->Range(64, 1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

}  // namespace bench_aff4
