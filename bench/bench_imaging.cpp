// Imaging and hashing a whole source, each against the field's tool in the
// same run, page cache warm, outputs written into the build tree:
//   BM_E01Write/level/threads  our E01 writer (compression 1 or 9) against
//   BM_Ewfacquire/level        ewfacquire -u -q -f encase6 -c deflate:fast|best;
//   BM_E01WriteCapped/level    our writer reading a source held to 500 MB/s
//                              (a SATA disk): its rate should stay near 500;
//   BM_RawImage                the raw writer with its three digests against
//   BM_Dc3dd                   dc3dd hash=md5 hash=sha1 hash=sha256 (skipped
//                              when dc3dd is not installed);
//   BM_HashBlocks              4 MiB blocks through the three digests against
//   BM_ImagingMd5sum           md5sum of the same file.
// bench/imaging_vs_tools.sh sets the command-line program beside md5sum,
// ewfacquire and dc3dd on a 2 GiB image, round after round.
// The source is the 1 GiB mixed image of bench/make_ewf_sets.sh (random, zero
// and text-like mebibytes), shared with bench_ewf; ZELTO_EWF_BENCH_DIR names
// another folder holding disk.raw.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ewf/e01_writer.hpp"
#include "ewf/image_job.hpp"
#include "hash/source_hash.hpp"
#include "source/byte_source.hpp"
#include "open/open.hpp"

namespace bench_imaging {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

std::string quote(const std::string& s) { return "'" + s + "'"; }

const fs::path& raw() {
  static const fs::path file = [] {
    fs::path d;
    if (const char* env = std::getenv("ZELTO_EWF_BENCH_DIR"); env && *env) {
      d = env;
    } else {
      d = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "ewf-mixed-1g-v1";
      if (!fs::exists(d / "none.E01")) {
        const fs::path tmp = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "ewf-mixed-1g-v1.tmp";
        fs::remove_all(tmp);
        std::fprintf(stderr, "building %s (about a minute)...\n", d.c_str());
        const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_ewf_sets.sh") + " " +
                                quote(tmp.string()) + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_ewf_sets.sh failed");
        fs::rename(tmp, d);
      }
    }
    // Into the page cache by reading, as every run finds it.
    const fs::path f = d / "disk.raw";
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<uint8_t> buf(8 * MiB);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
    return f;
  }();
  return file;
}

fs::path out_dir() {
  const fs::path d = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "imaging-out";
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A source read no faster than `rate` bytes per second on average.
class CappedSource final : public zelto::ByteSource {
 public:
  CappedSource(zelto::SourcePtr inner, double rate) : inner_(std::move(inner)), rate_(rate) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_->read_at(offset, out);
    const uint64_t total = read_ += n;
    const auto due = start_ + std::chrono::duration<double>(static_cast<double>(total) / rate_);
    std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    return n;
  }

 private:
  zelto::SourcePtr inner_;
  double rate_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::atomic<uint64_t> read_{0};
};

void BM_E01Write(benchmark::State& state) {
  const zelto::SourcePtr src = zelto::open_source(raw().string());
  zelto::E01Params p;
  p.compression = static_cast<uint32_t>(state.range(0));
  p.threads = static_cast<unsigned>(state.range(1));
  p.segment_size = 1500 * MiB;
  for (auto _ : state) {
    const fs::path d = out_dir();
    zelto::write_e01_image(src, (d / "img").string(), p, nullptr, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}
BENCHMARK(BM_E01Write)
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({1, 0})
    ->Args({9, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Ewfacquire(benchmark::State& state) {
  const char* level = state.range(0) == 9 ? "deflate:best" : "deflate:fast";
  const uint64_t size = fs::file_size(raw());
  for (auto _ : state) {
    const fs::path d = out_dir();
    const std::string cmd = std::string("ewfacquire -u -q -f encase6 -c ") + level + " -S 1500MiB -t " +
                            quote((d / "img").string()) + " " + quote(raw().string()) + " >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ewfacquire failed (ewf-tools missing?)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Ewfacquire)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_E01WriteCapped(benchmark::State& state) {
  zelto::E01Params p;
  p.compression = static_cast<uint32_t>(state.range(0));
  p.threads = 8;
  uint64_t size = 0;
  for (auto _ : state) {
    auto src = std::make_shared<CappedSource>(zelto::open_source(raw().string()), 500e6);
    size = src->size();
    const fs::path d = out_dir();
    zelto::write_e01_image(src, (d / "img").string(), p, nullptr, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_E01WriteCapped)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RawImage(benchmark::State& state) {
  const zelto::SourcePtr src = zelto::open_source(raw().string());
  for (auto _ : state) {
    const fs::path d = out_dir();
    zelto::write_raw_image(src, (d / "img.raw").string(), nullptr, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}
BENCHMARK(BM_RawImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Dc3dd(benchmark::State& state) {
  const uint64_t size = fs::file_size(raw());
  if (std::system("command -v dc3dd >/dev/null 2>&1") != 0) {
    state.SkipWithError("dc3dd is not installed");
    return;
  }
  for (auto _ : state) {
    const fs::path d = out_dir();
    const std::string cmd = "dc3dd if=" + quote(raw().string()) + " of=" + quote((d / "img.raw").string()) +
                            " hash=md5 hash=sha1 hash=sha256 >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dc3dd failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Dc3dd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// What the hashing job does: 4 MiB blocks read a few blocks ahead of the
// three digests, each digest on a thread of its own.
void BM_HashBlocks(benchmark::State& state) {
  const zelto::SourcePtr src = zelto::open_source(raw().string());
  for (auto _ : state) benchmark::DoNotOptimize(zelto::hash_whole_source(*src, 4 * MiB, nullptr, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}
BENCHMARK(BM_HashBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ImagingMd5sum(benchmark::State& state) {
  const uint64_t size = fs::file_size(raw());
  const std::string cmd = "md5sum " + quote(raw().string()) + " >/dev/null";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("md5sum failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ImagingMd5sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace bench_imaging
