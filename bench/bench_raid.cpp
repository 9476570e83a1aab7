// The RAID array source: sequential 8 MiB reads of healthy RAID 0 and 5 and
// of RAID 5 with one member missing (every piece rebuilt by XOR) and RAID 6
// with two missing (P and Q), against plain 1 MiB preads of the same member
// files in the same run, page cache warm. Members are 4 files of 64 MiB of
// random bytes in the build tree's bench-fixtures folder (written here).
//
// Discovery: RAID 5 members striped by bench/make_raid_members.sh (the RAID
// tests' NTFS + FAT32 disk) over 3, 4 and 5 disks, on one core; its cost
// grows with n!, which sets the number of disks discovery will order. Then
// the disks whose parity does not add up, where discovery also tries the
// arrays they would make with one or two disks missing: three disks of the
// four-disk RAID 5 (one missing) and the four disks of a RAID 0.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "raid/raid_source.hpp"
#include "raid_detect/detect.hpp"

namespace bench_raid {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t kMemberBytes = 64 * MiB;
constexpr size_t kMembers = 4;

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "m" + to_string.
std::string member_name(size_t i) {
  std::string name = "m";
  name += std::to_string(i);
  return name;
}

void warm(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> buf(8 * MiB);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

const std::vector<fs::path>& member_files() {
  static const std::vector<fs::path> files = [] {
    const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "raid-members-64m-v1";
    fs::create_directories(dir);
    std::vector<fs::path> out;
    std::mt19937_64 rng(47);
    for (size_t i = 0; i < kMembers; ++i) {
      const fs::path p = dir / member_name(i);
      if (!fs::exists(p) || fs::file_size(p) != kMemberBytes) {
        std::vector<uint64_t> words(kMemberBytes / 8);
        for (auto& w : words) w = rng();
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f || std::fwrite(words.data(), 1, kMemberBytes, f) != kMemberBytes) throw std::runtime_error("write");
        std::fclose(f);
      }
      warm(p);
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

zelto::RaidSourcePtr array(zelto::RaidLevel level, std::vector<size_t> missing) {
  zelto::RaidParams p;
  for (size_t i = 0; i < kMembers; ++i) {
    const bool gone = std::find(missing.begin(), missing.end(), i) != missing.end();
    p.members.push_back({gone ? nullptr : zelto::open_file_source(member_files()[i].string()), 0});
  }
  p.chunk = 64 * 1024;
  p.level = level;
  p.layout = zelto::RaidLayout::LeftSymmetric;
  auto r = zelto::raid_source_new(std::move(p));
  if (auto* text = std::get_if<std::string>(&r)) throw std::runtime_error(*text);
  return std::get<zelto::RaidSourcePtr>(r);
}

void read_array(benchmark::State& state, const zelto::ByteSource& src) {
  std::vector<uint8_t> buf(8 * MiB);
  for (auto _ : state) {
    for (uint64_t off = 0; off < src.size(); off += buf.size()) {
      benchmark::DoNotOptimize(src.read_at(off, buf));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The reference: every member read whole with 1 MiB preads.
void BM_PlainPreads(benchmark::State& state) {
  std::vector<int> fds;
  for (const auto& p : member_files()) fds.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> buf(MiB);
  for (auto _ : state) {
    for (int fd : fds) {
      for (uint64_t off = 0; off < kMemberBytes; off += MiB) {
        benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)));
      }
    }
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberBytes * kMembers));
}
BENCHMARK(BM_PlainPreads)->Unit(benchmark::kMillisecond);

// The same 1 MiB preads landing one after another in an 8 MiB buffer, as the
// array's 8 MiB reads do: a 1 MiB buffer stays in the cache, 8 MiB do not,
// and that alone halves the copy rate on common machines.
void BM_PlainPreadsInto8MiB(benchmark::State& state) {
  std::vector<int> fds;
  for (const auto& p : member_files()) fds.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> buf(8 * MiB);
  for (auto _ : state) {
    size_t slot = 0;
    for (int fd : fds) {
      for (uint64_t off = 0; off < kMemberBytes; off += MiB) {
        benchmark::DoNotOptimize(::pread(fd, buf.data() + slot * MiB, MiB, static_cast<off_t>(off)));
        slot = (slot + 1) % 8;
      }
    }
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberBytes * kMembers));
}
BENCHMARK(BM_PlainPreadsInto8MiB)->Unit(benchmark::kMillisecond);

void BM_Raid0(benchmark::State& state) { read_array(state, *array(zelto::RaidLevel::R0, {})); }
BENCHMARK(BM_Raid0)->Unit(benchmark::kMillisecond);
void BM_Raid5(benchmark::State& state) { read_array(state, *array(zelto::RaidLevel::R5, {})); }
BENCHMARK(BM_Raid5)->Unit(benchmark::kMillisecond);
void BM_Raid5Degraded(benchmark::State& state) { read_array(state, *array(zelto::RaidLevel::R5, {1})); }
BENCHMARK(BM_Raid5Degraded)->Unit(benchmark::kMillisecond);
void BM_Raid6TwoMissing(benchmark::State& state) { read_array(state, *array(zelto::RaidLevel::R6, {0, 1})); }
BENCHMARK(BM_Raid6TwoMissing)->Unit(benchmark::kMillisecond);

// The members of one striped set (r5x3, r5x4, r5x5, r0x4), those of
// `roles` in that order.
std::vector<zelto::SourcePtr> discovery_members(const std::string& set, const std::vector<size_t>& roles) {
  const fs::path dir = fs::path(ZELTO_BENCH_FIXTURE_DIR) / "raid-discovery-v2";
  if (!fs::exists(dir / "r0x4" / "m3")) {
    std::string cmd = "bash '";
    cmd += ZELTO_SOURCE_DIR;
    cmd += "/bench/make_raid_members.sh' '";
    cmd += dir.string();
    cmd += "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bench/make_raid_members.sh failed");
  }
  std::vector<zelto::SourcePtr> out;
  for (size_t i : roles) {
    const fs::path p = dir / set / member_name(i);
    warm(p);
    out.push_back(zelto::open_file_source(p.string()));
  }
  return out;
}

void discover(benchmark::State& state, const std::vector<zelto::SourcePtr>& members) {
  size_t found = 0;
  for (auto _ : state) found = zelto::detect_raid_params(members, {}).size();
  state.counters["candidates"] = static_cast<double>(found);
}

void BM_Discovery(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<size_t> roles;
  for (size_t i = 0; i < n; ++i) roles.push_back(i);
  std::string set = "r5x";
  set += std::to_string(n);
  discover(state, discovery_members(set, roles));
}
BENCHMARK(BM_Discovery)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DiscoveryOneMissing(benchmark::State& state) { discover(state, discovery_members("r5x4", {0, 2, 3})); }
BENCHMARK(BM_DiscoveryOneMissing)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DiscoveryRaid0(benchmark::State& state) { discover(state, discovery_members("r0x4", {0, 1, 2, 3})); }
BENCHMARK(BM_DiscoveryRaid0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace bench_raid
