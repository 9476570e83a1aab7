// The ext toolkit over volumes built byte by byte: superblock and descriptor
// checks, inodes, extent trees, block maps, directory slack and the journal
// scan, each with the damaged forms a disk can hold.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/ext/dir.hpp"
#include "fs/ext/inline_data.hpp"
#include "fs/ext/journal.hpp"
#include "fs/ext/runs.hpp"
#include "fs/ext/volume.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::put_be32;

void toolkit_put16(Bytes& b, size_t at, uint64_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void toolkit_put32(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A 1 KiB-block volume of 256 blocks, one group: descriptors in block 2,
// bitmaps in 3 and 4, 32 inodes of 128 bytes in blocks 5 to 8.
constexpr uint64_t kToolkitBs = 1024;
constexpr uint64_t kTable = 5;
struct Synth {
  Bytes img = Bytes(256 * kToolkitBs, 0);
  Synth() {
    Bytes& s = img;
    const size_t sb = 1024;
    toolkit_put32(s, sb + 0, 32);    // inodes
    toolkit_put32(s, sb + 4, 256);   // blocks
    toolkit_put32(s, sb + 20, 1);    // first data block
    toolkit_put32(s, sb + 24, 0);    // 1 KiB blocks
    toolkit_put32(s, sb + 32, 8192);
    toolkit_put32(s, sb + 40, 32);
    toolkit_put16(s, sb + 56, 0xEF53);
    toolkit_put32(s, sb + 76, 1);
    toolkit_put16(s, sb + 88, 128);
    toolkit_put32(s, 2 * kToolkitBs + 0, 3);
    toolkit_put32(s, 2 * kToolkitBs + 4, 4);
    toolkit_put32(s, 2 * kToolkitBs + 8, kTable);
  }
  size_t sb(size_t off) const { return 1024 + off; }
  size_t inode_at(uint64_t n) const { return kTable * kToolkitBs + (n - 1) * 128; }
  size_t block_at(uint64_t b) const { return b * kToolkitBs; }
  ExtVolume volume() const {
    auto v = ext_read_groups(std::make_shared<MemorySource>(img), 0);
    if (!v) throw std::runtime_error("synthetic volume refused");
    return *v;
  }
};

std::optional<ExtVolume> read_with(const Bytes& img) { return ext_read_groups(std::make_shared<MemorySource>(img), 0); }

TEST(ExtGroups, SuperblockChecks) {
  struct Case {
    const char* what;
    std::function<void(Synth&)> change;
    bool readable;
    uint64_t inode_size;
  };
  const std::vector<Case> cases = {
      {"plain", [](Synth&) {}, true, 128},
      {"log block size 7", [](Synth& s) { toolkit_put32(s.img, s.sb(24), 7); }, false, 0},
      {"inode size 100 at revision 1", [](Synth& s) { toolkit_put16(s.img, s.sb(88), 100); }, false, 0},
      {"revision 0 ignores the inode size", [](Synth& s) { toolkit_put32(s.img, s.sb(76), 0); toolkit_put16(s.img, s.sb(88), 100); },
       true, 128},
      {"inode size 256", [](Synth& s) { toolkit_put16(s.img, s.sb(88), 256); }, true, 256},
      {"wrong magic", [](Synth& s) { toolkit_put16(s.img, s.sb(56), 0xEF54); }, false, 0},
      // Blocks per group 0 is taken as 1: four billion groups would need a
      // 128 GiB descriptor table, so the volume counts as unreadable.
      {"blocks per group 0 on a huge volume",
       [](Synth& s) { toolkit_put32(s.img, s.sb(32), 0); toolkit_put32(s.img, s.sb(4), 0xFFFFFFFF); }, false, 0},
      {"descriptor table past the end", [](Synth& s) { toolkit_put32(s.img, s.sb(4), 0xFFFFFFFF); }, false, 0},
  };
  for (const Case& c : cases) {
    Synth s;
    c.change(s);
    const auto v = read_with(s.img);
    EXPECT_EQ(v.has_value(), c.readable) << c.what;
    if (v && c.readable) EXPECT_EQ(v->inode_size, c.inode_size) << c.what;
  }
  Synth s;
  s.img.resize(1800);  // the superblock cut short
  EXPECT_FALSE(read_with(s.img).has_value());
}

// With the 64-bit feature and a descriptor size of 32, descriptors lie 64
// bytes apart and carry their high halves.
TEST(ExtGroups, WideDescriptors) {
  Synth s;
  toolkit_put32(s.img, s.sb(96), 0x80);
  toolkit_put16(s.img, s.sb(254), 32);
  toolkit_put32(s.img, s.sb(4), 8193 + 100);  // two groups
  s.img.resize((8193 + 100) * kToolkitBs);
  toolkit_put32(s.img, 2 * kToolkitBs + 64 + 8, 77);
  toolkit_put32(s.img, 2 * kToolkitBs + 64 + 40, 1);
  const auto v = read_with(s.img);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->groups.size(), 2u);
  EXPECT_EQ(v->groups[0].inode_table, kTable);
  EXPECT_EQ(v->groups[1].inode_table, (uint64_t{1} << 32) | 77);
}

TEST(ExtInodes, NumbersAndSizes) {
  Synth s;
  toolkit_put16(s.img, s.inode_at(12), 0x81A4);
  toolkit_put32(s.img, s.inode_at(12) + 4, 5);
  toolkit_put32(s.img, s.inode_at(12) + 108, 1);
  toolkit_put16(s.img, s.inode_at(13), 0x41ED);
  toolkit_put32(s.img, s.inode_at(13) + 4, 1024);
  toolkit_put32(s.img, s.inode_at(13) + 108, 1);
  const ExtVolume v = s.volume();
  EXPECT_FALSE(ext_read_inode(v, 0).has_value());
  EXPECT_FALSE(ext_read_inode(v, 33).has_value());
  EXPECT_TRUE(ext_read_inode(v, 32).has_value());
  EXPECT_EQ(ext_read_inode(v, 12)->size, (uint64_t{1} << 32) | 5);  // regular file: high half counts
  EXPECT_EQ(ext_read_inode(v, 13)->size, 1024u);                    // folder: it does not
  EXPECT_EQ(ext_read_inode(v, 12)->crtime, 0u);                     // 128-byte records hold none
  Synth more;
  toolkit_put32(more.img, more.sb(0), 64);  // inodes past the one group
  EXPECT_FALSE(ext_read_inode(more.volume(), 40).has_value());
}

// Extent nodes: a header (magic, entries, max, depth) and 12-byte entries.
Bytes node(uint16_t entries, uint16_t max, uint16_t depth, size_t size = 60) {
  Bytes n(size, 0);
  toolkit_put16(n, 0, 0xF30A);
  toolkit_put16(n, 2, entries);
  toolkit_put16(n, 4, max);
  toolkit_put16(n, 6, depth);
  return n;
}
void leaf(Bytes& n, size_t k, uint32_t logical, uint16_t len, uint64_t physical) {
  toolkit_put32(n, 12 + 12 * k, logical);
  toolkit_put16(n, 12 + 12 * k + 4, len);
  toolkit_put16(n, 12 + 12 * k + 6, physical >> 32);
  toolkit_put32(n, 12 + 12 * k + 8, physical);
}
void index_entry(Bytes& n, size_t k, uint32_t logical, uint64_t child) {
  toolkit_put32(n, 12 + 12 * k, logical);
  toolkit_put32(n, 12 + 12 * k + 4, child);
  toolkit_put16(n, 12 + 12 * k + 8, child >> 32);
}

TEST(ExtExtents, TreeCases) {
  struct Case {
    const char* what;
    std::function<Bytes(Synth&)> root;
    bool ok;
    std::vector<ExtRun> runs;
  };
  const std::vector<Case> cases = {
      {"leaf of two runs",
       [](Synth&) { Bytes n = node(2, 4, 0); leaf(n, 0, 0, 2, 20); leaf(n, 1, 4, 2, 40); return n; }, true,
       {{0, 20, 2, false}, {4, 40, 2, false}}},
      {"raw length 32769 is one unwritten block",
       [](Synth&) { Bytes n = node(1, 4, 0); leaf(n, 0, 0, 32769, 30); return n; }, true, {{0, 30, 1, true}}},
      {"empty root", [](Synth&) { return node(0, 4, 0); }, true, {}},
      {"physical 0", [](Synth&) { Bytes n = node(1, 4, 0); leaf(n, 0, 0, 1, 0); return n; }, false, {}},
      {"past the volume", [](Synth&) { Bytes n = node(1, 4, 0); leaf(n, 0, 0, 10, 250); return n; }, false, {}},
      {"more entries than max", [](Synth&) { return node(3, 2, 0); }, false, {}},
      {"entries beyond the node", [](Synth&) { return node(5, 5, 0); }, false, {}},
      {"depth above the allowance", [](Synth&) { return node(1, 4, 6); }, false, {}},
      {"index to a child with no entries",
       [](Synth& s) {
         const Bytes child = node(0, 84, 0, kToolkitBs);
         std::copy(child.begin(), child.end(), s.img.begin() + s.block_at(50));
         Bytes n = node(1, 4, 1);
         index_entry(n, 0, 0, 50);
         return n;
       },
       false, {}},
      {"index to a block with a wrong magic",
       [](Synth&) { Bytes n = node(1, 4, 1); index_entry(n, 0, 0, 50); return n; }, false, {}},
      {"index node pointing at itself",
       [](Synth& s) {
         Bytes self = node(1, 84, 1, kToolkitBs);
         index_entry(self, 0, 0, 50);
         std::copy(self.begin(), self.end(), s.img.begin() + s.block_at(50));
         Bytes n = node(1, 4, 2);
         index_entry(n, 0, 0, 50);
         return n;
       },
       false, {}},
      {"two index entries naming one child",
       [](Synth& s) {
         Bytes child = node(1, 84, 0, kToolkitBs);
         leaf(child, 0, 0, 1, 60);
         std::copy(child.begin(), child.end(), s.img.begin() + s.block_at(50));
         Bytes n = node(2, 4, 1);
         index_entry(n, 0, 0, 50);
         index_entry(n, 1, 1, 50);
         return n;
       },
       false, {}},
      {"index to a good leaf",
       [](Synth& s) {
         Bytes child = node(1, 84, 0, kToolkitBs);
         leaf(child, 0, 7, 3, 60);
         std::copy(child.begin(), child.end(), s.img.begin() + s.block_at(50));
         Bytes n = node(1, 4, 1);
         index_entry(n, 0, 0, 50);
         return n;
       },
       true, {{7, 60, 3, false}}},
  };
  for (const Case& c : cases) {
    Synth s;
    const Bytes root = c.root(s);
    std::vector<ExtRun> runs;
    EXPECT_EQ(ext_extent_tree(s.volume(), root, 5, runs, false), c.ok) << c.what;
    if (c.ok) EXPECT_EQ(runs, c.runs) << c.what;
  }
  Synth s;
  std::vector<ExtRun> runs;
  EXPECT_FALSE(ext_extent_tree(s.volume(), node(0, 4, 0), 5, runs, true)) << "an empty child";
}

ExtInode extent_inode(const Bytes& root, uint64_t size) {
  ExtInode in;
  in.mode = 0x81A4;
  in.flags = kExtFlagExtents;
  in.size = size;
  std::copy(root.begin(), root.begin() + 60, in.block.begin());
  return in;
}

// Blocks 0-1 and 4-5 mapped, size six blocks: run, a gap of two blocks, run;
// an unwritten run is sparse but keeps its offset; a bad tree gives nothing.
TEST(ExtExtents, InodeRuns) {
  Synth s;
  const ExtVolume v = s.volume();
  Bytes n = node(2, 4, 0);
  leaf(n, 0, 0, 2, 20);
  leaf(n, 1, 4, 2, 40);
  EXPECT_EQ(ext_inode_runs(v, extent_inode(n, 6 * kToolkitBs), 6 * kToolkitBs),
            (std::vector<Extent>{{20 * kToolkitBs, 2 * kToolkitBs, false}, {0, 2 * kToolkitBs, true}, {40 * kToolkitBs, 2 * kToolkitBs, false}}));
  // Nothing after block 5 even when the size says more; the size cuts the
  // last run short.
  EXPECT_EQ(ext_inode_runs(v, extent_inode(n, 9 * kToolkitBs), 9 * kToolkitBs).size(), 3u);
  EXPECT_EQ(ext_inode_runs(v, extent_inode(n, 5 * kToolkitBs - 10), 5 * kToolkitBs - 10).back(),
            (Extent{40 * kToolkitBs, kToolkitBs - 10, false}));
  Bytes u = node(1, 4, 0);
  leaf(u, 0, 0, 32769, 30);
  EXPECT_EQ(ext_inode_runs(v, extent_inode(u, kToolkitBs), kToolkitBs), (std::vector<Extent>{{30 * kToolkitBs, kToolkitBs, true}}));
  Bytes bad = node(1, 4, 1);
  index_entry(bad, 0, 0, 50);
  EXPECT_TRUE(ext_inode_runs(v, extent_inode(bad, kToolkitBs), kToolkitBs).empty());
}

ExtInode map_inode(std::vector<uint32_t> ptrs, uint64_t size) {
  ExtInode in;
  in.mode = 0x81A4;
  in.size = size;
  ptrs.resize(15, 0);
  for (size_t i = 0; i < 15; ++i)
    for (size_t b = 0; b < 4; ++b) in.block[i * 4 + b] = static_cast<uint8_t>(ptrs[i] >> (8 * b));
  return in;
}

TEST(ExtBlockMap, DirectAndIndirect) {
  Synth s;
  // Single indirect block 100 maps logical 12.. to 120, 121, (hole), 123.
  toolkit_put32(s.img, s.block_at(100) + 0, 120);
  toolkit_put32(s.img, s.block_at(100) + 4, 121);
  toolkit_put32(s.img, s.block_at(100) + 12, 123);
  const ExtVolume v = s.volume();
  std::vector<uint32_t> ptrs = {10, 11, 12, 0, 999, 15, 0, 0, 0, 0, 0, 0, 100};
  const auto runs = ext_block_map(v, map_inode(ptrs, 16 * kToolkitBs).block, 16);
  EXPECT_EQ(runs, (std::vector<ExtRun>{{0, 10, 3, false}, {5, 15, 1, false}, {12, 120, 2, false}, {15, 123, 1, false}}));
}

// A sparse file whose double-indirect pointer is 0 but whose triple-indirect
// block is there: the triple region keeps its true logical position.
TEST(ExtBlockMap, TripleRegionBehindAnEmptyDouble) {
  Synth s;
  s.img.resize(256 * kToolkitBs);
  toolkit_put32(s.img, s.block_at(100), 101);  // triple → double 101
  toolkit_put32(s.img, s.block_at(101), 102);  // double → single 102
  toolkit_put32(s.img, s.block_at(102), 200);  // single → data 200, 201
  toolkit_put32(s.img, s.block_at(102) + 4, 201);
  // A volume of many blocks (the image itself holds only the first 256): the
  // triple region starts at logical 12 + 256 + 65536.
  toolkit_put32(s.img, s.sb(4), 1u << 20);
  toolkit_put32(s.img, s.sb(32), 1u << 20);
  const ExtVolume v = s.volume();
  const uint64_t triple = 12 + 256 + 65536;
  std::vector<uint32_t> ptrs = {50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100};
  const auto runs = ext_block_map(v, map_inode(ptrs, (triple + 2) * kToolkitBs).block, triple + 2);
  EXPECT_EQ(runs, (std::vector<ExtRun>{{0, 50, 1, false}, {triple, 200, 2, false}}));
  const auto ex = ext_inode_runs(v, map_inode(ptrs, (triple + 2) * kToolkitBs), (triple + 2) * kToolkitBs);
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[1], (Extent{0, (triple - 1) * kToolkitBs, true}));
  EXPECT_EQ(ex[2], (Extent{200 * kToolkitBs, 2 * kToolkitBs, false}));
}

// A damaged size asks for a terabyte: the map still costs only what its
// pointers hold (here every indirect pointer names the same block of
// pointers to itself, which a list of one entry per logical block would turn
// into billions of entries).
TEST(ExtBlockMap, HugeSizeStaysCheap) {
  Synth s;
  for (uint64_t i = 0; i < kToolkitBs / 4; ++i) toolkit_put32(s.img, s.block_at(100) + i * 4, 100);
  const ExtVolume v = s.volume();
  std::vector<uint32_t> ptrs(15, 100);
  const auto ex = ext_inode_runs(v, map_inode(ptrs, 1ull << 40), 1ull << 40);
  uint64_t stored = 0;
  for (const Extent& e : ex) stored += e.sparse ? 0 : e.len;
  EXPECT_LE(stored, 256 * kToolkitBs);
}

TEST(ExtDirEntries, Records) {
  const auto record = [](Bytes& b, size_t at, uint32_t inode, uint16_t rec_len, const std::string& name) {
    toolkit_put32(b, at, inode);
    toolkit_put16(b, at + 4, rec_len);
    b.at(at + 6) = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), b.begin() + static_cast<ptrdiff_t>(at + 8));
  };
  struct Case {
    const char* what;
    std::function<Bytes()> block;
    std::vector<ExtDirEntry> entries;
  };
  const std::vector<Case> cases = {
      {"first record length 6",
       [&] { Bytes b(1024, 0); record(b, 0, 12, 6, "a"); return b; }, {}},
      {"a live entry with an old one in its slack",
       [&] { Bytes b(1024, 0); record(b, 0, 12, 1024, "a.txt"); record(b, 16, 14, 16, "old123"); return b; },
       {{"a.txt", 12, true}, {"old123", 14, false}}},
      {"an old name holding a slash",
       [&] { Bytes b(1024, 0); record(b, 0, 12, 1024, "a.txt"); record(b, 16, 14, 16, "ol/123"); return b; },
       {{"a.txt", 12, true}}},
      {"inode 0 at the start is skipped whole",
       [&] { Bytes b(1024, 0); record(b, 0, 0, 1024, "a.txt"); record(b, 16, 14, 16, "old123"); return b; }, {}},
      {"an entry above the highest inode",
       [&] { Bytes b(1024, 0); record(b, 0, 12, 24, "a"); record(b, 24, 5000, 1000, "b"); return b; },
       {{"a", 12, true}}},
      {"a record running past the block",
       [&] { Bytes b(1024, 0); record(b, 0, 12, 24, "a"); record(b, 24, 13, 1004, "b"); return b; },
       {{"a", 12, true}}},
      {"a short block", [] { return Bytes(7, 0); }, {}},
      {"bytes that are not UTF-8",
       [&] { Bytes b(1024, 0); record(b, 0, 12, 1024, std::string("f\xff", 2)); return b; },
       {{"f\xEF\xBF\xBD", 12, true}}},
  };
  for (const Case& c : cases) {
    std::vector<ExtDirEntry> out;
    ext_dir_entries(c.block(), 100, out);
    EXPECT_EQ(out, c.entries) << c.what;
  }
}

// A 256-byte inline-data inode record: 32 bytes of extra fields, then the
// attribute area (magic, entries from 164, their values at the area's end).
struct InlineRecord {
  Bytes r = Bytes(256, 0);
  InlineRecord(uint64_t size, uint8_t fill) {
    toolkit_put16(r, 0, 0x81A4);
    toolkit_put32(r, 4, size);
    toolkit_put32(r, 32, 0x10000000);
    for (size_t i = 0; i < 60; ++i) r[40 + i] = static_cast<uint8_t>(fill + i);
    toolkit_put16(r, 128, 32);
    toolkit_put32(r, 160, 0xEA020000);
  }
  // An entry at `at` (absolute) whose value of `len` bytes lies at `value_at`
  // (absolute; stored relative to the first entry, 164).
  void entry(size_t at, uint8_t index, const std::string& name, size_t value_at, size_t len, uint8_t fill) {
    r.at(at) = static_cast<uint8_t>(name.size());
    r.at(at + 1) = index;
    toolkit_put16(r, at + 2, value_at - 164);
    toolkit_put32(r, at + 8, len);
    std::copy(name.begin(), name.end(), r.begin() + static_cast<ptrdiff_t>(at + 16));
    for (size_t i = 0; i < len && value_at + i < r.size(); ++i) r[value_at + i] = static_cast<uint8_t>(fill + i);
  }
  ExtInode inode() const { return *ext_decode_inode(r); }
};

Bytes inline_expected(size_t size, uint8_t head_fill, uint8_t tail_fill) {
  Bytes b;
  for (size_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(i < 60 ? head_fill + i : tail_fill + (i - 60)));
  return b;
}

// What an inline inode's record gives: the block area, then the
// "system.data" value, exactly the size; nothing when the record cannot hold
// the size or its attribute area is damaged.
TEST(ExtInlineData, Records) {
  struct Case {
    const char* what;
    uint64_t size;
    std::function<void(InlineRecord&)> build;
    std::optional<Bytes> bytes;
  };
  const auto data = [](InlineRecord& x) { x.entry(164, 7, "data", 216, 40, 0x80); };
  const std::vector<Case> cases = {
      {"5 bytes from the block area", 5, data, inline_expected(5, 1, 0)},
      {"60 bytes, no attribute needed", 60, [](InlineRecord& x) { toolkit_put32(x.r, 160, 0); }, inline_expected(60, 1, 0)},
      {"100 bytes over both", 100, data, inline_expected(100, 1, 0x80)},
      {"a value shorter than the size", 101, data, std::nullopt},
      {"system.data behind another attribute",
       100,
       [](InlineRecord& x) {
         x.entry(164, 1, "x", 200, 8, 0x40);
         x.entry(184, 7, "data", 216, 40, 0x80);
       },
       inline_expected(100, 1, 0x80)},
      {"user.data is another name", 100, [](InlineRecord& x) { x.entry(164, 1, "data", 216, 40, 0x80); }, std::nullopt},
      {"a wrong area magic", 100, [&](InlineRecord& x) { data(x); toolkit_put32(x.r, 160, 0xEA020001); }, std::nullopt},
      {"a value past the record", 100, [](InlineRecord& x) { x.entry(164, 7, "data", 240, 40, 0x80); }, std::nullopt},
      {"a value in another inode", 100, [&](InlineRecord& x) { data(x); toolkit_put32(x.r, 168, 99); }, std::nullopt},
      {"a name running past the record", 100,
       [](InlineRecord& x) {
         x.entry(164, 1, "x", 200, 8, 0x40);
         x.r[164] = 200;
       },
       std::nullopt},
      {"extra fields past the record", 100, [&](InlineRecord& x) { data(x); toolkit_put16(x.r, 128, 0xFFFC); }, std::nullopt},
      {"extra fields not a multiple of 4", 100, [&](InlineRecord& x) { data(x); toolkit_put16(x.r, 128, 30); }, std::nullopt},
      {"a claimed size above 2^40", 100, [&](InlineRecord& x) { data(x); toolkit_put32(x.r, 108, 0x100); }, std::nullopt},
  };
  for (const Case& c : cases) {
    InlineRecord x(c.size, 1);
    c.build(x);
    EXPECT_EQ(ext_inline_data(x.r, x.inode()), c.bytes) << c.what;
  }
  // A 128-byte record has no attribute area: only what the block area holds.
  InlineRecord small(60, 1);
  small.r.resize(128);
  EXPECT_EQ(ext_inline_data(small.r, small.inode()), inline_expected(60, 1, 0));
  InlineRecord longer(61, 1);
  longer.r.resize(128);
  EXPECT_EQ(ext_inline_data(longer.r, longer.inode()), std::nullopt);
}

// An inline folder: its parent's number, then entries in the rest of the
// block area and in the "system.data" value, a deleted one in slack too.
TEST(ExtInlineData, FolderEntries) {
  InlineRecord x(100, 0);
  toolkit_put16(x.r, 0, 0x41ED);
  std::fill(x.r.begin() + 40, x.r.begin() + 100, 0);
  x.entry(164, 7, "data", 216, 40, 0);
  std::fill(x.r.begin() + 216, x.r.end(), 0);
  const auto record = [&](size_t at, uint32_t inode, uint16_t rec_len, const std::string& name) {
    toolkit_put32(x.r, at, inode);
    toolkit_put16(x.r, at + 4, rec_len);
    x.r.at(at + 6) = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), x.r.begin() + static_cast<ptrdiff_t>(at + 8));
  };
  toolkit_put32(x.r, 40, 2);          // the parent
  record(44, 12, 56, "a.txt");        // the rest of the block area
  record(44 + 16, 13, 16, "gone.1");  // in a.txt's slack
  record(216, 14, 40, "b");           // the attribute value
  std::vector<ExtDirEntry> out;
  ext_inline_dir_entries(x.r, x.inode(), 100, out);
  EXPECT_EQ(out, (std::vector<ExtDirEntry>{{"a.txt", 12, true}, {"gone.1", 13, false}, {"b", 14, true}}));
}

// A journal of 50 blocks at blocks 150 to 199 (8-byte tags, first log block
// 1). The inode table (blocks 5 to 8) holds inodes 1-8, 9-16, 17-24, 25-32.
constexpr uint64_t kJournal = 150;
constexpr uint64_t kJournalLen = 50;
constexpr uint32_t kJMagic = 0xC03B3998;
struct Journal {
  Synth s;
  Journal() {
    const size_t at = s.block_at(kJournal);
    put_be32(s.img, at, kJMagic);
    put_be32(s.img, at + 4, 4);  // superblock v2
    put_be32(s.img, at + 12, kToolkitBs);
    put_be32(s.img, at + 16, kJournalLen);
    put_be32(s.img, at + 20, 1);
  }
  struct Tag {
    uint32_t home;
    uint32_t flags;
  };
  // A descriptor at journal index `index`; every tag but the first has the
  // same-UUID flag added, the first is followed by a 16-byte UUID.
  void descriptor(uint64_t index, uint32_t sequence, const std::vector<Tag>& tags) {
    const size_t at = s.block_at(kJournal + index);
    put_be32(s.img, at, kJMagic);
    put_be32(s.img, at + 4, 1);
    put_be32(s.img, at + 8, sequence);
    size_t off = 12;
    for (size_t i = 0; i < tags.size(); ++i) {
      const uint32_t flags = tags[i].flags | (i == 0 ? 0 : 0x2);
      put_be32(s.img, at + off, tags[i].home);
      put_be32(s.img, at + off + 4, flags);
      off += 8 + ((flags & 0x2) ? 0 : 16);
    }
  }
  // Journal block `index` as a copy of inode-table block `home`, holding
  // one record for inode `n` whose first bytes are `mark`.
  void inode_copy(uint64_t index, uint64_t n, uint8_t mark) {
    const size_t at = s.block_at(kJournal + index) + ((n - 1) % 8) * 128;
    std::fill_n(s.img.begin() + static_cast<ptrdiff_t>(at), 128, mark);
  }
  JournalCopies scan() const {
    std::vector<uint64_t> blocks;
    for (uint64_t i = 0; i < kJournalLen; ++i) blocks.push_back(kJournal + i);
    return ext_journal_scan(s.volume(), blocks, {});
  }
};

TEST(ExtJournal, CopiesFromDescriptors) {
  struct Case {
    const char* what;
    std::function<void(Journal&)> build;
    std::map<uint64_t, std::vector<uint8_t>> marks;  // inode → first byte of each copy, oldest first
  };
  const std::vector<Case> cases = {
      {"a bitmap copy is passed over, the inode-table copy after it is read",
       [](Journal& j) {
         j.descriptor(1, 5, {{3, 0}, {6, 0x8}});
         j.inode_copy(2, 12, 0x11);  // the bitmap's copy: not an inode block
         j.inode_copy(3, 12, 0x22);
       },
       {{12, {0x22}}}},
      {"sequence 7 found before 5: the copy of 5 comes first",
       [](Journal& j) {
         j.descriptor(1, 7, {{6, 0x8}});
         j.inode_copy(2, 12, 0xB7);
         j.descriptor(3, 5, {{6, 0x8}});
         j.inode_copy(4, 12, 0xA5);
       },
       {{12, {0xA5, 0xB7}}}},
      {"a descriptor in the last block wraps to the first log block",
       [](Journal& j) {
         j.descriptor(kJournalLen - 1, 9, {{7, 0x8}});
         j.inode_copy(1, 20, 0x33);
       },
       {{20, {0x33}}}},
      {"a deleted tag is skipped but still takes its block",
       [](Journal& j) {
         j.descriptor(1, 5, {{6, 0x4}, {7, 0x8}});
         j.inode_copy(2, 12, 0x44);
         j.inode_copy(3, 20, 0x55);
       },
       {{20, {0x55}}}},
      {"the last-tag flag ends the descriptor",
       [](Journal& j) {
         j.descriptor(1, 5, {{6, 0x8}, {7, 0}});
         j.inode_copy(2, 12, 0x66);
         j.inode_copy(3, 20, 0x77);
       },
       {{12, {0x66}}}},
      {"a journal block size other than the volume's",
       [](Journal& j) {
         put_be32(j.s.img, j.s.block_at(kJournal) + 12, 4096);
         j.descriptor(1, 5, {{6, 0x8}});
         j.inode_copy(2, 12, 0x66);
       },
       {}},
      {"a garbage journal superblock",
       [](Journal& j) {
         const Bytes junk = test::random_bytes(kToolkitBs, 9);
         std::copy(junk.begin(), junk.end(), j.s.img.begin() + static_cast<ptrdiff_t>(j.s.block_at(kJournal)));
         j.descriptor(1, 5, {{6, 0x8}});
         j.inode_copy(2, 12, 0x66);
       },
       {}},
  };
  for (const Case& c : cases) {
    Journal j;
    c.build(j);
    std::map<uint64_t, std::vector<uint8_t>> got;
    for (const auto& [n, copies] : j.scan()) {
      for (const Bytes& rec : copies) {
        EXPECT_EQ(rec.size(), 128u) << c.what;
        got[n].push_back(rec.at(0));
      }
    }
    EXPECT_EQ(got, c.marks) << c.what;
  }
}

// An escaped block gets the magic back before its inodes are cut out; a
// record that is all zero in its first 128 bytes is not collected.
TEST(ExtJournal, EscapedBlockAndEmptyRecords) {
  Journal j;
  j.descriptor(1, 5, {{6, 0x1 | 0x8}});
  j.inode_copy(2, 9, 0x10);
  std::fill_n(j.s.img.begin() + static_cast<ptrdiff_t>(j.s.block_at(kJournal + 2)), 4, 0);
  const JournalCopies copies = j.scan();
  ASSERT_EQ(copies.size(), 1u);
  const Bytes& rec = copies.at(9).at(0);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 5), (Bytes{0xC0, 0x3B, 0x39, 0x98, 0x10}));
}

TEST(ExtJournal, NoJournalInode) {
  Synth s;
  EXPECT_TRUE(ext_journal_inodes(s.volume(), {}).empty());
}

}  // namespace
}  // namespace zelto
