// The DMG reader: sequential 8 MiB reads of a 1 GiB DMG of mixed data
// (random, zero and text-like mebibytes) in 1 MiB zlib chunks through
// open_source, against dmg2img converting the same image into a file in
// /dev/shm (a tmpfs), in the same run with the page cache warm; and the
// chunk decoders' throughput on the same 4 MiB of text-like data: ADC and
// LZFSE (our own) beside zlib's inflate.
//
// The images are made once by bench/make_dmg_images.sh (a minute or so) and
// kept in the build tree's bench-fixtures folder; ZELTO_DMG_BENCH_DIR names
// another folder holding disk.raw, zlib.dmg and the codec.* files.
//
// BM_DmgSequential/MiB reads the first MiB of the image: the time per byte
// stays flat (BigO), each chunk decoded once per pass.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/adc.hpp"
#include "compress/lzfse.hpp"
#include "open/open.hpp"
#include "source/byte_source.hpp"

namespace bench_dmg {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::vector<uint8_t> slurp(const fs::path& p) {
  std::vector<uint8_t> b(fs::file_size(p));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = ::read(fd, b.data() + at, b.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return b;
}

// The bench folder, made by make_dmg_images.sh unless ZELTO_DMG_BENCH_DIR
// names another; every file in it read once into the page cache.
const fs::path& images() {
  static const fs::path dir = [] {
    fs::path d;
    if (const char* env = std::getenv("ZELTO_DMG_BENCH_DIR"); env && *env) {
      d = env;
    } else {
      d = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "dmg-mixed-1g-v1";
      if (!fs::exists(d / "codec.lzfse")) {
        const fs::path tmp = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "dmg-mixed-1g-v1.tmp";
        fs::remove_all(tmp);
        std::fprintf(stderr, "building %s (a minute or so)...\n", d.c_str());
        const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_dmg_images.sh") + " " +
                                quote(tmp.string()) + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_dmg_images.sh failed");
        fs::rename(tmp, d);
      }
    }
    for (const auto& e : fs::directory_iterator(d)) benchmark::DoNotOptimize(slurp(e.path()).size());
    return d;
  }();
  return dir;
}

void sequential(benchmark::State& state, uint64_t limit) {
  const zelto::SourcePtr src = zelto::open_source((images() / "zlib.dmg").string());
  limit = std::min(limit, src->size());
  std::vector<uint8_t> buf(8 * MiB);
  for (auto _ : state) {
    uint64_t done = 0;
    while (done < limit) {
      const size_t n =
          zelto::read_full(*src, done, std::span(buf.data(), std::min<uint64_t>(buf.size(), limit - done)));
      if (n == 0) break;
      benchmark::DoNotOptimize(buf.data());
      done += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * limit));
}

void BM_DmgZlib(benchmark::State& s) { sequential(s, UINT64_MAX); }
BENCHMARK(BM_DmgZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

// dmg2img's own conversion of the image into a raw file on a tmpfs.
void BM_Dmg2imgZlib(benchmark::State& state) {
  const fs::path out = fs::path("/dev/shm") / ("zelto-bench-dmg-" + std::to_string(::getpid()) + ".raw");
  const std::string cmd = "dmg2img -s " + quote((images() / "zlib.dmg").string()) + " " + quote(out.string()) +
                          " >/dev/null 2>&1";
  const uint64_t size = fs::file_size(images() / "disk.raw");
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    fs::remove(out);
    if (rc != 0) {
      state.SkipWithError("dmg2img failed (dmg2img missing?)");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Dmg2imgZlib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The first N MiB of the image: time per byte stays flat.
void BM_DmgSequential(benchmark::State& state) {
  sequential(state, static_cast<uint64_t>(state.range(0)) * MiB);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DmgSequential)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Complexity(benchmark::oN);

// One decoder over the same 4 MiB of data, compressed whole.
template <typename Decode>
void codec(benchmark::State& state, const char* ext, Decode decode) {
  const std::vector<uint8_t> want = slurp(images() / "codec.raw");
  const std::vector<uint8_t> in = slurp(images() / (std::string("codec.") + ext));
  std::vector<uint8_t> out(want.size());
  for (auto _ : state) {
    const size_t n = decode(zelto::ByteSpan(in), std::span(out));
    if (n != want.size()) {
      state.SkipWithError("short decode");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want.size()));
}

void BM_DecodeAdc(benchmark::State& s) { codec(s, "adc", zelto::adc_decode); }
void BM_DecodeLzfse(benchmark::State& s) { codec(s, "lzfse", zelto::lzfse_decode); }
void BM_InflateZlib(benchmark::State& s) {
  codec(s, "zlib", [](zelto::ByteSpan in, std::span<uint8_t> out) -> size_t {
    uLongf n = out.size();
    return uncompress(out.data(), &n, in.data(), in.size()) == Z_OK ? n : 0;
  });
}
BENCHMARK(BM_DecodeAdc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLzfse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

}  // namespace bench_dmg
