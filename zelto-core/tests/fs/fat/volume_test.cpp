#include "fs/fat/volume.hpp"

#include <gtest/gtest.h>

#include "support/fat_builder.hpp"
#include "support/faulty_source.hpp"

namespace zelto::fat {
namespace {

using test::FatBuilder;
using test::FaultySource;

Width width_of(int kind) { return kind == 1 ? Width::Fat12 : kind == 2 ? Width::Fat16 : Width::Fat32; }

// A volume over the builder's bytes; the source must outlive it.
struct Vol {
  explicit Vol(FatBuilder& b, uint64_t prefix = 0) : Vol(b.bytes(), b.kind(), prefix) {}
  Vol(const Bytes& image, int kind, uint64_t prefix = 0) {
    Bytes disk(prefix, 0xAA);
    disk.insert(disk.end(), image.begin(), image.end());
    src = std::make_shared<FaultySource>(std::move(disk));
    auto boot = parse_boot(ByteSpan(src->data()).subspan(prefix, 512));
    vol.emplace(*src, prefix, *boot, width_of(kind));
  }
  std::shared_ptr<FaultySource> src;
  std::optional<FatVolume> vol;
};

TEST(FatBoot, FieldsAndZeroGeometry) {
  FatBuilder b(2, 2000);
  const auto boot = parse_boot(ByteSpan(b.bytes()).first(512));
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->bytes_per_sector, 512);
  EXPECT_EQ(boot->sectors_per_cluster, 1);
  EXPECT_EQ(boot->reserved_sectors, 1);
  EXPECT_EQ(boot->fat_count, 2);
  EXPECT_EQ(boot->root_entries, 64);
  EXPECT_EQ(boot->sectors_per_fat, 8u);
  EXPECT_EQ(boot->total_sectors, 1u + 16 + 4 + 2000);

  struct Case {
    std::string name;
    uint64_t at;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bytes per sector 0", 11, {0, 0}, false},
      {"sectors per cluster 0", 13, {0}, false},
      {"both sectors-per-FAT fields 0", 22, {0, 0}, false},  // the 32-bit one is already 0
      {"no signature needed", 510, {0, 0}, true},
      {"odd bytes per sector accepted", 11, {7, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s(b.bytes().begin(), b.bytes().begin() + 512);
    std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(parse_boot(s).has_value(), c.ok);
  }
  // The 32-bit fields count when the 16-bit ones are 0.
  Bytes s(b.bytes().begin(), b.bytes().begin() + 512);
  s[19] = s[20] = s[22] = s[23] = 0;
  s[32] = 0x10, s[33] = 0x27;  // 10000
  s[36] = 9;
  const auto b32 = parse_boot(s);
  ASSERT_TRUE(b32);
  EXPECT_EQ(b32->total_sectors, 10000u);
  EXPECT_EQ(b32->sectors_per_fat, 9u);
}

TEST(FatVolume, Geometry) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    FatBuilder b(kind, 2000);
    Vol v(b, 4096);
    EXPECT_EQ(v.vol->cluster_count(), 2000u);
    EXPECT_EQ(v.vol->cluster_size(), 512u);
    EXPECT_EQ(v.vol->fat_start(), 4096 + b.fat_start());
    EXPECT_EQ(v.vol->data_start(), 4096 + b.data_start());
    EXPECT_EQ(v.vol->cluster_offset(7), 4096 + b.cluster_offset(7));
    EXPECT_EQ(v.vol->system_len(), b.data_start());
    EXPECT_TRUE(v.vol->valid(2));
    EXPECT_TRUE(v.vol->valid(2001));
    EXPECT_FALSE(v.vol->valid(2002));
    EXPECT_FALSE(v.vol->valid(1));
  }
}

TEST(FatVolume, EntriesOfEachWidth) {
  struct Case {
    int kind;
    uint32_t c, value, want;
  };
  const std::vector<Case> cases = {
      {1, 2, 0xABC, 0xABC}, {1, 3, 0x123, 0x123}, {1, 1000, 0xFF7, 0xFF7}, {1, 1001, 0xFFF, 0xFFF},
      {2, 5, 0xFFF7, 0xFFF7}, {2, 1999, 0x1234, 0x1234},
      // FAT32 keeps the low 28 bits.
      {3, 9, 0xF0000010, 0x10}, {3, 1500, 0x0FFFFFFF, 0x0FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + ":" + std::to_string(c.c));
    FatBuilder b(c.kind, 2000);
    b.set_fat(c.c, c.value);
    if (c.kind == 1) b.set_fat(c.c + 1, 0xFFF);  // the neighbour sharing a byte stays apart
    Vol v(b);
    EXPECT_EQ(v.vol->entry(c.c), c.want);
    if (c.kind == 1) {
      EXPECT_EQ(v.vol->entry(c.c + 1), 0xFFFu);
    }
  }
}

// Lookups far apart in the table each cost one window read; the last bytes of
// a table cut short by the end of the source are read directly or fail.
TEST(FatVolume, WindowCache) {
  FatBuilder b(3, 200000, 16);  // an 800 KiB table: four windows
  b.set_fat(10, 11);
  b.set_fat(150000, 7);
  Vol v(b);
  const uint64_t r0 = v.src->reads();
  EXPECT_EQ(v.vol->entry(10), 11u);
  EXPECT_EQ(v.vol->entry(11), 0u);
  EXPECT_EQ(v.src->reads(), r0 + 1);
  EXPECT_EQ(v.vol->entry(150000), 7u);
  EXPECT_EQ(v.src->reads(), r0 + 2);

  // The source ends two bytes into entry 100: the window holds less than the
  // entry, the direct read comes up short, and the entry is unreadable.
  Bytes cut(b.bytes().begin(), b.bytes().begin() + static_cast<std::ptrdiff_t>(b.fat_start() + 100 * 4 + 2));
  Vol w(cut, 3);
  EXPECT_EQ(w.vol->entry(99), 0u);
  EXPECT_EQ(w.vol->entry(100), std::nullopt);

  // A window that cannot be read fails its lookups and keeps the cached one.
  Vol f(b);
  f.src->fail_range(b.fat_start() + FatVolume::kWindow, 16);
  EXPECT_EQ(f.vol->entry(10), 11u);
  EXPECT_EQ(f.vol->entry(70000), std::nullopt);
  const uint64_t r1 = f.src->reads();
  EXPECT_EQ(f.vol->entry(11), 0u);
  EXPECT_EQ(f.src->reads(), r1);
}

TEST(FatVolume, Chains) {
  struct Case {
    std::string name;
    int kind;
    std::vector<std::pair<uint32_t, uint32_t>> links;  // cluster -> value
    uint32_t start;
    ClusterRuns want;
  };
  const std::vector<Case> cases = {
      {"contiguous, end mark", 2, {{5, 6}, {6, 7}, {7, 0xFFFF}}, 5, {{5, 3}}},
      {"fragmented", 2, {{5, 9}, {9, 10}, {10, 3}, {3, 0xFFF8}}, 5, {{5, 1}, {9, 2}, {3, 1}}},
      {"free entry ends it after the cluster", 2, {{5, 0}}, 5, {{5, 1}}},
      {"start below 2", 2, {}, 1, {}},
      {"start out of range", 2, {}, 2002, {}},
      {"next out of range is not taken", 2, {{5, 2002}}, 5, {{5, 1}}},
      // The bad-cluster mark has no rule of its own: as a next cluster it is
      // simply out of range on a small volume.
      {"bad mark FAT16", 2, {{5, 0xFFF7}}, 5, {{5, 1}}},
      {"bad mark FAT12 is cluster 4087", 1, {{5, 0xFF7}}, 5, {{5, 1}}},
      {"FAT12 end marks", 1, {{5, 6}, {6, 0xFF8}}, 5, {{5, 2}}},
      {"FAT32 end mark", 3, {{5, 6}, {6, 0x0FFFFFF8}}, 5, {{5, 2}}},
      {"FAT32 reserved bits ignored", 3, {{5, 0xF0000006}, {6, 0x0FFFFFFF}}, 5, {{5, 2}}},
      {"loop back to the start", 2, {{5, 6}, {6, 7}, {7, 5}}, 5, {{5, 3}}},
      {"loop into the middle", 2, {{5, 6}, {6, 7}, {7, 6}}, 5, {{5, 3}}},
      {"cluster pointing at itself", 2, {{5, 5}}, 5, {{5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FatBuilder b(c.kind, 2000);
    for (auto [k, v] : c.links) b.set_fat(k, v);
    Vol v(b);
    ClusterSet seen(v.vol->tracked_limit());
    EXPECT_EQ(v.vol->chain(c.start, seen), c.want);
  }
}

TEST(FatVolume, ChainStopsWhereAnEarlierOneWent) {
  FatBuilder b(2, 2000);
  b.chain({5, 6, 7, 8});
  b.chain({20, 21});
  b.set_fat(21, 7);  // 20 -> 21 -> 7 -> 8, merging into the first chain
  Vol v(b);
  ClusterSet seen(v.vol->tracked_limit());
  ClusterSet also(v.vol->tracked_limit());
  EXPECT_EQ(v.vol->chain(5, seen, &also), (ClusterRuns{{5, 4}}));
  EXPECT_EQ(v.vol->chain(20, seen), (ClusterRuns{{20, 2}}));
  EXPECT_TRUE(also.test(8));
  EXPECT_FALSE(also.test(20));
}

TEST(FatVolume, UnreadableEntryEndsTheChainAfterItsCluster) {
  FatBuilder b(3, 200000, 16);
  b.chain({5, 70000, 70001, 6});
  Vol v(b);
  v.src->fail_range(b.fat_start() + 70000 * 4, 4);  // the table's second window
  ClusterSet seen(v.vol->tracked_limit());
  EXPECT_EQ(v.vol->chain(5, seen), (ClusterRuns{{5, 1}, {70000, 1}}));
}

TEST(FatVolume, ExtentsAndClusterReads) {
  FatBuilder b(2, 2000);
  Bytes data(5 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  b.write_data(10, ByteSpan(data).first(1024));     // clusters 10, 11
  b.write_data(30, ByteSpan(data).subspan(1024));   // clusters 30, 31, 32
  Vol v(b, 512);
  const ClusterRuns runs{{10, 2}, {30, 3}};
  EXPECT_EQ(v.vol->extents(runs),
            (std::vector<Extent>{{512 + b.cluster_offset(10), 1024, false}, {512 + b.cluster_offset(30), 1536, false}}));
  // Touching and unordered runs are merged and sorted.
  EXPECT_EQ(v.vol->extents({{31, 2}, {30, 1}, {40, 1}}),
            (std::vector<Extent>{{512 + b.cluster_offset(30), 1536, false}, {512 + b.cluster_offset(40), 512, false}}));
  EXPECT_EQ(v.vol->read_clusters(runs, 1 << 20), data);
  // The limit stops the reads once reached; the last cluster may pass it.
  EXPECT_EQ(v.vol->read_clusters(runs, 1100), Bytes(data.begin(), data.begin() + 1536));
  // A cluster that cannot be read is left out, its neighbours stay.
  v.src->fail_range(512 + b.cluster_offset(31) + 100, 1);
  Bytes without(data.begin(), data.begin() + 1536);
  without.insert(without.end(), data.begin() + 2048, data.end());
  EXPECT_EQ(v.vol->read_clusters(runs, 1 << 20), without);
  // A failed cluster does not count towards the limit: the run goes on.
  Vol l(b, 512);
  l.src->fail_range(512 + b.cluster_offset(11), 1);
  Bytes skipping(data.begin(), data.begin() + 512);
  skipping.resize(1536, 0);                                             // clusters 12 and 13 hold zeros
  EXPECT_EQ(l.vol->read_clusters({{10, 4}, {30, 3}}, 1500), skipping);  // clusters 10, 12, 13
  // Short reads are continued.
  Vol s(b, 512);
  s.src->cap_per_read(100);
  EXPECT_EQ(s.vol->read_clusters(runs, 1 << 20), data);
  // A source that ends inside a cluster gives what it holds.
  Bytes cut(b.bytes().begin(), b.bytes().begin() + static_cast<std::ptrdiff_t>(b.cluster_offset(30) + 700));
  Vol c(cut, 2);
  Bytes partial(data.begin(), data.begin() + 1024 + 700);
  EXPECT_EQ(c.vol->read_clusters(runs, 1 << 20), partial);
}

TEST(FatFreeMap, LookupsAcrossWords) {
  std::vector<uint64_t> bits(4, 0);
  auto set = [&](uint64_t c) { bits[c / 64] |= uint64_t{1} << (c % 64); };
  for (uint64_t c : {3, 4, 5, 63, 64, 65, 200}) set(c);
  const FreeMap m(bits, 201);
  EXPECT_TRUE(m.is_free(3));
  EXPECT_FALSE(m.is_free(6));
  EXPECT_FALSE(m.is_free(201));
  EXPECT_EQ(m.next_free(0), 3u);
  EXPECT_EQ(m.next_free(6), 63u);
  EXPECT_EQ(m.next_free(66), 200u);
  EXPECT_EQ(m.next_free(201), std::nullopt);
  EXPECT_EQ(m.free_from(0), 7u);
  EXPECT_EQ(m.free_from(64), 3u);
  EXPECT_EQ(m.free_from(66), 1u);
  EXPECT_EQ(m.free_run(3, 10), 3u);
  EXPECT_EQ(m.free_run(63, 10), 3u);
  EXPECT_EQ(m.free_run(63, 2), 2u);
  EXPECT_EQ(m.free_run(6, 10), 0u);
  EXPECT_EQ(m.free_run(200, 10), 1u);
}

TEST(FatFreeMap, FromTheTable) {
  FatBuilder b(3, 200000, 16);
  b.chain({5, 6});
  b.set_fat(70000, 0x0FFFFFF7);  // bad cluster: in use
  Vol v(b);
  // The second window of the table (clusters 65536 to 131071) is unreadable.
  v.src->fail_range(b.fat_start() + FatVolume::kWindow + 8, 4);
  const FreeMap& m = v.vol->free_map();
  EXPECT_FALSE(m.is_free(2));  // the root directory
  EXPECT_TRUE(m.is_free(3));
  EXPECT_FALSE(m.is_free(5));
  EXPECT_FALSE(m.is_free(6));
  EXPECT_TRUE(m.is_free(65535));
  EXPECT_FALSE(m.is_free(65536));
  EXPECT_FALSE(m.is_free(131071));
  EXPECT_TRUE(m.is_free(131072));
  EXPECT_TRUE(m.is_free(200001));
  EXPECT_FALSE(m.is_free(200002));  // past the last cluster
  EXPECT_EQ(m.next_free(65536), 131072u);
  EXPECT_EQ(m.free_from(2), 200000u - 3 - 65536);
}

}  // namespace
}  // namespace zelto::fat
