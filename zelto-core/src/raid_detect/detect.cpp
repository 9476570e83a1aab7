#include "raid_detect/detect.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "fs/ext/reader.hpp"
#include "limits.hpp"
#include "partition/detect.hpp"
#include "partition/layout.hpp"

namespace zelto {
namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t kCopyBytes = 24 * MiB;
constexpr uint64_t kLeastCopy = 1 * MiB;
constexpr uint64_t kMirrorRange = 1 * MiB;
constexpr size_t kXorBlock = 4096;
constexpr size_t kXorBlocks = 1024;
constexpr uint64_t kChunks[] = {4 * KiB, 8 * KiB, 16 * KiB, 32 * KiB, 64 * KiB, 128 * KiB, 256 * KiB, 512 * KiB, 1 * MiB};
constexpr RaidLayout kParityLayouts[] = {RaidLayout::LeftSymmetric, RaidLayout::LeftAsymmetric,
                                         RaidLayout::RightSymmetric, RaidLayout::RightAsymmetric};
constexpr uint64_t kNtfsRecords[] = {0, 1, 2, 3, 5, 11, 16, 24, 40, 100, 250, 600, 1500, 3000, 6000, 12000, 24000, 50000};
constexpr size_t kMaxCandidates = 10;

Bytes first_bytes(const ByteSource& src) {
  Bytes b(static_cast<size_t>(std::min<uint64_t>(kCopyBytes, src.size())));
  try {
    b.resize(read_full(src, 0, b));
  } catch (const CoreError&) {
    b.clear();
  }
  return b;
}

bool any_nonzero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// Whether the bytes begin a volume: a boot signature or a known volume.
bool volume_start(const Bytes& copy) {
  const size_t n = std::min<size_t>(4096, copy.size());
  if (n < kMinDetectBytes) return false;
  if (copy[510] == 0x55 && copy[511] == 0xAA) return true;
  return detect_fs_kind(ByteSpan(copy.data(), n)).has_value();
}

// 1 + 10 × (records carrying their own number) / (records examined); 1 when
// none was examined, 0 when the boot sector is not NTFS.
double ntfs_record_check(const ByteSource& volume, uint64_t start) {
  Bytes boot(512);
  try {
    if (read_full(volume, start, boot) < boot.size()) return 0;
  } catch (const CoreError&) {
    return 0;
  }
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) return 0;
  const uint64_t bps = le16(boot, 11);
  const uint64_t spc = boot[13];
  const auto cpr = static_cast<int8_t>(boot[64]);
  uint64_t record = 0;
  if (cpr > 0) {
    record = static_cast<uint64_t>(cpr) * spc * bps;
  } else if (cpr > -31) {
    record = uint64_t{1} << static_cast<unsigned>(-cpr);
  }
  if (bps == 0 || spc == 0 || record < 1 || record > 65536) return 0;
  const auto mft_rel = checked_mul(bps * spc, le64(boot, 48));
  const auto mft = mft_rel ? checked_add(start, *mft_rel) : std::nullopt;
  if (!mft) return 1;
  uint64_t examined = 0, matched = 0;
  for (uint64_t k : kNtfsRecords) {
    const auto at = checked_add(*mft, k * record);
    if (!at || *at + record > volume.size() || *at + record < *at) break;
    Bytes head(64, 0);
    size_t got = 0;
    try {
      got = read_full(volume, *at, head);
    } catch (const CoreError&) {
      continue;
    }
    if (got == 0 || !any_nonzero(head.data(), head.size())) continue;
    ++examined;
    if (std::memcmp(head.data(), "FILE", 4) == 0 && le32(head, 44) == k) ++matched;
  }
  if (examined == 0) return 1;
  return 1 + 10.0 * static_cast<double>(matched) / static_cast<double>(examined);
}

}  // namespace

std::vector<std::vector<uint64_t>> member_orders(size_t n) {
  std::vector<std::vector<uint64_t>> out;
  std::vector<uint64_t> cur(n);
  for (size_t i = 0; i < n; ++i) cur[i] = i;
  do {
    out.push_back(cur);
  } while (std::next_permutation(cur.begin(), cur.end()));
  return out;
}

RaidParams raid_params_with_members(const RaidCandidate& c, const std::vector<SourcePtr>& members) {
  RaidParams p;
  for (uint64_t i : c.order) p.members.push_back({i < members.size() ? members[i] : nullptr, 0});
  p.chunk = c.chunk;
  p.layout = c.layout;
  p.level = c.level;
  p.near = 2;
  p.far = 1;
  return p;
}

std::vector<RaidCandidate> keep_best_candidates(std::vector<RaidCandidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RaidCandidate& a, const RaidCandidate& b) { return a.score > b.score; });
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  return candidates;
}

double score_raid_candidate(const SourcePtr& volume) {
  const DiskLayout layout = read_disk_layout(*volume, false);
  double best = 0;
  for (const PartInfo& part : layout.partitions) {
    double value = 0;
    switch (part.fs) {
      case FsKind::Unknown:
        value = 0;
        break;
      case FsKind::Ext: {
        auto coherence = ext_dir_coherence(volume, part.start);
        value = coherence ? *coherence + 0.5 : 1.0;
        break;
      }
      case FsKind::Ntfs:
        value = ntfs_record_check(*volume, part.start) + 0.5;
        break;
      default:
        value = 1.5;
        break;
    }
    best = std::max(best, value);
  }
  return best;
}

std::vector<RaidCandidate> detect_raid_params(const std::vector<SourcePtr>& members,
                                              const std::function<bool()>& stop) {
  const size_t n = members.size();
  if (n < 2) return {};
  if (n > limits::kMaxRaidDiscoveryDisks) {
    throw CoreError::message("a busca da geometria do RAID experimenta todas as ordens dos discos e vai até " +
                             std::to_string(limits::kMaxRaidDiscoveryDisks) + " discos; com " + std::to_string(n) +
                             " discos, informe a ordem dos discos");
  }
  std::vector<Bytes> copies;
  for (const auto& m : members) copies.push_back(m ? first_bytes(*m) : Bytes{});
  size_t shortest = SIZE_MAX;
  for (const auto& c : copies) shortest = std::min(shortest, c.size());
  if (shortest < kLeastCopy) return {};
  std::vector<SourcePtr> sources;
  for (auto& c : copies) sources.push_back(std::make_shared<MemorySource>(std::move(c)));
  const auto& mem = [&](size_t i) -> const Bytes& { return static_cast<const MemorySource&>(*sources[i]).bytes(); };

  std::vector<RaidCandidate> found;
  // Mirror test.
  if (any_nonzero(mem(0).data(), kMirrorRange)) {
    bool same = true;
    for (size_t i = 1; i < n && same; ++i) same = std::memcmp(mem(0).data(), mem(i).data(), kMirrorRange) == 0;
    if (same) {
      RaidCandidate c;
      for (size_t i = 0; i < n; ++i) c.order.push_back(i);
      c.chunk = 64 * KiB;
      c.level = RaidLevel::R1;
      c.score = score_raid_candidate(sources[0]) + 1;
      found.push_back(c);
    }
  }

  // XOR test: parity makes the members' bytes XOR to zero.
  const size_t blocks = std::min(kXorBlocks, shortest / kXorBlock);
  size_t nonempty = 0, xor_zero = 0;
  std::vector<uint8_t> acc(kXorBlock);
  for (size_t b = 0; b < blocks; ++b) {
    bool any = false;
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = mem(i).data() + b * kXorBlock;
      any = any || any_nonzero(p, kXorBlock);
      for (size_t k = 0; k < kXorBlock; ++k) acc[k] ^= p[k];
    }
    if (!any) continue;
    ++nonempty;
    if (!any_nonzero(acc.data(), acc.size())) ++xor_zero;
  }
  std::vector<RaidLevel> levels;
  if (nonempty >= 9 && n != 2 && 100 * xor_zero >= 95 * nonempty) {
    levels = {RaidLevel::R5};
  } else {
    levels = {RaidLevel::R0};
    if (n > 3) levels.push_back(RaidLevel::R6);
  }

  std::vector<bool> starts(n);
  bool any_start = false;
  for (size_t i = 0; i < n; ++i) any_start = (starts[i] = volume_start(mem(i))) || any_start;

  const auto orders = member_orders(n);
  for (RaidLevel level : levels) {
    for (uint64_t chunk : kChunks) {
      const size_t layouts = level == RaidLevel::R0 ? 1 : std::size(kParityLayouts);
      for (size_t l = 0; l < layouts; ++l) {
        for (const auto& order : orders) {
          if (stop && stop()) return keep_best_candidates(std::move(found));
          RaidCandidate c;
          c.order = order;
          c.chunk = chunk;
          c.layout = kParityLayouts[l];
          c.level = level;
          auto built = raid_source_new(raid_params_with_members(c, sources));
          auto* array = std::get_if<RaidSourcePtr>(&built);
          if (!array) continue;
          if (any_start) {
            Bytes first(512);
            if (read_full(**array, 0, first) < first.size()) continue;
            std::optional<size_t> match;
            for (uint64_t m : order) {
              if (std::memcmp(mem(m).data(), first.data(), 512) == 0) {
                match = m;
                break;
              }
            }
            if (!match || !starts[*match]) continue;
          }
          c.score = score_raid_candidate(*array);
          if (c.score > 0) found.push_back(std::move(c));
        }
      }
    }
  }
  return keep_best_candidates(std::move(found));
}

}  // namespace zelto
