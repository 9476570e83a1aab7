// Storage assembly: an md array read through the combined space in 8 MiB
// requests against the same array source read directly, in the same run and
// page-cached (the combined space adds one binary search per read); and the
// bytes an inspect's assembly reads from the disk (passes reread tables and
// probe candidates; they never scan volumes). The member is 256 MiB of
// random bytes as a one-disk RAID 1 (bench/make_assemble_member.sh).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "assemble/assemble.hpp"
#include "raid/md.hpp"
#include "source/byte_source.hpp"

namespace bench_assemble {

namespace fs = std::filesystem;
constexpr size_t kBlock = 8u << 20;

zelto::SourcePtr member() {
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "assemble-member-v1";
  if (!fs::exists(dir / "member")) {
    std::string cmd = "bash '";
    cmd += ZELTO_SOURCE_DIR;
    cmd += "/bench/make_assemble_member.sh' '" + dir.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_assemble_member.sh failed");
  }
  return zelto::open_file_source((dir / "member").string());
}

void read_all(benchmark::State& state, const zelto::ByteSource& src, uint64_t start, uint64_t size) {
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    for (uint64_t off = 0; off < size; off += kBlock) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - off));
      benchmark::DoNotOptimize(src.read_at(start + off, std::span<uint8_t>(buf.data(), n)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ArrayDirect(benchmark::State& state) {
  const zelto::SourcePtr m = member();
  auto arrays = zelto::md_assemble_arrays({{m, *zelto::md_probe_superblock(m)}});
  const auto& array = std::get<zelto::MdArray>(arrays.at(0)).array;
  read_all(state, *array, 0, array->size());
}
BENCHMARK(BM_ArrayDirect)->Unit(benchmark::kMillisecond);

void BM_ArrayThroughCombinedSpace(benchmark::State& state) {
  const zelto::Assembled a = zelto::assemble_storage(member(), zelto::Assembly{});
  const auto* space = dynamic_cast<const zelto::OverlaySource*>(a.source.get());
  if (!space || space->items().empty()) throw std::runtime_error("the array was not placed");
  const zelto::MountedVolume& v = space->items().front();
  read_all(state, *a.source, v.start, v.size);
}
BENCHMARK(BM_ArrayThroughCombinedSpace)->Unit(benchmark::kMillisecond);

// Counts what assembly asks of the disk.
class Counting final : public zelto::ByteSource {
 public:
  explicit Counting(zelto::SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    reads.fetch_add(1);
    const size_t n = inner_->read_at(offset, out);
    bytes.fetch_add(n);
    return n;
  }
  mutable std::atomic<uint64_t> reads{0}, bytes{0};

 private:
  zelto::SourcePtr inner_;
};

void BM_InspectAssemblyReads(benchmark::State& state) {
  const zelto::SourcePtr m = member();
  uint64_t reads = 0, bytes = 0;
  for (auto _ : state) {
    auto counting = std::make_shared<Counting>(m);
    benchmark::DoNotOptimize(zelto::assemble_storage(counting, zelto::Assembly{}));
    reads = counting->reads.load();
    bytes = counting->bytes.load();
  }
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["bytes_read"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InspectAssemblyReads)->Unit(benchmark::kMillisecond);

}  // namespace bench_assemble
