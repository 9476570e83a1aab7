// The NTFS reader over a volume with 100,000 deleted files in one folder,
// against sleuthkit's `fls -r` on the same image.
//
// The image is made once by bench/make_ntfs_folder.sh (mkntfs, then ntfs-3g
// through FUSE writes 100,000 files into one folder and deletes them: about a
// minute) and kept in the build tree's bench-fixtures folder; set
// ZELTO_NTFS_BENCH_IMAGE to use another one.
//
// BM_NtfsScan/N lists the volume as if its $MFT held only the first N
// records: record 0's real data size is overlaid in memory, nothing is
// written. Time per record stays flat as N grows (the fitted complexity is
// printed as BigO). BM_NtfsVersusFls times one full listing by each, in the
// same process, and reports the ratio as the counter "speedup".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "fs/ntfs/reader.hpp"
#include "source/byte_source.hpp"

namespace bench_ntfs {

namespace fs = std::filesystem;
using zelto::Bytes;

constexpr const char* kImageName = "ntfs-folder-100k-v1.img";
constexpr uint64_t kFiles = 100000;

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The benchmark image, built on first use.
const std::string& image_path() {
  static const std::string path = [] {
    if (const char* env = std::getenv("ZELTO_NTFS_BENCH_IMAGE"); env && *env) return std::string(env);
    const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR);
    fs::create_directories(dir);
    const fs::path img = dir / kImageName;
    if (!fs::exists(img)) {
      const fs::path tmp = dir / (std::string(kImageName) + ".tmp");
      const std::string cmd = quote(std::string(ZELTO_SOURCE_DIR) + "/bench/make_ntfs_folder.sh") + " " +
                              quote(tmp.string()) + " " + std::to_string(kFiles) + " >/dev/null 2>&1";
      std::fprintf(stderr, "building %s (about a minute)...\n", img.c_str());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_ntfs_folder.sh failed");
      fs::rename(tmp, img);
    }
    return img.string();
  }();
  return path;
}

// A source with a few bytes replaced, to shorten the $MFT without copying
// the image.
class PatchedSource final : public zelto::ByteSource {
 public:
  PatchedSource(zelto::SourcePtr base, uint64_t at, Bytes patch) : base_(std::move(base)), at_(at), patch_(std::move(patch)) {}
  uint64_t size() const override { return base_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = base_->read_at(offset, out);
    for (size_t i = 0; i < patch_.size(); ++i) {
      const uint64_t p = at_ + i;
      if (p >= offset && p < offset + n) out[p - offset] = patch_[i];
    }
    return n;
  }

 private:
  zelto::SourcePtr base_;
  uint64_t at_;
  Bytes patch_;
};

struct Volume {
  zelto::SourcePtr source;
  uint64_t real_size_at = 0;  // where record 0 keeps the $MFT's real size
  uint64_t records = 0;
  uint64_t record_size = 0;
};

const Volume& volume() {
  static const Volume v = [] {
    Volume v;
    v.source = zelto::open_file_source(image_path());
    std::array<uint8_t, 512> boot{};
    zelto::read_full(*v.source, 0, boot);
    const auto g = zelto::ntfs_geometry(boot);
    if (!g) throw std::runtime_error("not an NTFS image");
    v.record_size = g->record_size;
    const uint64_t rec0 = g->mft_cluster * g->cluster_size;
    const Bytes r = zelto::read_range(*v.source, rec0, g->record_size);
    // Record 0's unnamed non-resident $DATA; the real size sits 48 bytes in,
    // inside the first sector and so untouched by the fixup.
    uint64_t pos = zelto::le16(r, 20);
    while (pos + 16 <= r.size()) {
      const uint32_t type = zelto::le32(r, pos);
      const uint32_t len = zelto::le32(r, pos + 4);
      if (type == 0xFFFFFFFF || len < 16) break;
      if (type == 0x80 && r[pos + 8] != 0 && r[pos + 9] == 0) {
        v.real_size_at = rec0 + pos + 48;
        v.records = zelto::le64(r, pos + 48) / g->record_size;
        break;
      }
      pos += len;
    }
    if (v.real_size_at == 0) throw std::runtime_error("no $MFT data attribute");
    return v;
  }();
  return v;
}

struct Listing {
  uint64_t files = 0;
  uint64_t used_areas = 0;
};

Listing list(const zelto::SourcePtr& src) {
  std::atomic<uint64_t> ids{0};
  Listing out;
  zelto::FsCtx ctx{src, ids, {}, {}, [&](zelto::Found) { ++out.files; }};
  out.used_areas = zelto::scan_ntfs(ctx, 0).used.size();
  return out;
}

void BM_NtfsScan(benchmark::State& state) {
  const Volume& v = volume();
  const uint64_t records = std::min<uint64_t>(static_cast<uint64_t>(state.range(0)), v.records);
  Bytes patch(8);
  for (size_t i = 0; i < 8; ++i) patch[i] = static_cast<uint8_t>((records * v.record_size) >> (8 * i));
  const auto src = std::make_shared<PatchedSource>(v.source, v.real_size_at, patch);
  Listing last;
  for (auto _ : state) {
    last = list(src);
    benchmark::DoNotOptimize(last);
  }
  state.SetComplexityN(static_cast<int64_t>(records));
  state.counters["files"] = static_cast<double>(last.files);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NtfsScan)
    ->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Arg(1 << 30)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_NtfsVersusFls(benchmark::State& state) {
  const Volume& v = volume();
  const std::string cmd = "fls -r " + quote(image_path()) + " | wc -l";
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    const Listing ours = list(v.source);
    const double ours_s = seconds_since(t);

    t = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run fls");
    unsigned long lines = 0;
    if (std::fscanf(p, "%lu", &lines) != 1) lines = 0;
    if (pclose(p) != 0 || lines == 0) {
      state.SkipWithError("fls -r failed (sleuthkit missing?)");
      return;
    }
    const double fls_s = seconds_since(t);

    state.SetIterationTime(ours_s + fls_s);
    state.counters["zelto_s"] = ours_s;
    state.counters["fls_s"] = fls_s;
    state.counters["speedup"] = fls_s / ours_s;
    state.counters["zelto_files"] = static_cast<double>(ours.files);
    state.counters["fls_lines"] = static_cast<double>(lines);
  }
}
BENCHMARK(BM_NtfsVersusFls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace bench_ntfs
