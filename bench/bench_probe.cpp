// The carving loop's cost on data that holds no files: the header probe at
// every 512-byte sector start of 1 GiB of random bytes in memory, with and
// without the first-byte prefilter in front of it. Only the probe's header
// tests run here (random data almost never passes one), so this measures the
// per-sector overhead a deep scan pays on top of reading the disk.
//
// Then the cost of one hit on a decompression bomb: gzip and bzip2 files of
// nothing but zeros, the highest ratio each format reaches, sized by
// running their decompressor to the end. Only the compressed input is
// limited (2 GiB), so each reports its time for the bomb measured and that
// time scaled to a bomb filling the whole input limit.

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "signatures/probe.hpp"

namespace bench_probe {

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

// A gzip member (stored name, deflate at level 9) or a bzip2 file (900k
// blocks) of `zeros` zero bytes, made in pieces.
zelto::Bytes gzip_bomb(uint64_t zeros) {
  zelto::Bytes out = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'z', 0};
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  const zelto::Bytes chunk(1 << 20, 0);
  zelto::Bytes buf(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t left = zeros;;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
    left -= n;
    z.next_in = const_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0 || (!left && rc != Z_STREAM_END));
    if (!left) break;
  }
  deflateEnd(&z);
  for (uint64_t v : {uint64_t{crc}, zeros & 0xFFFFFFFF})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

zelto::Bytes bzip2_bomb(uint64_t zeros) {
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2");
  std::vector<char> chunk(1 << 20, 0), buf(1 << 20);
  zelto::Bytes out;
  for (uint64_t left = zeros;;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    left -= n;
    s.next_in = chunk.data();
    s.avail_in = static_cast<unsigned>(n);
    int rc;
    do {
      s.next_out = buf.data();
      s.avail_out = static_cast<unsigned>(buf.size());
      rc = BZ2_bzCompress(&s, left ? BZ_RUN : BZ_FINISH);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - s.avail_out));
    } while (left ? s.avail_in > 0 : rc != BZ_STREAM_END);
    if (!left) break;
  }
  BZ2_bzCompressEnd(&s);
  return out;
}

// One probe hit on the bomb; counters: its compressed and inflated sizes
// and the time of one hit scaled to 2 GiB of such input.
void bomb_hit(benchmark::State& state, const zelto::Bytes& bomb, uint64_t zeros) {
  const zelto::MemorySource src(bomb);
  const zelto::ByteSpan head = zelto::ByteSpan(bomb).first(zelto::kProbeHeaderBytes);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto hit = zelto::probe_signature(src, 0, head, 8ull << 30);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!hit || hit->size != bomb.size()) state.SkipWithError("the bomb was not sized");
  }
  const double per_hit = seconds / static_cast<double>(state.iterations());
  state.counters["compressed_KiB"] = static_cast<double>(bomb.size()) / 1024;
  state.counters["inflated_GiB"] = static_cast<double>(zeros) / (1 << 30);
  state.counters["s_per_2GiB_input"] = per_hit * (2.0 * (1u << 30)) / static_cast<double>(bomb.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zeros));
}

constexpr uint64_t kBombZeros = 1ull << 30;

void BM_GzipBombHit(benchmark::State& state) {
  static const zelto::Bytes bomb = gzip_bomb(kBombZeros);
  bomb_hit(state, bomb, kBombZeros);
}

void BM_Bzip2BombHit(benchmark::State& state) {
  static const zelto::Bytes bomb = bzip2_bomb(kBombZeros);
  bomb_hit(state, bomb, kBombZeros);
}

BENCHMARK(BM_ProbeEverySector)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PrefilterThenProbe)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GzipBombHit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Bzip2BombHit)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace bench_probe
