#include "raid_detect/detect.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fs/ext/reader.hpp"
#include "raid_detect/content.hpp"
#include "raid_detect/proof.hpp"
#include "raid/md.hpp"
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
// Non-empty blocks the parity test needs before it tells RAID 5 apart.
constexpr size_t kLeastParityBlocks = 9;
constexpr uint64_t kChunks[] = {4 * KiB, 8 * KiB, 16 * KiB, 32 * KiB, 64 * KiB, 128 * KiB, 256 * KiB, 512 * KiB, 1 * MiB};
constexpr RaidLayout kParityLayouts[] = {RaidLayout::LeftSymmetric, RaidLayout::LeftAsymmetric,
                                         RaidLayout::RightSymmetric, RaidLayout::RightAsymmetric};
constexpr uint64_t kNtfsRecords[] = {0, 1, 2, 3, 5, 11, 16, 24, 40, 100, 250, 600, 1500, 3000, 6000, 12000, 24000, 50000};
// NTFS writes records of 1 KiB (4 KiB on some disks); a boot sector giving
// records smaller than this is no table the check can read (a record must
// hold its header, and record 0 its attributes).
constexpr uint64_t kLeastNtfsRecord = 256;
// Space before a data offset that md leaves empty on every member (the
// superblock and its bitmap lie well before it): an offset is tried only
// where the bytes just before it are zero on every disk.
constexpr uint64_t kClearBeforeData = 64 * KiB;
// Data offsets up to this share one copy of the disks' first bytes.
constexpr uint64_t kNearOffsets = 2 * MiB;
// A confirming check matched at least this share of what it examined (a
// real NTFS reads some reserved records as unused: about 85 % of its sample
// carries its number under the right geometry).
constexpr double kConfirmShare = 0.75;

// A stretch of a disk in memory, from `base` on. The buffer is not zeroed
// before the read fills it: at 24 MiB a disk, clearing it would cost as much
// as the read.
struct DiskCopy {
  std::unique_ptr<uint8_t[]> data;
  uint64_t base = 0;  // where on the disk data[0] lies
  size_t size = 0;
  uint64_t disk_size = 0;
};

// A disk from a data offset on, as discovery works on it: what was copied
// into memory, then zeros up to the disk's own end, so that a partition
// running past the copy still reads as listed.
class CopySource final : public ByteSource {
 public:
  CopySource(std::shared_ptr<const DiskCopy> copy, uint64_t from)
      : copy_(std::move(copy)),
        skip_(static_cast<size_t>(std::min<uint64_t>(from - std::min(from, copy_->base), copy_->size))),
        size_(copy_->disk_size > from ? copy_->disk_size - from : 0) {}
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    const uint64_t have = copy_->size - skip_;
    size_t copied = 0;
    if (offset < have) {
      copied = static_cast<size_t>(std::min<uint64_t>(n, have - offset));
      std::memcpy(out.data(), copy_->data.get() + skip_ + offset, copied);
    }
    std::memset(out.data() + copied, 0, n - copied);
    return n;
  }
  // The copied bytes (at most kCopyBytes of them).
  ByteSpan copied() const {
    const uint64_t have = std::min<uint64_t>(copy_->size - skip_, kCopyBytes);
    return ByteSpan(copy_->data.get() + skip_, static_cast<size_t>(have));
  }

 private:
  std::shared_ptr<const DiskCopy> copy_;
  size_t skip_;
  uint64_t size_;
};

// A whole disk whose first bytes were copied into memory: those are read
// from the copy, the rest from the disk. The proof reads through thousands
// of candidate arrays, mostly near the disks' start.
class CopiedDisk final : public ByteSource {
 public:
  CopiedDisk(SourcePtr disk, std::shared_ptr<const DiskCopy> copy) : disk_(std::move(disk)), copy_(std::move(copy)) {}
  uint64_t size() const override { return disk_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const uint64_t end = copy_->base + copy_->size;
    if (offset < copy_->base || offset >= end || out.size() > end - offset) return disk_->read_at(offset, out);
    std::memcpy(out.data(), copy_->data.get() + (offset - copy_->base), out.size());
    return out.size();
  }
  bool gone() const override { return disk_->gone(); }

 private:
  SourcePtr disk_;
  std::shared_ptr<const DiskCopy> copy_;
};

// `want` bytes of a disk from `base` on (fewer where the disk ends); none
// when the disk cannot be read there.
std::shared_ptr<const DiskCopy> disk_bytes(const ByteSource* src, uint64_t base, uint64_t want) {
  auto c = std::make_shared<DiskCopy>();
  c->base = base;
  if (!src) return c;
  c->disk_size = src->size();
  if (base >= c->disk_size) return c;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(want, c->disk_size - base));
  c->data = std::make_unique_for_overwrite<uint8_t[]>(n);
  try {
    c->size = read_full(*src, base, std::span(c->data.get(), n));
  } catch (const CoreError&) {
    c->size = 0;
  }
  return c;
}

bool any_nonzero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// Records how far the reads made through it reach. For discovery's own
// thread only (the mark is not guarded).
class ReachSource final : public ByteSource {
 public:
  explicit ReachSource(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_->read_at(offset, out);
    reach_ = std::max(reach_, offset + n);
    return n;
  }
  uint64_t reach() const { return reach_; }

 private:
  SourcePtr inner_;
  mutable uint64_t reach_ = 0;
};

// Whether the bytes begin a volume: a boot signature or a known volume.
bool volume_start(ByteSpan copy) {
  const size_t n = std::min<size_t>(4096, copy.size());
  if (n < kMinDetectBytes) return false;
  if (copy[510] == 0x55 && copy[511] == 0xAA) return true;
  return detect_fs_kind(copy.first(n)).has_value();
}

// The MFT records of the table at their places carry their own numbers (as
// far as the partition reaches, `end`). No value when the boot sector is not
// NTFS.
std::optional<ContentTally> ntfs_record_check(const ByteSource& volume, uint64_t start, uint64_t end) {
  Bytes boot(512);
  try {
    if (read_full(volume, start, boot) < boot.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
  const uint64_t bps = le16(boot, 11);
  const uint64_t spc = boot[13];
  const auto cpr = static_cast<int8_t>(boot[64]);
  uint64_t record = 0;
  if (cpr > 0) {
    record = static_cast<uint64_t>(cpr) * spc * bps;
  } else if (cpr > -31) {
    record = uint64_t{1} << static_cast<unsigned>(-cpr);
  }
  if (bps == 0 || spc == 0 || record < kLeastNtfsRecord || record > 65536) return std::nullopt;
  ContentTally t;
  const auto mft_rel = checked_mul(bps * spc, le64(boot, 48));
  const auto mft = mft_rel ? checked_add(start, *mft_rel) : std::nullopt;
  if (!mft) return t;
  // Records past the table's own length (its $DATA size, in record 0) hold
  // whatever the volume put there, not records.
  uint64_t records = UINT64_MAX;
  if (*mft < end && end - *mft >= record) {
    Bytes zero(static_cast<size_t>(record));
    try {
      if (read_full(volume, *mft, zero) == zero.size() && std::memcmp(zero.data(), "FILE", 4) == 0) {
        uint64_t a = le16(zero, 20);
        for (int i = 0; i < 32 && a + 16 <= zero.size(); ++i) {
          const uint32_t type = le32(zero, a), len = le32(zero, a + 4);
          if (type == 0xFFFFFFFF || len < 16) break;
          if (type == 0x80 && zero[a + 8] != 0 && a + 56 <= zero.size()) {
            records = le64(zero, a + 48) / record;
            break;
          }
          a += len;
        }
      }
    } catch (const CoreError&) {
    }
  }
  for (uint64_t k : kNtfsRecords) {
    if (k >= records) break;
    const auto at = checked_add(*mft, k * record);
    if (!at || *at + record > end || *at + record < *at) break;
    Bytes head(64, 0);
    size_t got = 0;
    try {
      got = read_full(volume, *at, head);
    } catch (const CoreError&) {
      continue;
    }
    if (got == 0 || !any_nonzero(head.data(), head.size())) continue;
    t.see(std::memcmp(head.data(), "FILE", 4) == 0 && le32(head, 44) == k, *at + 64);
  }
  return t;
}

// 1 + 10 × the share of structures that read coherently; 1 when none was
// examined.
double share_value(const ContentTally& t) {
  if (t.examined == 0) return 1;
  return 1 + 10.0 * static_cast<double>(t.matched) / static_cast<double>(t.examined);
}

// The same share counted over at least kFullEvidence structures: a check
// that could examine only a few (a wrong geometry that reads a boot sector
// and one folder right by chance) ranks below one that read many.
constexpr uint64_t kFullEvidence = 8;
double evidence_value(const ContentTally& t) {
  if (t.examined == 0) return 1;
  return 1 + 10.0 * static_cast<double>(t.matched) / static_cast<double>(std::max(t.examined, kFullEvidence));
}

bool confirms(const ContentTally& t, uint64_t stripe) {
  return t.examined >= 2 && static_cast<double>(t.matched) >= kConfirmShare * static_cast<double>(t.examined) &&
         t.reach > stripe;
}

// A check that examined structures and found too few of them coherent to
// confirm anything.
bool falls_short(const ContentTally& t) {
  return t.examined > 0 && static_cast<double>(t.matched) < kConfirmShare * static_cast<double>(t.examined);
}

// Every way of placing the n disks into `slots` array positions, the
// positions left over being missing, in lexicographic order of the disk
// numbers (a missing position sorting last).
std::vector<std::vector<uint64_t>> placements(size_t n, size_t slots) {
  std::vector<uint64_t> cur(slots, kRaidSlotMissing);
  for (size_t i = 0; i < n && i < slots; ++i) cur[i] = i;
  std::vector<std::vector<uint64_t>> out;
  do {
    out.push_back(cur);
  } while (std::next_permutation(cur.begin(), cur.end()));
  return out;
}

void take_score(RaidCandidate& c, const RaidVolumeScore& s) {
  c.score = s.score;
  c.confirmed = s.confirmed;
  c.matched = s.matched;
  c.mismatched = s.mismatched;
  c.positional = s.positional;
  c.reach = s.reach;
}

}  // namespace

std::vector<std::vector<uint64_t>> member_orders(size_t n) { return placements(n, n); }

RaidParams raid_params_with_members(const RaidCandidate& c, const std::vector<SourcePtr>& members) {
  RaidParams p;
  for (uint64_t i : c.order) p.members.push_back({i < members.size() ? members[i] : nullptr, c.data_offset});
  p.chunk = c.chunk;
  p.layout = c.layout;
  p.level = c.level;
  p.near = 2;
  p.far = 1;
  return p;
}

RaidVolumeScore score_raid_volume(const SourcePtr& volume, uint64_t stripe) {
  const DiskLayout layout = read_disk_layout(*volume, false);
  RaidVolumeScore out;
  for (const PartInfo& part : layout.partitions) {
    double value = 0;
    std::optional<ContentTally> tally;
    switch (part.fs) {
      case FsKind::Unknown:
        value = 0;
        break;
      case FsKind::Ext: {
        auto reach = std::make_shared<ReachSource>(volume);
        auto coherence = ext_dir_coherence(reach, part.start);
        value = coherence ? *coherence + 0.5 : 1.0;
        // The walk's own share stands for the share of matched structures.
        if (coherence && *coherence >= 1 + 10 * kConfirmShare && reach->reach() > stripe) {
          out.confirmed = out.positional = true;
          out.reach = std::max(out.reach, reach->reach());
        }
        // A volume recognised whose tree cannot even be walked does not read
        // coherently either.
        if (!coherence || *coherence < 1 + 10 * kConfirmShare) out.incoherent = true;
        break;
      }
      case FsKind::Ntfs: {
        // Records past the partition's end belong to whatever follows it.
        const std::optional<ContentTally> records =
            ntfs_record_check(*volume, part.start, std::min(volume->size(), saturating_add(part.start, part.len)));
        value = (records ? share_value(*records) : 0) + 0.5;
        // What confirms it: the records spread over the whole table, the
        // folder's index and the boot sector's copy at the volume's end.
        tally = content_check(volume, part.start, part.fs);
        break;
      }
      default:
        tally = content_check(volume, part.start, part.fs);
        value = (tally ? evidence_value(*tally) : 1) + 0.5;
        break;
    }
    if (tally) {
      out.matched += tally->matched;
      out.mismatched += tally->examined - tally->matched;
    }
    if (tally && confirms(*tally, stripe)) {
      out.confirmed = true;
      out.reach = std::max(out.reach, tally->reach);
      // Directory entries and tables read alike from any chunk that holds
      // them; every other kind's check reads structures that name their
      // own place.
      if (part.fs != FsKind::Fat12 && part.fs != FsKind::Fat16 && part.fs != FsKind::Fat32 && part.fs != FsKind::Exfat)
        out.positional = true;
    }
    if (tally && falls_short(*tally)) out.incoherent = true;
    out.score = std::max(out.score, value);
  }
  return out;
}

double score_raid_candidate(const SourcePtr& volume) { return score_raid_volume(volume, 0).score; }

std::vector<RaidCandidate> detect_raid_params(const std::vector<SourcePtr>& members,
                                              const std::function<bool()>& stop,
                                              std::optional<uint64_t> data_offset, const RaidAgreement& agrees) {
  const size_t n = members.size();
  if (n < 2) return {};
  if (n > limits::kMaxRaidDiscoveryDisks) {
    throw CoreError::message("a busca da geometria do RAID experimenta todas as ordens dos discos e vai até " +
                             std::to_string(limits::kMaxRaidDiscoveryDisks) + " discos; com " + std::to_string(n) +
                             " discos, informe a ordem dos discos");
  }
  // The offsets to try: the one given; else the one a surviving md
  // superblock names (the others wiped or lost), then the usual ones.
  std::vector<uint64_t> offsets;
  if (data_offset) {
    offsets.push_back(*data_offset);
  } else {
    for (const SourcePtr& m : members) {
      if (!m) continue;
      const std::optional<MdMember> md = md_probe_superblock(m);
      if (md && std::find(offsets.begin(), offsets.end(), md->data_offset) == offsets.end())
        offsets.push_back(md->data_offset);
    }
    for (const uint64_t o : kRaidDataOffsets)
      if (std::find(offsets.begin(), offsets.end(), o) == offsets.end()) offsets.push_back(o);
  }
  // Offsets near the start share one copy of each disk's first bytes;
  // a farther one (md's 128 MiB) gets its own, read from just before it.
  uint64_t near_end = 0;
  for (const uint64_t o : offsets)
    if (o <= kNearOffsets) near_end = std::max(near_end, o);
  std::vector<std::shared_ptr<const DiskCopy>> near;
  for (const auto& m : members) near.push_back(disk_bytes(m.get(), 0, kCopyBytes + near_end));

  std::vector<RaidCandidate> found;
  for (const uint64_t offset : offsets) {
    std::vector<std::shared_ptr<const DiskCopy>> raw = near;
    if (offset > kNearOffsets) {
      raw.clear();
      const uint64_t before = std::min(offset, kClearBeforeData);
      for (const auto& m : members) raw.push_back(disk_bytes(m.get(), offset - before, before + kCopyBytes));
    }
    // The offset leaves a whole usable copy on every disk, and, unless it
    // was given or is 0, the bytes just before it are empty on every disk.
    bool usable = true;
    for (const auto& r : raw) {
      const uint64_t end = r->base + r->size;
      if (end < offset || end - offset < kLeastCopy || offset < r->base) {
        usable = false;
      } else if (offset > 0 && !data_offset) {
        const uint64_t before = std::min(offset - r->base, kClearBeforeData);
        if (any_nonzero(r->data.get() + (offset - r->base - before), static_cast<size_t>(before))) usable = false;
      }
    }
    if (!usable) continue;
    std::vector<SourcePtr> sources;
    for (size_t i = 0; i < n; ++i) sources.push_back(std::make_shared<CopySource>(raw[i], offset));
    const auto mem = [&](size_t i) { return static_cast<const CopySource&>(*sources[i]).copied(); };
    size_t shortest = SIZE_MAX;
    for (size_t i = 0; i < n; ++i) shortest = std::min(shortest, mem(i).size());

    // Mirror test.
    if (any_nonzero(mem(0).data(), kMirrorRange)) {
      bool same = true;
      for (size_t i = 1; i < n && same; ++i) same = std::memcmp(mem(0).data(), mem(i).data(), kMirrorRange) == 0;
      if (same) {
        RaidCandidate c;
        for (size_t i = 0; i < n; ++i) c.order.push_back(i);
        c.chunk = 64 * KiB;
        c.level = RaidLevel::R1;
        c.data_offset = offset;
        if (!agrees || agrees(c)) {
          take_score(c, score_raid_volume(sources[0], c.chunk));
          c.score += 1;
          found.push_back(c);
        }
      }
    }

    // XOR test: parity makes the members' bytes XOR to zero.
    const size_t blocks = std::min(kXorBlocks, shortest / kXorBlock);
    size_t nonempty = 0, xor_zero = 0;
    for (size_t b = 0; b < blocks; ++b) {
      // A word at a time: the block's bytes OR-ed (anything there) and
      // XOR-ed over the disks (parity adds up).
      std::array<uint64_t, kXorBlock / 8> acc{};
      uint64_t any = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = mem(i).data() + b * kXorBlock;
        for (size_t w = 0; w < acc.size(); ++w) {
          uint64_t x;
          std::memcpy(&x, p + 8 * w, 8);
          any |= x;
          acc[w] ^= x;
        }
      }
      if (any == 0) continue;
      ++nonempty;
      if (std::all_of(acc.begin(), acc.end(), [](uint64_t x) { return x == 0; })) ++xor_zero;
    }
    // The shapes to try, as (level, array positions), the arrays the disks
    // make whole first: among geometries that read alike the first one
    // generated stays. Disks whose parity adds up are a RAID 5. Disks that
    // hold too little at their start to tell (a sparse volume) may still be
    // one. Otherwise they may be an array with disks missing: RAID 5 with
    // one, RAID 6 with one or two.
    std::vector<std::pair<RaidLevel, size_t>> shapes;
    const size_t most = limits::kMaxRaidDiscoveryDisks;
    const bool parity_known = nonempty >= kLeastParityBlocks;
    if (parity_known && n != 2 && 100 * xor_zero >= 95 * nonempty) {
      shapes = {{RaidLevel::R5, n}};
    } else {
      shapes = {{RaidLevel::R0, n}};
      if (!parity_known && n > 2) shapes.push_back({RaidLevel::R5, n});
      if (n > 3) shapes.push_back({RaidLevel::R6, n});
      if (n + 1 <= most) shapes.push_back({RaidLevel::R5, n + 1});
      if (n + 1 >= 4 && n + 1 <= most) shapes.push_back({RaidLevel::R6, n + 1});
      if (n + 2 <= most) shapes.push_back({RaidLevel::R6, n + 2});
    }

    std::vector<bool> starts(n);
    bool any_start = false;
    for (size_t i = 0; i < n; ++i) any_start = (starts[i] = volume_start(mem(i))) || any_start;

    for (const auto& [level, slots] : shapes) {
      const auto orders = placements(n, slots);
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
            c.data_offset = offset;
            if (agrees && !agrees(c)) continue;
            // The array's first bytes are the first bytes of the disk that
            // holds its first chunk (every chunk tried is larger than what
            // the test reads): no array need be built to know them.
            const std::optional<RaidPlace> first = raid_data_place(level, c.layout, slots, chunk, 0);
            if (any_start && first && c.order[first->slot] != kRaidSlotMissing && !starts[c.order[first->slot]])
              continue;
            RaidParams params = raid_params_with_members(c, sources);
            for (RaidMember& m : params.members) m.data_offset = 0;  // the copies start at the offset
            auto built = raid_source_new(std::move(params));
            auto* array = std::get_if<RaidSourcePtr>(&built);
            if (!array) continue;
            // When a disk begins with a volume, the array must too (its
            // first bytes may be rebuilt from parity when their disk is
            // missing).
            if (any_start) {
              Bytes first(4096);
              if (read_full(**array, 0, first) < first.size() || !volume_start(first)) continue;
            }
            take_score(c, score_raid_volume(*array, raid_data_per_stripe(level, slots) * chunk));
            if (c.score > 0) found.push_back(std::move(c));
          }
        }
      }
    }
    // Once a geometry is confirmed at an offset, that is where the data
    // begin: the offsets after it (tried from the most common on) are not
    // tried. Read from a wrong start, an array begins with the empty space
    // md leaves before its data (or its superblock and bitmap), or in the
    // middle of the data, where no partition table or file system begins.
    if (std::any_of(found.begin(), found.end(), [&](const RaidCandidate& c) { return c.confirmed && c.data_offset == offset; }))
      break;
  }
  // The stop check above returns before this: a search cut short proves
  // nothing.
  std::vector<SourcePtr> disks;
  for (size_t i = 0; i < n; ++i)
    disks.push_back(members[i] && near[i]->size > 0 ? std::make_shared<CopiedDisk>(members[i], near[i]) : members[i]);
  return prove_candidates(std::move(found), disks);
}

}  // namespace zelto
