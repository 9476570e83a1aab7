// MultiHasher over 1 GiB in memory against each digest alone: the three
// together should cost about what the slowest alone costs.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "hash/multi_hasher.hpp"
#include "noise.hpp"

namespace bench_hash {

constexpr size_t kTotal = 1u << 30;
// Must divide kTotal exactly (1 GiB / 8 MiB = 128 blocks): the loops below pass a full kBlock at
// each offset without shortening the last one, so a remainder would run past the end of the
// buffer.
constexpr size_t kBlock = 8u << 20;

// Filled once, on the first call, and shared by the benchmarks here; they call it before their
// timed loop so the fill is not measured.
const std::vector<uint8_t>& data() {
  static std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kTotal);
    zelto::bench::Noise().fill(std::span<uint8_t>(v));
    return v;
  }();
  return d;
}

// The context is made and freed within each iteration, a fixed cost spread over 128 updates.
void single(benchmark::State& state, const EVP_MD* md) {
  const auto& d = data();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (size_t off = 0; off < d.size(); off += kBlock) EVP_DigestUpdate(ctx, d.data() + off, kBlock);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Md5Alone(benchmark::State& s) { single(s, EVP_md5()); }
void BM_Sha1Alone(benchmark::State& s) { single(s, EVP_sha1()); }
void BM_Sha256Alone(benchmark::State& s) { single(s, EVP_sha256()); }

void BM_MultiHasher(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    zelto::MultiHasher h;
    for (size_t off = 0; off < d.size(); off += kBlock) h.update(std::span(d).subspan(off, kBlock));
    benchmark::DoNotOptimize(h.finish());
  }
  // Input bytes are counted once, not once per digest, so this rate compares directly with those
  // from single().
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_Md5Alone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Sha1Alone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_MultiHasher)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace bench_hash
