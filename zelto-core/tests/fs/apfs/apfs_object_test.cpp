// The object layer against blocks written here from the format's layouts:
// checksums (compared with the builder's word-by-word Fletcher and with the
// sums mkapfs wrote), node parsing, object-map versions, bounded walks and
// the file-system records.

#include <gtest/gtest.h>

#include "fs/apfs/object.hpp"
#include "source/byte_source.hpp"
#include "support/apfs_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::ApfsRecord;

constexpr uint32_t kBs = 4096;

void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, size_t at, uint64_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
Bytes u64s(std::initializer_list<uint64_t> v) {
  Bytes b(8 * v.size());
  size_t i = 0;
  for (uint64_t x : v) put64(b, 8 * i++, x);
  return b;
}

// A container of whole blocks in memory.
struct Disk {
  std::vector<Bytes> blocks;
  explicit Disk(size_t n) : blocks(n, Bytes(kBs, 0)) {}
  std::shared_ptr<MemorySource> source() const {
    Bytes all;
    for (const Bytes& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return std::make_shared<MemorySource>(std::move(all));
  }
};

TEST(ApfsObject, ChecksumAgreesWithWordByWordFletcherAndMkapfs) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    for (uint32_t size : {4096u, 65536u}) {
      const Bytes b = test::random_bytes(size, seed);
      ASSERT_EQ(apfs_checksum(b), test::apfs_fletcher(b)) << size;
    }
  }
  // An all-ones block drives both sums to the modulus' edge.
  const Bytes ones(65536, 0xFF);
  EXPECT_EQ(apfs_checksum(ones), test::apfs_fletcher(ones));

  test::require_tool("mkapfs");
  // The objects mkapfs writes: superblocks and checkpoint maps at the start,
  // object maps, trees and the space manager's blocks from 20000.
  const auto src = open_file_source(test::apfs_mkapfs_fixture(128, "Zelto").string());
  size_t objects = 0;
  for (uint64_t n = 0; n < 21100; n = n == 100 ? 20000 : n + 1) {
    const Bytes block = read_range(*src, n * kBs, kBs);
    if (block[32] == 0 && block[24] == 0 && block[0] == 0) continue;  // data or empty
    if (!apfs_checksum_ok(block)) continue;
    EXPECT_EQ(test::apfs_fletcher(block), le64(block, 0)) << n;
    ++objects;
  }
  EXPECT_GE(objects, 10u);  // superblocks, maps, trees, space manager
}

TEST(ApfsObject, ReadObjectNeedsWholeBlockAndMatchingSum) {
  Disk d(4);
  d.blocks[1] = test::apfs_node(kBs, 5, 1, 2, 14, 3, 0, {});
  const auto src = d.source();
  const ApfsContainer c{src.get(), 0, kBs, 4};
  EXPECT_TRUE(apfs_read_object(c, 1));
  EXPECT_FALSE(apfs_read_object(c, 4));          // past the block count
  EXPECT_FALSE(apfs_read_object(c, UINT64_MAX));  // not addressable
  // One flipped bit anywhere after the checksum.
  for (size_t bit : {64u, 8u * 100, 8u * 4095 + 7}) {
    Disk bad = d;
    bad.blocks[1][bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const auto s = bad.source();
    EXPECT_FALSE(apfs_read_object({s.get(), 0, kBs, 4}, 1)) << bit;
  }
  // A block cut short by the end of the source, and a read error.
  Bytes all;
  for (const Bytes& b : d.blocks) all.insert(all.end(), b.begin(), b.end());
  all.resize(kBs + 100);
  auto cut = std::make_shared<MemorySource>(all);
  EXPECT_FALSE(apfs_read_object({cut.get(), 0, kBs, 4}, 1));
  test::FaultySource faulty(d.source()->bytes());
  faulty.fail_range(kBs + 10, 1);
  EXPECT_FALSE(apfs_read_object({&faulty, 0, kBs, 4}, 1));
  // Short reads are looped over.
  test::FaultySource slow(d.source()->bytes());
  slow.cap_per_read(100);
  EXPECT_TRUE(apfs_read_object({&slow, 0, kBs, 4}, 1));
}

TEST(ApfsObject, NodeEntriesValueEndsAndRejections) {
  const std::vector<ApfsRecord> recs = {{Bytes{1, 2, 3}, Bytes{9, 9}}, {Bytes{4, 5}, Bytes{7, 7, 7, 7}}};
  // A root keeps its tree information at the end: values count back from 40 bytes before it.
  for (uint16_t flags : {uint16_t{2}, uint16_t{3}}) {
    const Bytes b = test::apfs_node(kBs, 1, 1, 2, 14, flags, 0, recs);
    const auto node = apfs_parse_node(b, 16, 16);
    ASSERT_TRUE(node) << flags;
    ASSERT_EQ(node->entries.size(), 2u);
    EXPECT_EQ(Bytes(node->entries[1].first.begin(), node->entries[1].first.end()), (Bytes{4, 5}));
    EXPECT_EQ(Bytes(node->entries[1].second.begin(), node->entries[1].second.end()), (Bytes{7, 7, 7, 7}));
    EXPECT_EQ(node->entries[0].second.data(), b.data() + kBs - (flags & 1 ? 40 : 0) - 2);
  }
  Bytes b = test::apfs_node(kBs, 1, 1, 2, 14, 2, 0, recs);
  put16(b, 60, 0xFFFF);  // the first value offset: an empty value
  auto node = apfs_parse_node(b, 16, 16);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->entries[0].second.empty());

  struct Bad {
    const char* what;
    size_t at;
    uint64_t value;
  };
  for (const Bad& bad : {Bad{"key past the block", 56, 5000}, Bad{"key length past the block", 58, 5000},
                         Bad{"value offset beyond the value end", 60, 4097},
                         Bad{"value running past the block", 62, 100}}) {
    Bytes x = test::apfs_node(kBs, 1, 1, 2, 14, 2, 0, recs);
    put16(x, bad.at, bad.value);
    EXPECT_FALSE(apfs_parse_node(x, 16, 16)) << bad.what;
  }
  // A key count far beyond what the block holds: cut to the slots inside it
  // (zero slots pass as empty keys), never reserved as declared.
  Bytes huge = test::apfs_node(kBs, 1, 1, 2, 14, 2, 0, {});
  huge[36] = huge[37] = huge[38] = huge[39] = 0xFF;
  node = apfs_parse_node(huge, 16, 16);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->entries.size(), (kBs - 56) / 8);
  // Fixed-size entries: 16-byte keys and values in a leaf, 8-byte values above it.
  std::vector<ApfsRecord> fixed = {{Bytes(16, 1), Bytes(16, 2)}};
  Bytes leaf = test::apfs_node(kBs, 1, 1, 2, 11, 7, 0, fixed);
  node = apfs_parse_node(leaf, 16, 16);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->entries[0].second.size(), 16u);
  fixed[0].value.resize(8);
  Bytes inner = test::apfs_node(kBs, 1, 1, 2, 11, 5, 1, fixed);
  node = apfs_parse_node(inner, 16, 16);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->entries[0].second.size(), 8u);
  // Header fields outside a tiny buffer read as zero: no entries.
  node = apfs_parse_node(Bytes(20, 0xAB), 16, 16);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->entries.empty());
}

ApfsRecord omap_entry(uint64_t oid, uint64_t xid, uint64_t block) {
  Bytes k = u64s({oid, xid}), v = u64s({0, block});
  put64(v, 0, uint64_t{kBs} << 32);
  return {k, v};
}

// An object map at block 1 whose leaf (block 2) holds these versions.
Disk omap_disk(const std::vector<ApfsRecord>& versions, size_t blocks = 64) {
  Disk d(blocks);
  d.blocks[1] = Bytes(kBs, 0);
  put64(d.blocks[1], 48, 2);
  d.blocks[1][24] = 0x0B;
  test::apfs_seal(d.blocks[1]);
  d.blocks[2] = test::apfs_node(kBs, 2, 1, 0x40000002, 11, 7, 0, versions);
  return d;
}

TEST(ApfsObject, ObjectMapVersionsUnderLimits) {
  const Disk d = omap_disk({omap_entry(7, 5, 20), omap_entry(7, 9, 21), omap_entry(7, 12, 22),
                            omap_entry(8, 3, 30), omap_entry(8, 3, 31)});
  const auto src = d.source();
  const ApfsContainer c{src.get(), 0, kBs, 64};
  const OmapIndex index = apfs_build_omap(c, 1);
  struct Case {
    uint64_t id, limit;
    std::optional<uint64_t> block;
  };
  for (const Case& k : {Case{7, 10, 21}, Case{7, 4, std::nullopt}, Case{7, UINT64_MAX, 22}, Case{7, 12, 22},
                        Case{8, UINT64_MAX, 31}, Case{9, UINT64_MAX, std::nullopt}}) {
    EXPECT_EQ(apfs_resolve(index, k.id, k.limit), k.block) << k.id << " " << k.limit;
  }
  EXPECT_TRUE(apfs_build_omap(c, 3).empty());  // not an object
}

// A chain of index nodes, each pointing at the next by id, ending in a leaf.
TEST(ApfsObject, WalksAreBoundedByDepthAndVisitedBlocks) {
  for (unsigned depth : {9u, 10u, 11u, 12u}) {
    std::vector<ApfsRecord> versions;
    for (uint64_t i = 0; i <= depth; ++i) versions.push_back(omap_entry(100 + i, 1, 10 + i));
    Disk d = omap_disk(versions);
    for (uint64_t i = 0; i < depth; ++i) {
      d.blocks[10 + i] = test::apfs_node(kBs, 100 + i, 1, 3, 14, 0, 1, {{Bytes(8, 0), u64s({101 + i})}});
    }
    d.blocks[10 + depth] = test::apfs_node(kBs, 100 + depth, 1, 3, 14, 2, 0, {{Bytes{1, 2, 3}, Bytes{4}}});
    const auto src = d.source();
    const ApfsContainer c{src.get(), 0, kBs, 64};
    const OmapIndex index = apfs_build_omap(c, 1);
    int leaves = 0;
    apfs_walk_tree(c, 100, index, UINT64_MAX, [&](ByteSpan, ByteSpan, uint64_t block) {
      ++leaves;
      EXPECT_EQ(block, 10 + depth);
    });
    EXPECT_EQ(leaves, depth <= 10 ? 1 : 0) << depth;
  }
  // A node whose child is itself: walked once.
  Disk d = omap_disk({omap_entry(100, 1, 10)});
  d.blocks[10] = test::apfs_node(kBs, 100, 1, 3, 14, 0, 1, {{Bytes(8, 0), u64s({100})}, {Bytes(8, 1), u64s({100})}});
  const auto src = d.source();
  const ApfsContainer c{src.get(), 0, kBs, 64};
  int calls = 0;
  apfs_walk_tree(c, 100, apfs_build_omap(c, 1), UINT64_MAX, [&](ByteSpan, ByteSpan, uint64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ApfsObject, ObjectMapDepthLimit) {
  for (unsigned depth : {8u, 9u}) {
    Disk d(64);
    put64(d.blocks[1], 48, 10);
    test::apfs_seal(d.blocks[1]);
    for (uint64_t i = 0; i < depth; ++i) {
      d.blocks[10 + i] = test::apfs_node(kBs, 10 + i, 1, 3, 11, 4, 1, {{Bytes(16, 0), u64s({11 + i})}});
    }
    d.blocks[10 + depth] = test::apfs_node(kBs, 10 + depth, 1, 3, 11, 6, 0, {omap_entry(7, 1, 40)});
    const auto src = d.source();
    const ApfsContainer c{src.get(), 0, kBs, 64};
    EXPECT_EQ(apfs_build_omap(c, 1).size(), depth <= 8 ? 1u : 0u) << depth;
  }
}

TEST(ApfsObject, InodeRecords) {
  test::ApfsInode n;
  n.id = 40;
  n.parent = 16;
  n.private_id = 41;
  n.created = 1'500'000'000'123'456'789ull;
  n.modified = 0x8000000000000000ull;  // the top bit: a far future, not a negative time
  n.field_84 = 777;
  n.name = "nome.txt";
  n.stream_size = 5000;
  ApfsFileTable files;
  ApfsExtentTable extents;
  const ApfsRecord full = test::apfs_inode(n);
  apfs_collect_record(files, extents, full.key, full.value);
  ApfsFileEntry e = files.at(40);
  EXPECT_TRUE(e.inode_seen);
  EXPECT_EQ(e.parent_id, 16u);
  EXPECT_EQ(e.private_id, 41u);
  EXPECT_EQ(e.created, 1'500'000'000u);
  EXPECT_EQ(e.modified, 0x8000000000000000ull / 1'000'000'000u);
  EXPECT_EQ(e.size, 5000u);  // the data-stream field, not the u64 at 84
  EXPECT_EQ(e.name, std::optional<std::string>("nome.txt"));
  EXPECT_EQ(e.mode, 0x81A4);

  // Exactly 92 bytes: no fields; the size at 84, and an earlier name dropped.
  Bytes v92(full.value.begin(), full.value.begin() + 92);
  apfs_collect_record(files, extents, full.key, v92);
  e = files.at(40);
  EXPECT_EQ(e.size, 777u);
  EXPECT_FALSE(e.name);
  // 91 bytes is not an inode.
  files.clear();
  apfs_collect_record(files, extents, full.key, ByteSpan(full.value).first(91));
  EXPECT_TRUE(files.empty());

  // A field count claiming more headers than the value holds keeps the fields before.
  Bytes more = full.value;
  put16(more, 92, 500);
  apfs_collect_record(files, extents, full.key, more);
  // Every field's data now starts past the value: all count as empty.
  EXPECT_EQ(files.at(40).name, std::optional<std::string>(""));
  EXPECT_EQ(files.at(40).size, 777u);
  Bytes cut(full.value.begin(), full.value.begin() + 100);  // one header (the name's), its data beyond
  put16(cut, 92, 2);
  apfs_collect_record(files, extents, full.key, cut);
  EXPECT_EQ(files.at(40).name, std::optional<std::string>(""));

  // Compressed: bit 5 of the BSD flags.
  n.stream_size.reset();
  const ApfsRecord comp = [&] {
    test::ApfsInode c = n;
    c.bsd_flags = 0x20;
    return test::apfs_inode(c);
  }();
  apfs_collect_record(files, extents, comp.key, comp.value);
  EXPECT_TRUE(files.at(40).compressed);
  EXPECT_EQ(files.at(40).size, 777u);
}

TEST(ApfsObject, DirectoryAndExtentRecords) {
  ApfsFileTable files;
  ApfsExtentTable extents;
  ApfsRecord d = test::apfs_drec(16, "fotos", 50, true);
  apfs_collect_record(files, extents, d.key, d.value);
  ASSERT_TRUE(files.contains(50));
  EXPECT_FALSE(files.at(50).inode_seen);
  EXPECT_EQ(files.at(50).parent_links.at(16), "fotos");
  // The same parent again replaces the name; another parent adds a link.
  d = test::apfs_drec(16, "novo", 50);
  apfs_collect_record(files, extents, d.key, d.value);
  d = test::apfs_drec(2, "outro", 50);
  apfs_collect_record(files, extents, d.key, d.value);
  EXPECT_EQ(files.at(50).parent_links, (std::map<uint64_t, std::string>{{2, "outro"}, {16, "novo"}}));
  // A name length past the key is ignored; so are short records.
  ApfsRecord bad = test::apfs_drec(16, "x", 51);
  bad.key[8] = 0xFF;
  bad.key[9] |= 0x03;
  apfs_collect_record(files, extents, bad.key, bad.value);
  EXPECT_FALSE(files.contains(51));
  bad = test::apfs_drec(16, "x", 52);
  apfs_collect_record(files, extents, bad.key, ByteSpan(bad.value).first(17));
  EXPECT_FALSE(files.contains(52));

  ApfsRecord x = test::apfs_extent(60, 8192, 0xAB00000000001000ull, 99, 5);
  apfs_collect_record(files, extents, x.key, x.value);
  const ApfsRun run = extents.at(60).at(8192);
  EXPECT_EQ(run.length, 0x1000u);  // the flags in the top byte are masked off
  EXPECT_EQ(run.block, 99u);
  EXPECT_EQ(run.crypto_id, 5u);
  x = test::apfs_extent(60, 8192, 4096, 100);
  apfs_collect_record(files, extents, x.key, x.value);
  EXPECT_EQ(extents.at(60).at(8192).block, 100u);
  apfs_collect_record(files, extents, ByteSpan(x.key).first(15), x.value);
  apfs_collect_record(files, extents, Bytes(7, 0x30), Bytes(200, 0));
  EXPECT_EQ(extents.size(), 1u);
}

}  // namespace
}  // namespace zelto
