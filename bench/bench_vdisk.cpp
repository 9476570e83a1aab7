// The virtual-disk readers: sequential 8 MiB reads of 1 GiB images of mixed
// data (random, zero and text-like mebibytes) through open_source, QCOW2
// plain and compressed, VMDK sparse and stream-optimized, against
// `qemu-img convert -O raw` of the same image into a file in /dev/shm (a
// tmpfs), all in the same run with the page cache warm.
//
// The images are made once by bench/make_vdisk_images.sh (a minute or two)
// and kept in the build tree's bench-fixtures folder; ZELTO_VDISK_BENCH_DIR
// names another folder holding disk.raw, plain.qcow2, zlib.qcow2,
// sparse.vmdk and stream.vmdk.
//
// BM_VdiskSequential/MiB reads the first MiB of the compressed QCOW2 image:
// the time per byte stays flat (BigO).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "open/open.hpp"
#include "source/byte_source.hpp"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

std::string quote(const std::string& s) { return "'" + s + "'"; }

const fs::path& images() {
  static const fs::path dir = [] {
    if (const char* env = std::getenv("ZELTO_VDISK_BENCH_DIR"); env && *env) return fs::path(env);
    const fs::path d = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "vdisk-mixed-1g-v1";
    if (!fs::exists(d / "stream.vmdk")) {
      const fs::path tmp = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "vdisk-mixed-1g-v1.tmp";
      fs::remove_all(tmp);
      std::fprintf(stderr, "building %s (a minute or two)...\n", d.c_str());
      const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_vdisk_images.sh") + " " +
                              quote(tmp.string()) + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_vdisk_images.sh failed");
      fs::rename(tmp, d);
    }
    // Every file is put into the page cache the same way, by reading it.
    for (const auto& e : fs::directory_iterator(d)) {
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      std::vector<uint8_t> buf(8 * MiB);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
    return d;
  }();
  return dir;
}

uint64_t read_through(const zelto::ByteSource& src, uint64_t limit, std::vector<uint8_t>& buf) {
  uint64_t done = 0;
  while (done < limit) {
    const size_t n = zelto::read_full(src, done, std::span(buf.data(), std::min<uint64_t>(buf.size(), limit - done)));
    if (n == 0) break;
    benchmark::DoNotOptimize(buf.data());
    done += n;
  }
  return done;
}

void sequential(benchmark::State& state, const std::string& file, uint64_t limit) {
  const zelto::SourcePtr src = zelto::open_source((images() / file).string());
  limit = std::min(limit, src->size());
  std::vector<uint8_t> buf(8 * MiB);
  for (auto _ : state) benchmark::DoNotOptimize(read_through(*src, limit, buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * limit));
}

// qemu-img's own conversion of the image into a raw file on a tmpfs.
void qemu_convert(benchmark::State& state, const std::string& file) {
  const fs::path out = fs::path("/dev/shm") / ("zelto-bench-vdisk-" + std::to_string(::getpid()) + ".raw");
  const std::string cmd = "qemu-img convert -O raw " + quote((images() / file).string()) + " " + quote(out.string()) +
                          " >/dev/null 2>&1";
  const uint64_t size = fs::file_size(images() / "disk.raw");
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    fs::remove(out);
    if (rc != 0) {
      state.SkipWithError("qemu-img failed (qemu-utils missing?)");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Qcow2Plain(benchmark::State& s) { sequential(s, "plain.qcow2", UINT64_MAX); }
void BM_Qcow2Zlib(benchmark::State& s) { sequential(s, "zlib.qcow2", UINT64_MAX); }
void BM_VmdkSparse(benchmark::State& s) { sequential(s, "sparse.vmdk", UINT64_MAX); }
void BM_VmdkStream(benchmark::State& s) { sequential(s, "stream.vmdk", UINT64_MAX); }
BENCHMARK(BM_Qcow2Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qcow2Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VmdkSparse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VmdkStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QemuImgQcow2Plain(benchmark::State& s) { qemu_convert(s, "plain.qcow2"); }
void BM_QemuImgQcow2Zlib(benchmark::State& s) { qemu_convert(s, "zlib.qcow2"); }
void BM_QemuImgVmdkSparse(benchmark::State& s) { qemu_convert(s, "sparse.vmdk"); }
void BM_QemuImgVmdkStream(benchmark::State& s) { qemu_convert(s, "stream.vmdk"); }
BENCHMARK(BM_QemuImgQcow2Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgQcow2Zlib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgVmdkSparse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgVmdkStream)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The first N MiB of the compressed QCOW2 image: time per byte stays flat.
void BM_VdiskSequential(benchmark::State& state) {
  sequential(state, "zlib.qcow2", static_cast<uint64_t>(state.range(0)) * MiB);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VdiskSequential)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Complexity(benchmark::oN);

}  // namespace
