// Rebuilding the index of a headless H.264 video against ffmpeg demuxing the
// intact original (`ffmpeg -v error -i original.mp4 -c copy -f null -`), in
// the same run, at 256 MiB and 1 GiB of media data: the rebuild should be at
// least as fast, and its time should grow linearly with the media data.
//
// The videos are made once in $TMPDIR/zelto-bench-mp4 with ffmpeg: a 10 s
// 720p libx264 clip with B-frames, joined to itself (stream copy) until the
// size is reached, then cut at its index. Both files are read once before
// timing, so both tools read from the page cache.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/rebuild.hpp"

namespace bench_mp4rebuild {

namespace fs = std::filesystem;

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

fs::path work_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path d = fs::path(tmp && *tmp ? tmp : "/tmp") / "zelto-bench-mp4";
  fs::create_directories(d);
  return d;
}

// Offset of the top-level moov box.
uint64_t moov_offset(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  uint64_t pos = 0;
  const uint64_t size = fs::file_size(p);
  while (pos + 16 <= size) {
    unsigned char h[16];
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(reinterpret_cast<char*>(h), 16);
    uint64_t box = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
    if (box == 1) {
      box = 0;
      for (int i = 8; i < 16; ++i) box = (box << 8) | h[i];
    }
    if (std::string(reinterpret_cast<char*>(h) + 4, 4) == "moov") return pos;
    if (box < 8) break;
    pos += box;
  }
  throw std::runtime_error("no moov in " + p.string());
}

void warm(const fs::path& p) { sh("cat '" + p.string() + "' > /dev/null"); }

struct Videos {
  fs::path original, headless;
};

// The original and its headless copy of about `mib` MiB.
const Videos& videos(int mib) {
  static std::map<int, Videos> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  const fs::path dir = work_dir();
  const fs::path clip = dir / "clip.mp4";
  if (!fs::exists(clip))
    sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30000/1001 -t 10 -pix_fmt yuv420p "
       "-c:v libx264 -preset veryfast -b:v 40M -x264-params bframes=3:keyint=60 '" + (dir / "clip.tmp.mp4").string() +
       "' && mv '" + (dir / "clip.tmp.mp4").string() + "' '" + clip.string() + "'");
  Videos v{dir / ("original-" + std::to_string(mib) + ".mp4"), dir / ("headless-" + std::to_string(mib) + ".mp4")};
  if (!fs::exists(v.headless)) {
    const uint64_t repeats = (uint64_t{static_cast<unsigned>(mib)} << 20) / fs::file_size(clip) + 1;
    const fs::path list = dir / "list.txt";
    {
      std::ofstream l(list);
      for (uint64_t i = 0; i < repeats; ++i) l << "file '" << clip.string() << "'\n";
    }
    sh("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '" + list.string() + "' -c copy '" + v.original.string() + "'");
    fs::copy_file(v.original, v.headless, fs::copy_options::overwrite_existing);
    fs::resize_file(v.headless, moov_offset(v.original));
  }
  warm(v.original);
  warm(v.headless);
  return made.emplace(mib, v).first->second;
}

void BM_RebuildWithDonor(benchmark::State& state) {
  const Videos& v = videos(static_cast<int>(state.range(0)));
  auto original = zelto::open_file_source(v.original.string());
  auto donor = zelto::find_codec_config(*original, 0, original->size());
  if (!donor) throw std::runtime_error("no codec configuration in the original");
  auto src = zelto::open_file_source(v.headless.string());
  uint64_t frames = 0;
  for (auto _ : state) {
    auto r = zelto::rebuild_mp4(*src, 0, src->size(), &*donor);
    if (!r) throw std::runtime_error("rebuild failed");
    frames = r->frame_count;
    benchmark::DoNotOptimize(r->moov.data());
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->size()));
}

void BM_FfmpegStreamCopy(benchmark::State& state) {
  const Videos& v = videos(static_cast<int>(state.range(0)));
  const std::string cmd = "ffmpeg -nostdin -v error -i '" + v.original.string() + "' -c copy -f null -";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    sh(cmd);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(v.original)));
}

BENCHMARK(BM_RebuildWithDonor)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegStreamCopy)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bench_mp4rebuild
