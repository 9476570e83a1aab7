// The virtual-disk readers: sequential 8 MiB reads of 1 GiB images of mixed
// data (random, zero and text-like mebibytes) through open_source, QCOW2
// plain and compressed, VMDK sparse and stream-optimized, VHD and VHDX
// dynamic and with partly present blocks, against `qemu-img convert -O raw`
// of the same image into a file in /dev/shm (a tmpfs), all in the same run
// with the page cache warm. qemu-img reads no differencing VHDX: the VHDX
// with partly present blocks is set against its conversion of dyn.vhdx.
//
// The images are made once by bench/make_vdisk_images.sh and
// bench/make_vhd_images.sh (a minute or two each) and kept in the build
// tree's bench-fixtures folder; ZELTO_VDISK_BENCH_DIR names another folder
// holding disk.raw, plain.qcow2, zlib.qcow2, sparse.vmdk and stream.vmdk,
// ZELTO_VHD_BENCH_DIR one holding disk.raw, base.raw, dyn.vhd, holes.vhd,
// dyn.vhdx and holes.vhdx.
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

namespace bench_vdisk {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The folder `name` of the bench fixtures, made by `script` unless `env`
// names another; every file in it put into the page cache.
fs::path image_folder(const char* env_name, const std::string& name, const std::string& script,
                      const std::string& last_file) {
  fs::path d;
  if (const char* env = std::getenv(env_name); env && *env) {
    d = env;
  } else {
    d = fs::path(ZELTO_BENCH_FIXTURE_DIR) / name;
    if (!fs::exists(d / last_file)) {
      const fs::path tmp = fs::path(ZELTO_BENCH_FIXTURE_DIR) / (name + ".tmp");
      fs::remove_all(tmp);
      std::fprintf(stderr, "building %s (a minute or two)...\n", d.c_str());
      const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/" + script) + " " + quote(tmp.string()) +
                              " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/" + script + " failed");
      fs::rename(tmp, d);
    }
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
}

const fs::path& images() {
  static const fs::path dir =
      image_folder("ZELTO_VDISK_BENCH_DIR", "vdisk-mixed-1g-v1", "make_vdisk_images.sh", "stream.vmdk");
  return dir;
}

const fs::path& vhd_images() {
  static const fs::path dir =
      image_folder("ZELTO_VHD_BENCH_DIR", "vhd-mixed-1g-v1", "make_vhd_images.sh", "dyn.vhdx");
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

void sequential(benchmark::State& state, const fs::path& path, uint64_t limit) {
  const zelto::SourcePtr src = zelto::open_source(path.string());
  limit = std::min(limit, src->size());
  std::vector<uint8_t> buf(8 * MiB);
  for (auto _ : state) benchmark::DoNotOptimize(read_through(*src, limit, buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * limit));
}

// qemu-img's own conversion of the image into a raw file on a tmpfs.
void qemu_convert(benchmark::State& state, const fs::path& path) {
  const fs::path out = fs::path("/dev/shm") / ("zelto-bench-vdisk-" + std::to_string(::getpid()) + ".raw");
  const std::string cmd = "qemu-img convert -O raw " + quote(path.string()) + " " + quote(out.string()) +
                          " >/dev/null 2>&1";
  const uint64_t size = fs::file_size(path.parent_path() / "disk.raw");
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

void BM_Qcow2Plain(benchmark::State& s) { sequential(s, images() / "plain.qcow2", UINT64_MAX); }
void BM_Qcow2Zlib(benchmark::State& s) { sequential(s, images() / "zlib.qcow2", UINT64_MAX); }
void BM_VmdkSparse(benchmark::State& s) { sequential(s, images() / "sparse.vmdk", UINT64_MAX); }
void BM_VmdkStream(benchmark::State& s) { sequential(s, images() / "stream.vmdk", UINT64_MAX); }
BENCHMARK(BM_Qcow2Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qcow2Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VmdkSparse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VmdkStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QemuImgQcow2Plain(benchmark::State& s) { qemu_convert(s, images() / "plain.qcow2"); }
void BM_QemuImgQcow2Zlib(benchmark::State& s) { qemu_convert(s, images() / "zlib.qcow2"); }
void BM_QemuImgVmdkSparse(benchmark::State& s) { qemu_convert(s, images() / "sparse.vmdk"); }
void BM_QemuImgVmdkStream(benchmark::State& s) { qemu_convert(s, images() / "stream.vmdk"); }
BENCHMARK(BM_QemuImgQcow2Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgQcow2Zlib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgVmdkSparse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgVmdkStream)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_VhdDynamic(benchmark::State& s) { sequential(s, vhd_images() / "dyn.vhd", UINT64_MAX); }
void BM_VhdPartlyPresent(benchmark::State& s) { sequential(s, vhd_images() / "holes.vhd", UINT64_MAX); }
void BM_VhdxDynamic(benchmark::State& s) { sequential(s, vhd_images() / "dyn.vhdx", UINT64_MAX); }
void BM_VhdxPartlyPresent(benchmark::State& s) { sequential(s, vhd_images() / "holes.vhdx", UINT64_MAX); }
BENCHMARK(BM_VhdDynamic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VhdPartlyPresent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VhdxDynamic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VhdxPartlyPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QemuImgVhdDynamic(benchmark::State& s) { qemu_convert(s, vhd_images() / "dyn.vhd"); }
void BM_QemuImgVhdPartlyPresent(benchmark::State& s) { qemu_convert(s, vhd_images() / "holes.vhd"); }
void BM_QemuImgVhdxDynamic(benchmark::State& s) { qemu_convert(s, vhd_images() / "dyn.vhdx"); }
BENCHMARK(BM_QemuImgVhdDynamic)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgVhdPartlyPresent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuImgVhdxDynamic)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The first N MiB of the partly present VHD: time per byte stays flat.
void BM_VhdSequential(benchmark::State& state) {
  sequential(state, vhd_images() / "holes.vhd", static_cast<uint64_t>(state.range(0)) * MiB);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VhdSequential)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Complexity(benchmark::oN);

// The first N MiB of the compressed QCOW2 image: time per byte stays flat.
void BM_VdiskSequential(benchmark::State& state) {
  sequential(state, images() / "zlib.qcow2", static_cast<uint64_t>(state.range(0)) * MiB);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VdiskSequential)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Complexity(benchmark::oN);

}  // namespace bench_vdisk
