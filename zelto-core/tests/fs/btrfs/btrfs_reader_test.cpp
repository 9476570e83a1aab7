// The Btrfs building blocks and reader on volumes built byte by byte: one
// field changed at a time for the superblock, chunk map, tree walk, item
// merges, data locations and folders, and damaged or failing volumes.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fs/btrfs/crc32c.hpp"
#include "fs/btrfs/reader.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"
#include "support/btrfs_builder.hpp"
#include "support/faulty_source.hpp"
#include "support/lzo_builder.hpp"
#include "support/packers.hpp"
#include "support/tools.hpp"
#include "support/found_bytes.hpp"

namespace zelto {
namespace {

using test::BtrfsImage;
using test::BtrfsTestItem;
using test::BtrfsTestPtr;

constexpr uint32_t kFile = 0100644;
constexpr uint32_t kDir = 040755;

struct BtrfsReaderScan {
  std::vector<Found> found;
  FsReport report;
  SourcePtr source;
};

BtrfsReaderScan scan(Bytes img, std::function<bool()> stop = {}) {
  BtrfsReaderScan s;
  s.source = std::make_shared<MemorySource>(std::move(img));
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{s.source, ids, std::move(stop), {}, [&s](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_btrfs(ctx, 0);
  return s;
}

BtrfsReaderScan scan_source(SourcePtr src) {
  BtrfsReaderScan s;
  s.source = std::move(src);
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{s.source, ids, {}, {}, [&s](Found f) { s.found.push_back(std::move(f)); }};
  s.report = scan_btrfs(ctx, 0);
  return s;
}

Bytes btrfs_reader_bytes_of(const ByteSource& src, const Found& f) { return test::found_bytes(src, f); }

// The live tree of the standard test volume: the root folder, folder a
// (257) holding folder b (258), and a live file 300 in b.
std::vector<BtrfsTestItem> live_items() {
  return {{256, 1, 0, test::btrfs_inode(5, 0, kDir)},
          {257, 1, 0, test::btrfs_inode(5, 0, kDir)},
          {257, 12, 256, test::btrfs_inode_ref("a")},
          {258, 1, 0, test::btrfs_inode(5, 0, kDir)},
          {258, 12, 257, test::btrfs_inode_ref("b")},
          {300, 1, 0, test::btrfs_inode(5, 100, kFile)},
          {300, 12, 258, test::btrfs_inode_ref("vivo.txt")},
          {300, 108, 0, test::btrfs_inline(5, 0, 100, Bytes(100, 'v'))}};
}

// A deleted file 400 named `name` in folder `parent`, with the given extents.
std::vector<BtrfsTestItem> gone_file(uint64_t ino, uint64_t parent, const std::string& name, uint64_t size,
                                     std::vector<std::pair<uint64_t, Bytes>> extents) {
  std::vector<BtrfsTestItem> items = {{ino, 1, 0, test::btrfs_inode(7, size, kFile)},
                                      {ino, 12, parent, test::btrfs_inode_ref(name)}};
  for (auto& [off, e] : extents) items.push_back({ino, 108, off, std::move(e)});
  return items;
}

const Found* by_name(const BtrfsReaderScan& s, const std::string& name) {
  for (const Found& f : s.found)
    if (f.name == name) return &f;
  return nullptr;
}

// The standard volume with one stale leaf in block 4 holding a deleted file
// whose 8 KiB of data lie at the data chunk's start.
BtrfsImage basic_volume(const std::vector<BtrfsTestItem>& extent_items = {}) {
  BtrfsImage img;
  img.standard(extent_items, live_items());
  const Bytes data = test::random_bytes(8192, 1);
  std::copy(data.begin(), data.end(), img.bytes.begin() + BtrfsImage::kDataPhys);
  img.leaf(BtrfsImage::meta(4), 5, 9,
           gone_file(400, 258, "apagado.bin", 8192,
                     {{0, test::btrfs_regular(9, 1, 0, BtrfsImage::kDataLogical, 8192, 0, 8192, 8192)}}));
  return img;
}

TEST(BtrfsReader, ADeletedFileFromAStaleLeafComesBackWhole) {
  const BtrfsReaderScan s = scan(basic_volume().bytes);
  ASSERT_EQ(s.found.size(), 1u);
  const Found& f = s.found[0];
  EXPECT_EQ(f.name, "apagado.bin");
  EXPECT_EQ(f.dir, "/a/b");
  EXPECT_EQ(f.origin, Origin::Btrfs);
  EXPECT_EQ(f.note, kBtrfsFreeNote);
  EXPECT_EQ(f.modified, 3000);
  EXPECT_EQ(f.created, 4000);  // the creation time, not the change time (2000)
  EXPECT_EQ(f.accessed, 1000);
  EXPECT_EQ(f.data, (DataLoc{DataLoc::Extents{{{BtrfsImage::kDataPhys, 8192, false}}}}));
  EXPECT_EQ(btrfs_reader_bytes_of(*s.source, f), test::random_bytes(8192, 1));
  // The data chunk is free but for nothing: no extent items.
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, (std::vector<Extent>{{BtrfsImage::kDataPhys, BtrfsImage::kDataLen, false}}));
  EXPECT_TRUE(s.report.warnings.empty());
}

TEST(BtrfsReader, AllocatedBlocksLowerTheConfidenceAndShrinkTheFreeAreas) {
  const BtrfsReaderScan s = scan(basic_volume({{BtrfsImage::kDataLogical + 4096, 168, 4096, Bytes(24, 0)},
                                    {BtrfsImage::meta(0), 169, 0, Bytes(24, 0)}})
                          .bytes);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].note, kBtrfsAllocatedNote);
  EXPECT_EQ(s.found[0].confidence, Confidence::Medium);
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, (std::vector<Extent>{{BtrfsImage::kDataPhys, 4096, false},
                                                 {BtrfsImage::kDataPhys + 8192, BtrfsImage::kDataLen - 8192, false}}));
}

TEST(BtrfsReader, LiveFilesAndStaleCopiesOfCurrentBlocksAreNotListed) {
  BtrfsImage img = basic_volume();
  // An older copy of the live file's leaf, and a stale-looking leaf at the
  // address of a current block (the file tree's own block 3 is current).
  auto live = live_items();
  img.leaf(BtrfsImage::meta(5), 5, 4, {live.begin() + 5, live.end()});
  const BtrfsReaderScan s = scan(img.bytes);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, "apagado.bin");

  BtrfsImage same;
  same.standard({}, gone_file(400, 256, "x.bin", 10, {{0, test::btrfs_inline(9, 0, 10, Bytes(10, 'x'))}}));
  EXPECT_TRUE(scan(same.bytes).found.empty());  // its only leaf is current
}

// Folder paths: the root gives the empty folder, a folder the trees do not
// know gives the lost-folder marker above what was resolved.
TEST(BtrfsReader, FoldersComeFromReferencesOfOlderAndCurrentTrees) {
  BtrfsImage img = basic_volume();
  const Bytes ten(10, 'z');
  std::vector<BtrfsTestItem> items = gone_file(401, 256, "raiz.txt", 10, {{0, test::btrfs_inline(9, 0, 10, ten)}});
  for (auto& i : gone_file(402, 500, "orfao.txt", 10, {{0, test::btrfs_inline(9, 0, 10, ten)}})) items.push_back(i);
  // Folder 500 is known only from this older leaf, below folder 600 that no
  // tree knows.
  items.push_back({500, 1, 0, test::btrfs_inode(3, 0, kDir)});
  items.push_back({500, 12, 600, test::btrfs_inode_ref("sub")});
  img.leaf(BtrfsImage::meta(6), 5, 9, items);
  const BtrfsReaderScan s = scan(img.bytes);
  ASSERT_NE(by_name(s, "raiz.txt"), nullptr);
  EXPECT_EQ(by_name(s, "raiz.txt")->dir, "");
  ASSERT_NE(by_name(s, "orfao.txt"), nullptr);
  EXPECT_EQ(by_name(s, "orfao.txt")->dir, "/(pasta perdida)/sub");
  EXPECT_EQ(by_name(s, "apagado.bin")->dir, "/a/b");
}

// A chain of folders deeper than the names followed is cut at the top,
// without a marker; a folder record without a reference is lost.
TEST(BtrfsItems, PathsAreBoundedAndLostFoldersMarked) {
  BtrfsInodeMap older;
  BtrfsLiveInodes live;
  // Folder 1000 + i is named d<i> inside 1000 + i + 1; 1000 + 99 sits in the root.
  for (uint64_t i = 0; i < 100; ++i)
    btrfs_leaf_items(older, 5, 1, {1000 + i, 12, i == 99 ? 256 : 1000 + i + 1},
                     test::btrfs_inode_ref("d" + std::to_string(i)));
  std::string want;
  for (int i = limits::kMaxBtrfsPathNames - 1; i >= 0; --i) want += (want.empty() ? "" : "/") + ("d" + std::to_string(i));
  EXPECT_EQ(btrfs_path_of(older, live, 5, 1000), want);
  EXPECT_EQ(btrfs_path_of(older, live, 5, 1000 + 98), "d99/d98");
  EXPECT_EQ(btrfs_path_of(older, live, 5, 256), "");
  // A record with only an inode item: lost, even when the live trees know it.
  btrfs_leaf_items(older, 5, 1, {2000, 1, 0}, test::btrfs_inode(1, 0, kDir));
  live.add(5, {2000, 12, 256}, test::btrfs_inode_ref("viva"));
  EXPECT_EQ(btrfs_path_of(older, live, 5, 2000), "(pasta perdida)");
  // Known only to the live trees: their reference names it.
  live.add(5, {2001, 1, 0}, test::btrfs_inode(1, 0, kDir));
  live.add(5, {2001, 12, 256}, test::btrfs_inode_ref("atual"));
  EXPECT_EQ(btrfs_path_of(older, live, 5, 2001), "atual");
  // The other tree's folders are not this tree's.
  EXPECT_EQ(btrfs_path_of(older, live, 257, 2001), "(pasta perdida)");
}

// Either item of the root tree places a subvolume; one that names the top
// subvolume as the child, a tree that holds no files, itself as its parent,
// or a name it does not hold places nothing.
TEST(BtrfsTree, RootRefsSayWhereSubvolumesHang) {
  using Place = std::optional<std::pair<uint64_t, BtrfsSubvolumePlace>>;
  Bytes cut = test::btrfs_root_ref(256, "sub");
  cut.pop_back();
  Bytes empty = test::btrfs_root_ref(256, "");
  const std::vector<std::tuple<BtrfsKey, Bytes, Place>> cases = {
      {{5, 156, 257}, test::btrfs_root_ref(256, "sub"), Place{{257, {5, 256, "sub"}}}},
      {{258, 144, 257}, test::btrfs_root_ref(300, "aninhado"), Place{{258, {257, 300, "aninhado"}}}},
      {{257, 156, 5}, test::btrfs_root_ref(256, "topo"), std::nullopt},
      {{2, 156, 257}, test::btrfs_root_ref(256, "sub"), std::nullopt},
      {{257, 144, 257}, test::btrfs_root_ref(256, "sub"), std::nullopt},
      {{5, 156, 257}, cut, std::nullopt},
      {{5, 156, 257}, empty, std::nullopt},
      {{5, 156, 257}, Bytes(17, 0), std::nullopt},
      {{5, 132, 257}, test::btrfs_root_ref(256, "sub"), std::nullopt},
  };
  for (const auto& [key, data, want] : cases) {
    EXPECT_EQ(btrfs_root_ref({key, data}), want) << key.objectid << "/" << int(key.type) << "/" << key.offset;
    BtrfsRoots roots;
    roots.take({key, data});
    EXPECT_EQ(roots.places.size(), want ? 1u : 0u);
  }
}

// A subvolume's folder runs from the top subvolume through every subvolume
// and folder above it; the current root tree's word beats an older leaf's,
// and among older leaves the newest wins. An unknown place, a loop and a
// folder lost in the parent are marked, never left out.
TEST(BtrfsItems, SubvolumePathsStartAtTheTop) {
  BtrfsInodeMap older;
  BtrfsLiveInodes live;
  live.add(257, {300, 1, 0}, test::btrfs_inode(1, 0, kDir));
  live.add(257, {300, 12, 256}, test::btrfs_inode_ref("dir1"));
  BtrfsSubvolumes sv;
  sv.add_current(257, {5, 256, "sub"});
  sv.add_older(9, 257, {5, 256, "errado"});
  sv.add_current(258, {257, 300, "aninhado"});
  sv.add_older(5, 259, {5, 256, "velho"});
  sv.add_older(7, 259, {5, 256, "novo"});
  sv.add_older(3, 259, {5, 256, "antigo"});
  sv.add_current(261, {262, 256, "a"});
  sv.add_current(262, {261, 256, "b"});
  sv.add_current(263, {257, 999, "solto"});
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 5), "");
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 257), "sub");
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 258), "sub/dir1/aninhado");
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 259), "novo");
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 260), "(pasta perdida)");
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 261), "(pasta perdida)/b/a");
  EXPECT_EQ(btrfs_subvolume_path(sv, older, live, 263), "sub/(pasta perdida)/solto");
  // Nesting deeper than the bound is cut at the top with the marker.
  BtrfsSubvolumes deep;
  for (uint64_t t = 300; t < 300 + limits::kMaxBtrfsSubvolumeDepth + 5; ++t) deep.add_current(t, {t == 300 ? 5 : t - 1, 256, "n"});
  const std::string p = btrfs_subvolume_path(deep, older, live, 300 + limits::kMaxBtrfsSubvolumeDepth + 4);
  EXPECT_EQ(p.rfind("(pasta perdida)/n/", 0), 0u) << p;
  EXPECT_EQ(std::count(p.begin(), p.end(), '/'), static_cast<long>(limits::kMaxBtrfsSubvolumeDepth));
}

// Files of the same name in the top subvolume, in a live subvolume hanging
// in folder a, and in a subvolume deleted since (placed by an older
// root-tree leaf) each get their own folder.
TEST(BtrfsReader, FilesInSubvolumesAreListedBelowTheirPlace) {
  BtrfsImage img = basic_volume();
  const Bytes ten(10, 'z');
  img.leaf(BtrfsImage::meta(1), 1, 10,
           {{2, 132, 0, test::btrfs_root_item(BtrfsImage::meta(2))},
            {5, 132, 0, test::btrfs_root_item(BtrfsImage::meta(3))},
            {5, 156, 257, test::btrfs_root_ref(257, "sub")},
            {257, 132, 0, test::btrfs_root_item(BtrfsImage::meta(7))},
            {257, 144, 5, test::btrfs_root_ref(257, "sub")}});  // in folder a (257 of tree 5)
  img.leaf(BtrfsImage::meta(7), 257, 10, {{256, 1, 0, test::btrfs_inode(5, 0, kDir)}});
  img.leaf(BtrfsImage::meta(8), 257, 9, gone_file(257, 256, "x.bin", 10, {{0, test::btrfs_inline(9, 0, 10, ten)}}));
  img.leaf(BtrfsImage::meta(9), 5, 9, gone_file(501, 257, "x.bin", 10, {{0, test::btrfs_inline(9, 0, 10, ten)}}));
  // Subvolume 258, deleted: only an older root-tree leaf and its own leaf
  // remain.
  img.leaf(BtrfsImage::meta(10), 1, 8, {{5, 156, 258, test::btrfs_root_ref(256, "apagado")}});
  img.leaf(BtrfsImage::meta(11), 258, 8, gone_file(257, 256, "x.bin", 10, {{0, test::btrfs_inline(9, 0, 10, ten)}}));
  const BtrfsReaderScan s = scan(img.bytes);
  std::set<std::string> dirs;
  for (const Found& f : s.found)
    if (f.name == "x.bin") dirs.insert(f.dir.value_or("?"));
  EXPECT_EQ(dirs, (std::set<std::string>{"/a", "/a/sub", "/apagado"}));
}

TEST(BtrfsReader, StripedProfilesGiveOnlyTheWarning) {
  for (uint64_t flag : {0x8ull, 0x40ull, 0x80ull, 0x100ull}) {
    BtrfsImage img = basic_volume();
    img.leaf(BtrfsImage::meta(0), 3, 10,
             {{256, 228, BtrfsImage::kMetaLogical, test::btrfs_chunk(BtrfsImage::kMetaLen, 0x6, {BtrfsImage::kMetaPhys})},
              {256, 228, BtrfsImage::kDataLogical,
               test::btrfs_chunk(BtrfsImage::kDataLen, 0x1 | flag, {BtrfsImage::kDataPhys, 0})}});
    const BtrfsReaderScan s = scan(img.bytes);
    EXPECT_EQ(s.report.warnings, std::vector<std::string>{kBtrfsRaidWarning}) << flag;
    EXPECT_TRUE(s.found.empty());
    EXPECT_FALSE(s.report.free.has_value());
  }
  // RAID1 metadata with single data is read.
  BtrfsImage img = basic_volume();
  img.leaf(BtrfsImage::meta(0), 3, 10,
           {{256, 228, BtrfsImage::kMetaLogical,
             test::btrfs_chunk(BtrfsImage::kMetaLen, 0x6 | 0x10, {BtrfsImage::kMetaPhys, 0})},
            {256, 228, BtrfsImage::kDataLogical, test::btrfs_chunk(BtrfsImage::kDataLen, 0x1, {BtrfsImage::kDataPhys})}});
  EXPECT_EQ(scan(img.bytes).found.size(), 1u);
}

// The superblock and the chunk map, one field at a time.
TEST(BtrfsVolume, SuperblockAndChunkMapCases) {
  struct Case {
    std::string name;
    std::function<void(BtrfsImage&)> change;
    bool readable;      // the superblock passes
    size_t chunks;      // chunks in the map when it builds
    bool map_builds;
  };
  const Bytes meta = test::btrfs_meta_entry();
  const std::vector<Case> cases = {
      {"standard", [](BtrfsImage&) {}, true, 2, true},
      {"bad checksum", [](BtrfsImage& i) { i.bytes[65536 + 4000] ^= 1; }, false, 0, false},
      {"checksum type 1 is not checked",
       [&meta](BtrfsImage& i) {
         i.super(BtrfsImage::meta(1), BtrfsImage::meta(0), meta, 1);
         i.bytes[65536 + 4000] ^= 1;
       },
       true, 2, true},
      {"no magic", [](BtrfsImage& i) { i.bytes[65536 + 64] = 'X'; }, false, 0, false},
      {"array size 64 leaves the map empty",
       [&meta](BtrfsImage& i) { i.super(BtrfsImage::meta(1), BtrfsImage::meta(0), meta, 0, 64); }, true, 0, true},
      {"33 stripes in the second array chunk",
       [&meta](BtrfsImage& i) {
         Bytes a = meta;
         const Bytes bad = test::btrfs_array_entry(BtrfsImage::kDataLogical,
                                                   test::btrfs_chunk(4096, 1, std::vector<uint64_t>(33, 0)));
         a.insert(a.end(), bad.begin(), bad.begin() + 17 + 48);
         i.super(BtrfsImage::meta(1), BtrfsImage::meta(0), a);
       },
       true, 0, false},
      {"stripes that do not fit in the array",
       [&meta](BtrfsImage& i) {
         Bytes a = meta;
         const Bytes two = test::btrfs_array_entry(BtrfsImage::kDataLogical, test::btrfs_chunk(4096, 1, {0, 0}));
         a.insert(a.end(), two.begin(), two.end() - 1);
         i.super(BtrfsImage::meta(1), BtrfsImage::meta(0), a);
       },
       true, 0, false},
  };
  for (const Case& c : cases) {
    BtrfsImage img = basic_volume();
    c.change(img);
    auto v = btrfs_check_superblock(std::make_shared<MemorySource>(img.bytes), 0);
    ASSERT_EQ(v.has_value(), c.readable) << c.name;
    if (!v) continue;
    const auto m = btrfs_build_chunk_map(std::move(*v));
    ASSERT_EQ(m.has_value(), c.map_builds) << c.name;
    if (m) EXPECT_EQ(m->chunks.size(), c.chunks) << c.name;
  }
}

TEST(BtrfsVolume, TheArrayEntryWinsAndAddressesMapThroughTheFirstStripe) {
  BtrfsImage img = basic_volume();
  // The chunk tree says the metadata chunk is shorter and elsewhere.
  img.leaf(BtrfsImage::meta(0), 3, 10,
           {{256, 228, BtrfsImage::kMetaLogical, test::btrfs_chunk(4096, 0x6, {0})},
            {256, 228, BtrfsImage::kDataLogical,
             test::btrfs_chunk(BtrfsImage::kDataLen, 0x1 | 0x10, {BtrfsImage::kDataPhys, 3 << 20})}});
  auto v = btrfs_build_chunk_map(*btrfs_check_superblock(std::make_shared<MemorySource>(img.bytes), 4096 * 0));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->chunks.size(), 2u);
  EXPECT_EQ(v->chunks[0].len, BtrfsImage::kMetaLen);
  EXPECT_EQ(v->chunks[0].stripes, std::vector<uint64_t>{BtrfsImage::kMetaPhys});
  EXPECT_EQ(btrfs_map_logical(*v, BtrfsImage::kDataLogical + 5), BtrfsImage::kDataPhys + 5);  // first mirror
  EXPECT_EQ(btrfs_map_logical(*v, BtrfsImage::kMetaLogical - 1), std::nullopt);
  EXPECT_EQ(btrfs_map_logical(*v, BtrfsImage::kDataLogical + BtrfsImage::kDataLen), std::nullopt);
  // Partition start is added.
  Bytes shifted(1 << 20, 0);
  shifted.insert(shifted.end(), img.bytes.begin(), img.bytes.end());
  auto w = btrfs_build_chunk_map(*btrfs_check_superblock(std::make_shared<MemorySource>(shifted), 1 << 20));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(btrfs_map_logical(*w, BtrfsImage::kDataLogical), (1u << 20) + BtrfsImage::kDataPhys);
}

// Items seen by walks of a tree whose shape is set by the test.
std::vector<uint64_t> walked(const BtrfsImage& img, uint64_t root) {
  auto v = btrfs_build_chunk_map(*btrfs_check_superblock(std::make_shared<MemorySource>(img.bytes), 0));
  std::vector<uint64_t> ids;
  std::vector<uint64_t> blocks;
  std::unordered_set<uint64_t> visited;
  btrfs_tree_walk(
      *v, root, [&ids](const BtrfsItem& i) { ids.push_back(i.key.objectid); }, visited,
      [&blocks](const BtrfsNode& n) { blocks.push_back(n.address); }, 0);
  return ids;
}

TEST(BtrfsTree, WalkBoundsDepthLoopsAndForeignBlocks) {
  // A chain of inner nodes from block 10 down to a leaf `depth` levels below.
  const auto chain = [](unsigned depth) {
    BtrfsImage img;
    img.standard({}, {});
    for (unsigned d = 0; d < depth; ++d)
      img.node(BtrfsImage::meta(10 + d), 5, 9, static_cast<uint8_t>(depth - d), {{1, 1, 0, BtrfsImage::meta(11 + d)}});
    img.leaf(BtrfsImage::meta(10 + depth), 5, 9, {{42, 1, 0, Bytes(4, 0)}});
    return img;
  };
  EXPECT_EQ(walked(chain(10), BtrfsImage::meta(10)), std::vector<uint64_t>{42});
  EXPECT_TRUE(walked(chain(11), BtrfsImage::meta(10)).empty());

  BtrfsImage loops;
  loops.standard({}, {});
  loops.leaf(BtrfsImage::meta(20), 5, 9, {{7, 1, 0, Bytes(4, 0)}});
  // Node 21 points to itself and to 22, which points back to 21 and to the leaf.
  loops.node(BtrfsImage::meta(21), 5, 9, 2, {{1, 1, 0, BtrfsImage::meta(21)}, {1, 1, 0, BtrfsImage::meta(22)}});
  loops.node(BtrfsImage::meta(22), 5, 9, 1, {{1, 1, 0, BtrfsImage::meta(21)}, {1, 1, 0, BtrfsImage::meta(20)}});
  EXPECT_EQ(walked(loops, BtrfsImage::meta(21)), std::vector<uint64_t>{7});

  // A block whose own address is another one's is skipped with its subtree.
  BtrfsImage foreign;
  foreign.standard({}, {});
  foreign.leaf(BtrfsImage::meta(30), 5, 9, {{8, 1, 0, Bytes(4, 0)}}, BtrfsImage::meta(31));
  foreign.node(BtrfsImage::meta(32), 5, 9, 1, {{1, 1, 0, BtrfsImage::meta(30)}});
  EXPECT_TRUE(walked(foreign, BtrfsImage::meta(32)).empty());
  EXPECT_TRUE(walked(foreign, BtrfsImage::meta(30)).empty());
}

TEST(BtrfsTree, NodeParseRejectsWhatDoesNotHold) {
  BtrfsImage img;
  img.leaf(BtrfsImage::meta(0), 5, 9, {{1, 1, 0, Bytes(30, 1)}, {2, 1, 0, Bytes(20, 2)}});
  const auto parse = [&img](const std::function<void(Bytes&)>& change, size_t len = BtrfsImage::kNode) {
    const size_t at = BtrfsImage::kMetaPhys;
    Bytes b(img.bytes.begin() + at, img.bytes.begin() + at + BtrfsImage::kNode);
    change(b);
    b.resize(len);
    return btrfs_parse_node(BtrfsImage::kNode, img.fsid, b, BtrfsImage::meta(0));
  };
  const auto recrc = [](Bytes& b) {
    const uint32_t c = crc32c(ByteSpan(b).subspan(32));
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(c >> (8 * i));
  };
  const auto good = parse([](Bytes&) {});
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->items.size(), 2u);
  EXPECT_EQ(good->items[0].data.size(), 30u);
  EXPECT_EQ(good->owner, 5u);
  EXPECT_EQ(good->generation, 9u);
  EXPECT_FALSE(parse([](Bytes& b) { b[0] ^= 1; }).has_value());         // checksum
  EXPECT_FALSE(parse([](Bytes& b) { b[2000] ^= 0x40; }).has_value());   // a flipped body byte
  EXPECT_FALSE(parse([](Bytes&) {}, 4095).has_value());                 // short block
  EXPECT_FALSE(parse([](Bytes& b) { b[40] ^= 1; }).has_value());        // foreign volume id
  EXPECT_FALSE(parse([&](Bytes& b) { b[96] = 200; recrc(b); }).has_value());  // more items than fit
  // An item whose data runs past the block.
  EXPECT_FALSE(parse([&](Bytes& b) { b[101 + 21] = 0xFF; b[101 + 22] = 0x0F; recrc(b); }).has_value());
  // As many items as the block could hold: headers past its end read as
  // zeros and such items are empty.
  const auto full = parse([&](Bytes& b) {
    b[96] = static_cast<uint8_t>(BtrfsImage::kNode / 25);
    b[97] = 0;
    std::fill(b.begin() + 151, b.end(), uint8_t{0});
    recrc(b);
  });
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->items.size(), BtrfsImage::kNode / 25);
  EXPECT_TRUE(full->items.back().data.empty());
}

TEST(BtrfsTree, RootItemsMustBeLongEnough) {
  for (const auto& [size, taken] : std::vector<std::pair<size_t, bool>>{{238, false}, {239, true}}) {
    const Bytes data = test::btrfs_root_item(1234, size);
    BtrfsRoots roots;
    roots.take({{257, 132, 77}, data});
    roots.take({{2, 132, 0}, data});
    roots.take({{4, 132, 0}, test::btrfs_root_item(99)});  // not a file tree
    EXPECT_EQ(roots.fs_trees.size(), taken ? 1u : 0u) << size;
    EXPECT_EQ(roots.extent_root.has_value(), taken) << size;
  }
}

TEST(BtrfsItems, NewerGenerationsWinWhateverTheOrder) {
  // Inode items by their own generation.
  for (const auto& order : std::vector<std::vector<uint64_t>>{{7, 9}, {9, 7}}) {
    BtrfsInodeMap m;
    for (uint64_t g : order) btrfs_leaf_items(m, 5, 1, {300, 1, 0}, test::btrfs_inode(g, g * 100, kFile));
    EXPECT_EQ(m[BtrfsInodeKey(5, 300)].size, 900u);
  }
  // Extents by the generation of their leaf.
  for (const auto& order : std::vector<std::vector<uint64_t>>{{100, 120}, {120, 100}}) {
    BtrfsInodeMap m;
    for (uint64_t g : order)
      btrfs_leaf_items(m, 5, g, {300, 108, 0}, test::btrfs_inline(g, 0, 1, Bytes{static_cast<uint8_t>(g)}));
    EXPECT_EQ(m[BtrfsInodeKey(5, 300)].extents.at(0).first, 120u);
  }
  // Short items are ignored.
  BtrfsInodeMap m;
  btrfs_leaf_items(m, 5, 1, {300, 1, 0}, Bytes(159, 0));
  btrfs_leaf_items(m, 5, 1, {300, 12, 256}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 'a'});
  btrfs_leaf_items(m, 5, 1, {300, 108, 0}, Bytes(20, 0));
  EXPECT_FALSE(m[BtrfsInodeKey(5, 300)].has_inode);
  EXPECT_TRUE(m[BtrfsInodeKey(5, 300)].refs.empty());
  EXPECT_TRUE(m[BtrfsInodeKey(5, 300)].extents.empty());
}

// Items gathered flat and merged in one sweep leave the map exactly as
// merging them one by one does: ties of generation (the later wins), older
// items after newer ones, short items, items of other kinds, several trees,
// and a merge in two batches.
TEST(BtrfsItems, FlatMergeEqualsOneByOne) {
  struct Item {
    uint64_t tree, leaf_gen;
    BtrfsKey key;
    Bytes data;
  };
  const Bytes ref_a{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'a'};
  const Bytes ref_b{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'b'};
  std::vector<Item> items;
  for (uint64_t round = 0; round < 3; ++round) {
    for (uint64_t ino = 300; ino < 306; ++ino) {
      const uint64_t tree = ino % 2 ? 5 : 257;
      const uint64_t g = 10 + (round * 7 + ino) % 4;  // generations repeat: ties
      items.push_back({tree, g, {ino, 1, 0}, test::btrfs_inode(g, g * 100 + round, kFile)});
      items.push_back({tree, g, {ino, 12, 256}, round % 2 ? ref_a : ref_b});
      items.push_back({tree, g, {ino, 12, 256 + round}, ref_a});
      items.push_back({tree, g, {ino, 108, 0}, test::btrfs_inline(g, 0, 2, Bytes{uint8_t(round), uint8_t(ino)})});
      items.push_back({tree, g, {ino, 108, 4096 * round}, test::btrfs_inline(g, 0, 1, Bytes{uint8_t(g)})});
      items.push_back({tree, g + 1, {ino, 108, 0}, Bytes(20, 1)});   // short: ignored
      items.push_back({tree, g + 1, {ino, 1, 0}, Bytes(159, 1)});    // short: ignored
      items.push_back({tree, g, {ino, 12, 999}, Bytes{1, 2, 3}});    // short: ignored
      items.push_back({tree, g, {ino + 100, 84, 7}, Bytes(30, 2)});  // another kind: the inode is only known
    }
  }
  BtrfsInodeMap one;
  for (const Item& i : items) btrfs_leaf_items(one, i.tree, i.leaf_gen, i.key, i.data);
  BtrfsInodeMap flat;
  BtrfsStaleItems stale;
  for (size_t k = 0; k < items.size(); ++k) {
    stale.add(items[k].tree, items[k].leaf_gen, items[k].key, items[k].data);
    if (k == items.size() / 2) stale.merge_into(flat);
  }
  stale.merge_into(flat);
  ASSERT_EQ(flat.size(), one.size());
  for (const auto& [key, want] : one) {
    SCOPED_TRACE(testing::Message() << key.first << "/" << key.second);
    ASSERT_TRUE(flat.contains(key));
    const BtrfsInodeRecord& got = flat.at(key);
    EXPECT_EQ(got.has_inode, want.has_inode);
    EXPECT_EQ(got.generation, want.generation);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.refs, want.refs);
    EXPECT_EQ(got.extents, want.extents);
  }
}

// Data locations: one record per case, its extents by file offset.
TEST(BtrfsItems, DataLocationCases) {
  BtrfsImage img = basic_volume();
  const auto v = btrfs_build_chunk_map(*btrfs_check_superblock(std::make_shared<MemorySource>(img.bytes), 0));
  ASSERT_TRUE(v.has_value());
  constexpr uint64_t D = BtrfsImage::kDataLogical, P = BtrfsImage::kDataPhys;
  const Bytes text = test::text_bytes(3000, 3);
  struct Case {
    std::string name;
    uint64_t size;
    std::vector<std::pair<uint64_t, Bytes>> extents;
    std::optional<std::vector<Part>> parts;  // none: extents expected
    std::vector<Extent> runs;
    bool complete = true;
    bool answered = true;
  };
  Bytes short_regular(40, 0);
  short_regular[20] = 1;
  const auto zeros = [](uint64_t n) { return Part{Part::Zeros{n}}; };
  const auto packed = [](Codec c) { return Part{Packed{P, 4096, 8192, 10, 1000, c}}; };
  const std::vector<Case> cases = {
      {"runs", 8192, {{0, test::btrfs_regular(1, 1, 0, D, 8192, 0, 4096, 8192)}, {4096, test::btrfs_regular(1, 1, 0, D + 8192, 4096, 0, 4096, 4096)}},
       std::nullopt, {{P, 4096, false}, {P + 8192, 4096, false}}},
      {"hole between runs", 8192, {{0, test::btrfs_regular(1, 1, 0, D, 4096, 0, 2048, 4096)}, {6144, test::btrfs_regular(1, 1, 0, D, 4096, 100, 2048, 4096)}},
       std::vector<Part>{Part{Part::Run{P, 2048}}, zeros(4096), Part{Part::Run{P + 100, 2048}}}, {}},
      {"preallocated", 4096, {{0, test::btrfs_regular(1, 2, 0, D, 4096, 0, 4096, 4096)}}, std::vector<Part>{zeros(4096)}, {}},
      {"disk address 0", 4096, {{0, test::btrfs_regular(1, 1, 0, 0, 0, 0, 4096, 4096)}}, std::vector<Part>{zeros(4096)}, {}},
      {"zlib", 1000, {{0, test::btrfs_regular(1, 1, 1, D, 4096, 10, 1000, 8192)}}, std::vector<Part>{packed(Codec::Zlib)}, {}},
      {"lzo", 1000, {{0, test::btrfs_regular(1, 1, 2, D, 4096, 10, 1000, 8192)}}, std::vector<Part>{packed(Codec::Lzo)}, {}},
      {"zstd", 1000, {{0, test::btrfs_regular(1, 1, 3, D, 4096, 10, 1000, 8192)}}, std::vector<Part>{packed(Codec::Zstd)}, {}},
      {"zstd up to 6", 1000, {{0, test::btrfs_regular(1, 1, 6, D, 4096, 10, 1000, 8192)}}, std::vector<Part>{packed(Codec::Zstd)}, {}},
      {"unknown compression", 1000, {{0, test::btrfs_regular(1, 1, 7, D, 4096, 10, 1000, 8192)}}, std::nullopt, {}, false},
      {"unmappable", 4096, {{0, test::btrfs_regular(1, 1, 0, 0x900000000, 4096, 0, 4096, 4096)}}, std::nullopt, {}, false},
      {"short regular item", 4096, {{0, short_regular}}, std::nullopt, {}, false},
      {"missing tail", 8192, {{0, test::btrfs_regular(1, 1, 0, D, 4096, 0, 4096, 4096)}}, std::nullopt, {{P, 4096, false}}, false},
      {"extent past the size ends", 4096, {{0, test::btrfs_regular(1, 1, 0, D, 4096, 0, 4096, 4096)}, {4096, test::btrfs_regular(1, 1, 7, D, 4096, 0, 4096, 4096)}},
       std::nullopt, {{P, 4096, false}}},
      {"inline plain cut to the size", 5, {{0, test::btrfs_inline(1, 0, 8, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})}},
       std::vector<Part>{Part{Part::Bytes{{'a', 'b', 'c', 'd', 'e'}}}}, {}},
      {"inline zlib", 3000, {{0, test::btrfs_inline(1, 1, 3000, test::zlib_pack(text, 6))}}, std::vector<Part>{Part{Part::Bytes{text}}}, {}},
      {"inline lzo", 3000, {{0, test::btrfs_inline(1, 2, 3000, test::lzo_pack_literal(text))}}, std::vector<Part>{Part{Part::Bytes{text}}}, {}},
      {"inline zstd", 3000, {{0, test::btrfs_inline(1, 3, 3000, test::zstd_pack(text, 3))}}, std::vector<Part>{Part{Part::Bytes{text}}}, {}},
      // A recorded length no piece can have: the stream still decodes, and
      // nothing of that size is reserved.
      {"inline zlib with a huge recorded length", 3000, {{0, test::btrfs_inline(1, 1, 1ull << 40, test::zlib_pack(text, 6))}},
       std::vector<Part>{Part{Part::Bytes{text}}}, {}},
      {"inline zlib that does not inflate", 3000, {{0, test::btrfs_inline(1, 1, 3000, Bytes(50, 0x55))}}, std::nullopt, {}, true, false},
      {"inline lzo that does not decode", 3000, {{0, test::btrfs_inline(1, 2, 3000, Bytes{40, 0, 0, 0, 30, 0, 0, 0, 1, 2})}}, std::nullopt, {}, true, false},
  };
  for (const Case& c : cases) {
    BtrfsInodeRecord r;
    r.has_inode = true;
    r.size = c.size;
    for (const auto& [off, e] : c.extents) r.extents[off] = {1, e};
    const auto got = btrfs_data_location(*v, r, {});
    ASSERT_EQ(got.has_value(), c.answered) << c.name;
    // Taking the inline bytes out of the record gives the same location.
    BtrfsInodeRecord taken = r;
    const auto moved = btrfs_data_location(*v, std::move(taken), {});
    ASSERT_EQ(moved.has_value(), c.answered) << c.name;
    if (!got) continue;
    EXPECT_EQ(moved->data, got->data) << c.name;
    EXPECT_EQ(moved->complete, got->complete) << c.name;
    EXPECT_EQ(got->complete, c.complete) << c.name;
    EXPECT_FALSE(got->some_allocated) << c.name;
    if (c.parts) EXPECT_EQ(got->data, (DataLoc{DataLoc::Parts{*c.parts}})) << c.name;
    else EXPECT_EQ(got->data, (DataLoc{DataLoc::Extents{c.runs}})) << c.name;
  }
}

// An inline stream that inflates past the largest piece is a failed
// decompression, whatever length it records.
TEST(BtrfsItems, InlineStreamsLongerThanAnyPieceFail) {
  BtrfsImage img = basic_volume();
  const auto v = btrfs_build_chunk_map(*btrfs_check_superblock(std::make_shared<MemorySource>(img.bytes), 0));
  const Bytes huge(limits::kMaxPackedPiece + 1, 0);
  for (uint8_t comp : {uint8_t{1}, uint8_t{3}}) {
    BtrfsInodeRecord r;
    r.has_inode = true;
    r.size = 100;
    r.extents[0] = {1, test::btrfs_inline(1, comp, 100, comp == 1 ? test::zlib_pack(huge, 9) : test::zstd_pack(huge, 3))};
    EXPECT_FALSE(btrfs_data_location(*v, r, {}).has_value()) << int(comp);
  }
}

TEST(BtrfsReader, StopRequests) {
  const Bytes img = basic_volume().bytes;
  // During the current trees: nothing, not even the free areas.
  const BtrfsReaderScan first = scan(img, [] { return true; });
  EXPECT_TRUE(first.found.empty());
  EXPECT_FALSE(first.report.free.has_value());
  // During the older-leaf scan (the first ask after the one file tree).
  int asks = 0;
  const BtrfsReaderScan later = scan(img, [&asks] { return ++asks > 1; });
  EXPECT_TRUE(later.found.empty());
  EXPECT_TRUE(later.report.free.has_value());
}

// Damage and failing reads: a shorter report, never a crash or a hang.
TEST(BtrfsReader, DamagedAndFailingVolumes) {
  const Bytes img = basic_volume().bytes;
  constexpr size_t stale = BtrfsImage::kMetaPhys + 4 * BtrfsImage::kNode;
  struct Case {
    std::string name;
    std::function<void(Bytes&)> change;
    size_t files;
    bool free;
  };
  const std::vector<Case> cases = {
      {"flipped checksum of the stale leaf", [](Bytes& b) { b[stale + 1] ^= 0xFF; }, 0, true},
      // The data chunk is lost with the chunk tree: the file's data no
      // longer maps (listed as incomplete) and no data chunk is free.
      {"flipped checksum of the chunk tree", [](Bytes& b) { b[BtrfsImage::kMetaPhys] ^= 1; }, 1, true},
      // Without the root tree no file tree is current: the live file's leaf
      // counts as older too.
      {"flipped checksum of the root tree", [](Bytes& b) { b[BtrfsImage::kMetaPhys + 4096] ^= 1; }, 2, true},
      {"flipped checksum of the live tree", [](Bytes& b) { b[BtrfsImage::kMetaPhys + 3 * 4096] ^= 1; }, 1, true},
      {"truncated inside the metadata", [](Bytes& b) { b.resize(BtrfsImage::kMetaPhys + 4 * 4096 + 100); }, 0, true},
      {"truncated after the superblock", [](Bytes& b) { b.resize(65536 + 4096); }, 0, true},
      {"truncated inside the superblock", [](Bytes& b) { b.resize(65536 + 100); }, 0, false},
      {"truncated chunk item in the array",
       [](Bytes& b) {
         b[65536 + 160] = 17 + 40;  // the array ends inside the chunk head
         b[65536 + 161] = 0;
       },
       0, false},
  };
  for (const Case& c : cases) {
    Bytes b = img;
    c.change(b);
    const BtrfsReaderScan s = scan(b);
    EXPECT_EQ(s.found.size(), c.files) << c.name;
    EXPECT_EQ(s.report.free.has_value(), c.free) << c.name;
  }
  // Read errors over the metadata chunk, or after a few reads.
  for (const auto& [start, len] : std::vector<std::pair<uint64_t, uint64_t>>{
           {BtrfsImage::kMetaPhys, 4096}, {BtrfsImage::kMetaPhys + 4 * 4096, 4096}, {65536, 4096}}) {
    auto src = std::make_shared<test::FaultySource>(img);
    src->fail_range(start, len);
    EXPECT_TRUE(scan_source(src).found.empty()) << start;
  }
  for (uint64_t n : {0, 1, 2, 3, 5, 8}) {
    auto src = std::make_shared<test::FaultySource>(img);
    src->fail_after_reads(n);
    EXPECT_LE(scan_source(src).found.size(), 1u) << n;
  }
  auto shorts = std::make_shared<test::FaultySource>(img);
  shorts->cap_per_read(1000);
  EXPECT_EQ(scan_source(shorts).found.size(), 1u);
}

}  // namespace
}  // namespace zelto
