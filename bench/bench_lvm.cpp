// LVM2 logical volumes read in 8 MiB requests against plain preads of the
// same physical extents, all page-cached, in the same run. A linear volume
// should match pread; a two-stripe one pays one pread per 64 KiB stripe unit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lvm/volume.hpp"
#include "source/byte_source.hpp"

namespace bench_lvm {

constexpr uint64_t kPeStart = 1u << 20;
constexpr uint64_t kExtent = 4u << 20;
constexpr uint64_t kExtents = 64;  // 256 MiB of extents per PV
constexpr size_t kBlock = 8u << 20;

const std::string& pv_file(int i) {
  static std::string paths[2];
  if (paths[i].empty()) {
    paths[i] = "/tmp/zelto-bench-lvm-pv" + std::to_string(i) + ".bin";
    FILE* f = fopen(paths[i].c_str(), "wb");
    std::vector<uint8_t> block(kBlock);
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(k * 131 + i);
    for (uint64_t done = 0; done < kPeStart + kExtents * kExtent; done += kBlock) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
  }
  return paths[i];
}

// A group with one linear volume on pv0 and one two-stripe volume over both.
struct Group {
  zelto::LvmTree tree;
  zelto::LvmMapContext ctx;
  Group() {
    const std::string n = std::to_string(kExtents);
    tree = *zelto::lvm_parse_text(
        "lin { segment_count = 1\n segment1 { start_extent = 0 extent_count = " + n +
        " type = \"striped\" stripes = [\"pv0\", 0] } }\n"
        "str { segment_count = 1\n segment1 { start_extent = 0 extent_count = " + std::to_string(2 * kExtents) +
        " type = \"striped\" stripe_size = 128 stripes = [\"pv0\", 0, \"pv1\", 0] } }\n");
    ctx.logical_volumes = &tree;
    ctx.extent_size = kExtent;
    for (int i = 0; i < 2; ++i) ctx.pv_entries["pv" + std::to_string(i)] = {zelto::open_file_source(pv_file(i)), kPeStart};
  }
};

void BM_PlainPreadExtents(benchmark::State& state) {
  const int pvs = static_cast<int>(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < pvs; ++i) fds.push_back(open(pv_file(i).c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    for (int fd : fds) {
      for (uint64_t off = 0; off < kExtents * kExtent; off += kBlock) {
        ssize_t r = pread(fd, buf.data(), buf.size(), static_cast<off_t>(kPeStart + off));
        benchmark::DoNotOptimize(r);
      }
    }
  }
  for (int fd : fds) close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pvs * kExtents * kExtent));
}

void BM_LogicalVolume(benchmark::State& state) {
  Group g;
  const auto v = *zelto::lvm_map_logical_volume(g.ctx, state.range(0) == 1 ? "lin" : "str", 0);
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    for (uint64_t off = 0; off < v->size(); off += kBlock) {
      size_t r = v->read_at(off, buf);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v->size()));
}

// Argument: 1 = linear volume on one PV, 2 = two stripes over two PVs.
BENCHMARK(BM_PlainPreadExtents)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LogicalVolume)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace bench_lvm
