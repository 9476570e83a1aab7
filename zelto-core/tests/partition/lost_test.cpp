#include "partition/lost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>

#include "limits.hpp"
#include "open/open.hpp"
#include "partition/layout.hpp"
#include "source/spread.hpp"
#include "support/counting_source.hpp"
#include "support/disk_builder.hpp"
#include "support/disk_images.hpp"
#include "support/faulty_source.hpp"
#include "support/json_checks.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::SparseDisk;

using test::MiB;
constexpr uint64_t kKiB = 1024;

PartInfo lost(uint64_t start, uint64_t len, FsKind fs, std::optional<std::string> encrypted = std::nullopt) {
  return PartInfo{0, start, len, fs, std::nullopt, true, std::move(encrypted), "encontrada por varredura"};
}

std::string compact_parts(const std::vector<PartInfo>& parts) {
  std::string out;
  for (const auto& p : parts) out += test::compact(p) + "\n";
  return out;
}

// A boot sector that passes the quick filter and states a size with the
// ReFS test: bytes 3-6 "ReFS", 16-19 "FSRS", size = u64 at 24 × u32 at 32.
Bytes refs_boot(uint64_t size) {
  Bytes b(512, 0);
  b[0] = 0xEB;
  test::put_text(b, 3, "ReFS");
  test::put_text(b, 16, "FSRS");
  test::put_le64(b, 24, size);
  test::put_le32(b, 32, 1);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

struct SearchCase {
  const char* name;
  std::function<std::shared_ptr<const ByteSource>()> build;
  std::vector<Gap> ranges;
  std::vector<PartInfo> known;
  std::vector<PartInfo> want;
};

std::vector<SearchCase> search_cases() {
  using Case = SearchCase;
  const uint64_t size = 64 * MiB;
  auto disk = [&](const std::function<void(SparseDisk&)>& fill) {
    auto d = std::make_shared<SparseDisk>(size);
    fill(*d);
    return d;
  };
  const std::vector<Gap> all = {{0, size}};
  std::vector<Case> cases = {
      {"a deleted NTFS volume at 1 MiB, its backup boot sector skipped, an ext volume behind it",
       [&] {
         return disk([](SparseDisk& d) {
           d.put(MiB, test::ntfs_boot(16 * MiB));
           d.put(17 * MiB - 512, test::ntfs_boot(16 * MiB));
           d.put(17 * MiB, test::ext_volume(2048, 2));
         });
       },
       all, {}, {lost(MiB, 16 * MiB, FsKind::Ntfs), lost(17 * MiB, 8 * MiB, FsKind::Ext)}},
      {"BitLocker and LUKS state no size",
       [&] {
         return disk([](SparseDisk& d) {
           d.put(MiB, test::bitlocker_boot());
           Bytes luks = test::luks_header();
           luks[510] = 0x55;
           luks[511] = 0xAA;
           d.put(2 * MiB, luks);
         });
       },
       all, {}, {}},
      {"a Core Storage header that passes the filter",
       [&] {
         return disk([](SparseDisk& d) {
           Bytes cs = test::corestorage_header(4 * MiB);
           cs[0] = 1;
           cs[510] = 0x55;
           cs[511] = 0xAA;
           d.put(3 * MiB, cs);
           // Without a boot signature the filter never lets it through.
           d.put(9 * MiB, test::corestorage_header(4 * MiB));
         });
       },
       all, {}, {lost(3 * MiB, 4 * MiB, FsKind::CoreStorage, "FileVault 2")}},
      {"FAT12 of 400 KiB ignored, of 600 KiB added",
       [&] {
         return disk([](SparseDisk& d) {
           d.put(MiB, test::fat16_boot(800));
           d.put(2 * MiB, test::fat16_boot(1200));
         });
       },
       all, {}, {lost(2 * MiB, 1200 * 512, FsKind::Fat12)}},
      {"sizes of 65535 bytes and less are passed over",
       [&] {
         return disk([](SparseDisk& d) {
           d.put(MiB, refs_boot(65535));
           d.put(2 * MiB, refs_boot(65536));
         });
       },
       all, {}, {lost(2 * MiB, 65536, FsKind::Refs)}},
      {"a volume ending 2 MiB past the source is ignored",
       [&] { return disk([](SparseDisk& d) { d.put(60 * MiB, test::ntfs_boot(6 * MiB)); }); }, all, {}, {}},
      {"one ending 1 MiB past the source keeps its stated size",
       [&] { return disk([](SparseDisk& d) { d.put(60 * MiB, test::ntfs_boot(5 * MiB)); }); }, all, {},
       {lost(60 * MiB, 5 * MiB, FsKind::Ntfs)}},
      {"a stated size that overflows is ignored",
       [&] {
         return disk([](SparseDisk& d) {
           Bytes b(2048, 0);
           test::put_text(b, 0, "XFSB");
           test::put_be32(b, 4, 4096);
           test::put_be64(b, 8, 0x000FFFFFFFFFFFFFull);
           b[1080] = 0x53;  // passes the filter; the XFS test answers first
           b[1081] = 0xEF;
           d.put(MiB, b);
         });
       },
       all, {}, {}},
      {"a candidate overlapping a known partition is ignored",
       [&] { return disk([](SparseDisk& d) { d.put(5 * MiB, test::ntfs_boot(10 * MiB)); }); },
       {{0, 10 * MiB}}, {lost(10 * MiB, 10 * MiB, FsKind::Unknown)}, {}},
      {"one that only touches it is added",
       [&] { return disk([](SparseDisk& d) { d.put(2 * MiB, test::ntfs_boot(8 * MiB)); }); },
       {{0, 10 * MiB}}, {lost(10 * MiB, 10 * MiB, FsKind::Unknown)}, {lost(2 * MiB, 8 * MiB, FsKind::Ntfs)}},
      {"a read error stops its range only",
       [&] {
         auto d = disk([](SparseDisk& d) {
           d.put(MiB, test::ext_volume(256, 2));
           d.put(8 * MiB, test::ntfs_boot(2 * MiB));
           d.put(40 * MiB, test::ntfs_boot(2 * MiB));
         });
         d->fail_range(5 * MiB, 1);
         return d;
       },
       {{0, 16 * MiB}, {32 * MiB, 16 * MiB}}, {},
       {lost(MiB, MiB, FsKind::Ext), lost(40 * MiB, 2 * MiB, FsKind::Ntfs)}},
      {"a header at a window's end is found once",
       [&] { return disk([](SparseDisk& d) { d.put(4 * MiB, test::ntfs_boot(MiB)); }); }, all, {},
       {lost(4 * MiB, MiB, FsKind::Ntfs)}},
      {"a header just past a range's end is not examined",
       [&] { return disk([](SparseDisk& d) { d.put(4 * MiB + 512, test::ntfs_boot(MiB)); }); },
       {{0, 4 * MiB}}, {}, {}},
      {"a header at a range's end is examined",
       [&] { return disk([](SparseDisk& d) { d.put(4 * MiB, test::ntfs_boot(MiB)); }); },
       {{0, 4 * MiB}}, {}, {lost(4 * MiB, MiB, FsKind::Ntfs)}},
      {"only 512-byte steps from the range start",
       [&] {
         return disk([](SparseDisk& d) {
           d.put(MiB, test::ntfs_boot(512 * kKiB));
           d.put(2 * MiB + 100, test::ntfs_boot(512 * kKiB));
         });
       },
       {{100, 4 * MiB}}, {}, {lost(2 * MiB + 100, 512 * kKiB, FsKind::Ntfs)}},
      {"skipping starts again in each range",
       [&] {
         return disk([](SparseDisk& d) {
           d.put(MiB, test::ntfs_boot(16 * MiB));
           d.put(10 * MiB, test::ext_volume(1024, 2));
           d.put(12 * MiB, test::ext_volume(1024, 2));
         });
       },
       {{0, 8 * MiB}, {10 * MiB, 8 * MiB}}, {},
       {lost(MiB, 16 * MiB, FsKind::Ntfs), lost(10 * MiB, 4 * MiB, FsKind::Ext)}},
      {"empty and tiny ranges",
       [&] { return disk([](SparseDisk& d) { d.put(MiB, test::ntfs_boot(MiB)); }); },
       {{MiB, 0}, {size - 1000, 1000}}, {}, {}},
      {"the filter: names without 55 AA pass, a boot sector starting with 0 does not",
       [&] {
         return disk([](SparseDisk& d) {
           Bytes ntfs = test::ntfs_boot(MiB);
           ntfs[510] = 0;
           d.put(MiB, ntfs);
           Bytes exfat = test::exfat_boot(2048, 9);
           exfat[511] = 0;
           d.put(3 * MiB, exfat);
           Bytes fat = test::fat16_boot(20000);
           fat[0] = 0;
           d.put(5 * MiB, fat);
           d.put(20 * MiB, test::fat16_boot(20000));
         });
       },
       all, {},
       {lost(MiB, MiB, FsKind::Ntfs), lost(3 * MiB, MiB, FsKind::Exfat),
        lost(20 * MiB, 20000 * 512, FsKind::Fat16)}},
      {"kinds without size: lvm, raid, hfs+",
       [&] {
         return disk([](SparseDisk& d) {
           Bytes b = test::ext_volume(1024, 2);
           test::put_text(b, 512, "LABELONE");
           d.put(MiB, b);
           b = test::ext_volume(1024, 2);
           test::put_le32(b, 0, 0xA92B4EFC);
           d.put(2 * MiB, b);
           b = test::ext_volume(1024, 2);
           test::put_text(b, 1024, "H+");
           d.put(3 * MiB, b);
         });
       },
       all, {}, {}},
  };
  return cases;
}

TEST(ScanLostPartitions, WhatIsAcceptedAndWhatIsPassedOver) {
  for (const auto& c : search_cases()) {
    SCOPED_TRACE(c.name);
    const auto src = c.build();
    EXPECT_EQ(compact_parts(scan_lost_partitions(*src, c.ranges, c.known)), compact_parts(c.want));
  }
}

// The search made over windows another pass reads (a deep scan's carving):
// windows of any length, read around their unreadable sectors, their
// candidates taken in order through the rule, find what the search finds.
// Only a header exactly at a range's end is left out: a range there ends
// where a partition or the source begins.
TEST(ScanLostPartitions, WindowByWindowFindsWhatTheSearchFinds) {
  for (const uint64_t window : {8 * MiB, 3 * MiB + 512}) {
    // One buffer for every window: only the bytes a read filled are handed
    // on, and a window read sector by sector is zeroed first.
    Bytes buffer(window + kLostHeaderBytes);
    for (const auto& c : search_cases()) {
      if (std::string_view(c.name) == "a header at a range's end is examined") continue;
      SCOPED_TRACE(std::string(c.name) + ", windows of " + std::to_string(window));
      const auto src = c.build();
      std::vector<PartInfo> found;
      for (const Gap& range : c.ranges) {
        // Each range on its own, as the search judges them.
        LostVolumeRule rule(src->size(), c.known);
        const std::vector<Gap> one = {range};
        const uint64_t end = std::min(range.start + range.len, src->size());
        for (uint64_t at = range.start; at < end;) {
          const uint64_t got = std::min(window, end - at);
          // A window that fails is read sector by sector: a sector that
          // fails reads as zeros and is named unreadable, as carving reads
          // around it.
          const std::span<uint8_t> bytes = std::span(buffer).first(got + kLostHeaderBytes);
          std::vector<Extent> bad;
          size_t have = 0;
          bool whole = true;
          try {
            have = read_full(*src, at, bytes.first(got));
          } catch (const CoreError&) {
            whole = false;
            std::fill(bytes.begin(), bytes.end(), uint8_t{0});
          }
          for (uint64_t s = 0; !whole && s < got; s += 512) {
            const auto sector = bytes.subspan(s, std::min<uint64_t>(512, got - s));
            try {
              have = s + read_full(*src, at + s, sector);
            } catch (const CoreError&) {
              bad.push_back(Extent{at + s, sector.size(), false});
              have = s + sector.size();
            }
          }
          if (have == got) {
            try {
              have += read_full(*src, at + got, bytes.subspan(got));
            } catch (const CoreError&) {
            }
          }
          LostFinds finds;
          find_lost_candidates(one, at, ByteSpan(bytes.data(), have), at, at + got, src->size(), bad, finds);
          for (const LostCandidate& cand : finds.candidates)
            if (auto p = rule.accept(cand)) found.push_back(*p);
          // A cut ends the range: the candidates listed lie before it.
          if (!finds.cuts.empty()) break;
          at += got;
        }
      }
      EXPECT_EQ(compact_parts(found), compact_parts(c.want));
    }
  }
}

TEST(ScanLostPartitions, ShortReadsChangeNothing) {
  // A source that answers in small pieces gives the same result.
  auto d = std::make_shared<SparseDisk>(16 * MiB);
  d->put(MiB, test::ntfs_boot(2 * MiB));
  d->put(9 * MiB, test::ext_volume(1024, 2));
  Bytes all(16 * MiB);
  ASSERT_EQ(read_full(*d, 0, all), all.size());
  test::FaultySource shortreads(all);
  shortreads.cap_per_read(1000);
  const std::vector<Gap> ranges = {{0, 16 * MiB}};
  EXPECT_EQ(compact_parts(scan_lost_partitions(shortreads, ranges, {})),
            compact_parts({lost(MiB, 2 * MiB, FsKind::Ntfs), lost(9 * MiB, 4 * MiB, FsKind::Ext)}));
}

TEST(ReadDiskLayout, LostSearch) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const ByteSource>()> build;
    DiskLayout want;
  };
  auto part = [](uint64_t index, PartInfo p) {
    p.index = index;
    return p;
  };
  std::vector<Case> cases = {
      {"a wiped MBR: the whole source is searched",
       [] {
         auto d = std::make_shared<SparseDisk>(64 * MiB);
         d->put(MiB, test::ntfs_boot(16 * MiB));
         d->put(17 * MiB - 512, test::ntfs_boot(16 * MiB));
         d->put(17 * MiB, test::ext_volume(2048, 2));
         return d;
       },
       {64 * MiB,
        "none",
        {part(0, lost(MiB, 16 * MiB, FsKind::Ntfs)), part(1, lost(17 * MiB, 8 * MiB, FsKind::Ext))},
        {{0, 64 * MiB}},
        {}}},
      {"a source under 1 MiB without table is searched whole",
       [] {
         auto d = std::make_shared<SparseDisk>(200 * kKiB);
         d->put(512, test::ntfs_boot(150 * kKiB));
         return d;
       },
       {200 * kKiB, "none", {part(0, lost(512, 150 * kKiB, FsKind::Ntfs))}, {}, {}}},
      {"an empty GPT: only its gaps",
       [] {
         auto d = std::make_shared<SparseDisk>(200 * kKiB);
         d->put(512, test::gpt_header(2, 128));
         d->put(20480, test::ntfs_boot(150 * kKiB));  // after the entry array
         return d;
       },
       {200 * kKiB, "gpt", {}, {}, {}}},
      {"lost volumes between table partitions, numbered in order; gaps ignore them",
       [] {
         auto d = std::make_shared<SparseDisk>(64 * MiB);
         d->put(0, test::mbr_sector({{0x83, 2048, 2048}, {0x83, 40960, 2048}}));
         d->put(10 * MiB, test::ntfs_boot(4 * MiB));
         // Inside a table partition: not searched.
         d->put(MiB + 8192, test::ntfs_boot(MiB / 2));
         d->put(18 * MiB, test::ntfs_boot(4 * MiB));  // overlaps partition 2
         d->put(50 * MiB, test::luks_header());
         d->put(60 * MiB, test::ntfs_boot(5 * MiB));  // 1 MiB past the end
         return d;
       },
       {64 * MiB,
        "mbr",
        {PartInfo{0, MiB, MiB, FsKind::Unknown, std::nullopt, false, std::nullopt, "MBR 0x83"},
         part(1, lost(10 * MiB, 4 * MiB, FsKind::Ntfs)),
         PartInfo{2, 20 * MiB, MiB, FsKind::Unknown, std::nullopt, false, std::nullopt, "MBR 0x83"},
         part(3, lost(60 * MiB, 5 * MiB, FsKind::Ntfs))},
        {{2 * MiB, 18 * MiB}, {21 * MiB, 43 * MiB}},
        {"Partição 4 termina além do fim do disco; o que passa do fim não pode ser lido."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = c.build();
    EXPECT_EQ(test::compact(read_disk_layout(*src, true)), test::compact(c.want));
  }
}

// What a source knows to be holes is passed over unread, and the search
// finds the same volumes as over a source that tells no holes, also one whose
// first bytes lie in a hole (an ext volume's first KiB is zeros) and one just
// behind a hole's end.
TEST(ScanLostPartitions, HolesTheSourceKnowsOfAreNotRead) {
  constexpr uint64_t GiB = 1024 * MiB;
  const Bytes ext = test::ext_volume(2048, 2);
  auto fill = [&](test::HoleySource& d, uint64_t base) {
    d.put(base + 3 * MiB + 512, test::ntfs_boot(16 * MiB));
    d.put(base + 40 * MiB + 1024, ByteSpan(ext).subspan(1024));  // its first KiB is a hole
    d.put(base + 52 * MiB, test::fat16_boot(20000));
  };
  const std::vector<PartInfo> want = {lost(3 * MiB + 512, 16 * MiB, FsKind::Ntfs),
                                      lost(40 * MiB, 8 * MiB, FsKind::Ext),
                                      lost(52 * MiB, 20000 * 512, FsKind::Fat16)};
  test::HoleySource told(64 * MiB), untold(64 * MiB, false);
  fill(told, 0);
  fill(untold, 0);
  const std::vector<Gap> all = {{0, 64 * MiB}};
  EXPECT_EQ(compact_parts(scan_lost_partitions(told, all, {})), compact_parts(want));
  EXPECT_EQ(compact_parts(scan_lost_partitions(untold, all, {})), compact_parts(want));

  // The same volumes far apart on a large disk: each stretch of data costs a
  // window or two, the holes between nothing.
  test::HoleySource big(64 * GiB);
  fill(big, 0);
  big.put(40 * GiB, test::ntfs_boot(2 * GiB));
  const std::vector<Gap> whole = {{0, 64 * GiB}};
  std::vector<PartInfo> far = want;
  far.push_back(lost(40 * GiB, 2 * GiB, FsKind::Ntfs));
  EXPECT_EQ(compact_parts(scan_lost_partitions(big, whole, {})), compact_parts(far));
  EXPECT_LT(big.hole_bytes_read(), 5 * 4 * MiB + 64 * 1024);
}

// The search asks to stop before every window and says how far it got: the
// bytes of the ranges passed, over their total. Only the windows in flight
// were read past the point where it stopped.
TEST(ScanLostPartitions, StopsBetweenWindowsAndTellsHowFarItGot) {
  constexpr uint64_t TiB = 1024 * 1024 * MiB;
  test::HoleySource disk(TiB, false);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  int asked = 0;
  const LostSearchControl control{[&] { return ++asked > 10; },
                                  [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); }};
  const std::vector<Gap> ranges = {{0, 512 * MiB}, {MiB * 1024, TiB - 1024 * MiB}};
  EXPECT_FALSE(scan_lost_partitions(disk, ranges, {}, control));
  EXPECT_EQ(asked, 11);
  // Windows are read a few at a time: at most those in flight beside the
  // last one it took were read beyond it.
  EXPECT_LE(disk.bytes_read(), (10 + spread_helper_count(limits::kMaxCarveHelpers)) * (4 * MiB + 4096));
  ASSERT_EQ(seen.size(), 11u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, i * 4 * MiB);
    EXPECT_EQ(seen[i].second, TiB - 512 * MiB);
  }

  // Left to run, it ends at its total, across ranges and holes alike.
  test::HoleySource small(256 * MiB);
  small.put(200 * MiB, test::ntfs_boot(8 * MiB));
  seen.clear();
  const LostSearchControl watch{[] { return false; },
                                [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); }};
  const std::vector<Gap> two = {{0, 64 * MiB}, {128 * MiB, 128 * MiB}};
  const auto found = scan_lost_partitions(small, two, {}, watch);
  ASSERT_TRUE(found);
  EXPECT_EQ(compact_parts(*found), compact_parts({lost(200 * MiB, 8 * MiB, FsKind::Ntfs)}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(192 * MiB, 192 * MiB));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The hole before the volume was passed in one step.
  EXPECT_LT(seen.size(), 10u);
}

// Real sparse files: a 64 GiB raw file whose holes the file system reports,
// and a 4 PiB QCOW2 image (a few MiB on disk) with unallocated clusters; the
// volume written far into each is found at the place it was written, and
// only a few windows are read.
TEST(ScanLostPartitions, SparseFilesAndImagesAreSearchedThroughTheirData) {
  test::require_tool("qemu-img");
  test::require_tool("qemu-io");
  test::TempDir dir;
  const Bytes boot = test::ntfs_boot(8 * MiB);
  test::write_file(dir / "boot", boot);
  struct Case {
    const char* name;
    std::string make;
    uint64_t at;
  };
  const uint64_t raw_at = 40ull << 30;
  const uint64_t qcow_at = 3ull << 50;
  const Case cases[] = {
      {"raw file of 64 GiB",
       "truncate -s 64G " + test::shell_quoted(dir / "disk") + " && dd if=" + test::shell_quoted(dir / "boot") +
           " of=" + test::shell_quoted(dir / "disk") + " bs=512 seek=" + std::to_string(raw_at / 512) +
           " conv=notrunc status=none",
       raw_at},
      {"QCOW2 of 4 PiB",
       "qemu-img create -q -f qcow2 -o cluster_size=2M " + test::shell_quoted(dir / "disk") +
           " 4P && qemu-io -f qcow2 -c 'write -s " + (dir / "boot").string() + " " + std::to_string(qcow_at) +
           " 512' " + test::shell_quoted(dir / "disk") + " >/dev/null",
       qcow_at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "disk");
    test::run(c.make);
    const auto counted = std::make_shared<test::CountingView>(open_source((dir / "disk").string()));
    const DiskLayout deep = read_disk_layout(*counted, true);
    EXPECT_EQ(compact_parts(deep.partitions), compact_parts({lost(c.at, 8 * MiB, FsKind::Ntfs)}));
    EXPECT_LT(counted->bytes_read(), 64 * MiB);
  }
}

TEST(ReadDiskLayout, NoSearchWithoutAsking) {
  auto d = std::make_shared<SparseDisk>(64 * MiB);
  d->put(MiB, test::ntfs_boot(16 * MiB));
  EXPECT_EQ(test::compact(read_disk_layout(*d, false)),
            R"({"size":67108864,"table":"none","partitions":[],"gaps":[{"start":0,"len":67108864}],"warnings":[]})");
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// A disk made by sfdisk, mkntfs and mkfs.ext4 whose MBR was then wiped: the
// search finds the NTFS volume at 1 MiB and the ext4 one behind it, at the
// places and with the lengths mmls read from the disk before the wipe.
TEST(ScanLostPartitions, RealDiskWithWipedMbr) {
  const auto before = test::mmls_partitions(test::lost_source_image());
  ASSERT_EQ(before.size(), 2u);
  const auto src = open_file_source(test::lost_wiped_image().string());

  const DiskLayout quick = read_disk_layout(*src, false);
  EXPECT_EQ(quick.table, "none");
  EXPECT_TRUE(quick.partitions.empty());

  const DiskLayout deep = read_disk_layout(*src, true);
  EXPECT_EQ(deep.table, "none");
  ASSERT_EQ(deep.partitions.size(), 2u) << test::compact(deep);
  const FsKind kinds[] = {FsKind::Ntfs, FsKind::Ext};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const PartInfo& p = deep.partitions[i];
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.start, before[i].start);
    EXPECT_EQ(p.len, before[i].len);
    EXPECT_EQ(p.fs, kinds[i]);
    EXPECT_TRUE(p.lost);
    EXPECT_EQ(p.table_type, "encontrada por varredura");
    EXPECT_EQ(p.label, std::nullopt);
  }
  EXPECT_EQ(deep.partitions[0].start, MiB);
  EXPECT_EQ(deep.gaps, (std::vector<Gap>{{0, 64 * MiB}}));
  EXPECT_TRUE(deep.warnings.empty());
}

}  // namespace
}  // namespace zelto
