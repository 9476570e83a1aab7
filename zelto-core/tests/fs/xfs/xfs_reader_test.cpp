// The XFS reader on volumes made by mkfs.xfs from a prototype file (no mount
// needed), into which each test plants what a deleted file leaves behind:
// freed inodes still holding extent records, deleted names in the unused
// space of directory blocks, damaged trees. Positions come from xfs_db.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "fs/xfs/reader.hpp"
#include "fs/xfs/volume.hpp"
#include "support/carve_builders.hpp"
#include "support/faulty_source.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"
#include "support/xfs_log_records.hpp"
#include "support/xfs_planted.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::put_be;
using test::shell_quote;

const std::vector<std::string> kXfsReaderRecipe = {"zelto-core/tests/fs/xfs/xfs_reader_test.cpp",
                                          "zelto-core/tests/support/xfs_images.cpp"};
constexpr uint64_t kBs = test::kXfsPlantedBlock;

using Geometry = test::XfsGeometry;
using Freed = test::XfsFreed;
using Image = test::XfsImage;
using test::xfs_dir_block;
using test::xfs_put_deleted;

const Geometry& geometry(const fs::path& img, bool folders = true) { return test::xfs_geometry(img, folders); }
fs::path proto_image(const std::string& kind, const std::string& mkfs_opts, const std::string& size = "16M") {
  return test::xfs_proto_image(kind, mkfs_opts, size);
}
fs::path v5_image() { return test::xfs_v5_image(); }
fs::path v4_image() { return test::xfs_v4_image(); }

std::string inode_name(uint64_t ino) { return "inode_" + std::to_string(ino); }

// The base volumes list nothing: every file is alive.
TEST(XfsReader, LiveFilesAreNotListed) {
  for (const fs::path& img : {v5_image(), v4_image()}) {
    const test::XfsScan s = test::scan_xfs_file(img);
    EXPECT_TRUE(s.found.empty()) << img;
    ASSERT_TRUE(s.report.free.has_value());
    EXPECT_FALSE(s.report.free->empty());
  }
}

// Which literal-area record lists make a file, of how many blocks, and how
// sure: a hole (a record starting past the previous one's end) goes on with
// the file, zeros in between, but no log confirms that the records past it
// are not an earlier file's; an unwritten extent reads zeros.
struct RecordCase {
  std::string what;
  uint16_t mode;
  uint32_t links;
  uint8_t format;
  // File offset, AG-0 block (from the free run), count, unwritten.
  std::vector<std::array<uint64_t, 4>> recs;
  uint64_t blocks;  // 0: nothing listed
  Confidence conf = Confidence::Medium;
};

TEST(XfsReader, FreedInodeRecordTable) {
  const std::vector<RecordCase> cases = {
      {"one extent", 0, 0, 2, {{0, 0, 3, 0}}, 3},
      {"two contiguous records", 0, 0, 2, {{0, 0, 2, 0}, {2, 10, 3, 0}}, 5},
      {"first extent at offset 1", 0, 0, 2, {{1, 0, 3, 0}}, 0},
      {"a hole goes on with the file, unconfirmed", 0, 0, 2, {{0, 0, 4, 0}, {5, 10, 2, 0}}, 7, Confidence::Low},
      {"a record going back ends the list", 0, 0, 2, {{0, 0, 4, 0}, {3, 10, 2, 0}}, 4},
      {"an unwritten extent reads zeros", 0, 0, 2, {{0, 0, 2, 0}, {2, 10, 3, 1}}, 5},
      {"only unwritten extents: nothing stored", 0, 0, 2, {{0, 0, 2, 1}, {2, 10, 3, 1}}, 0},
      {"block count 0", 0, 0, 2, {{0, 0, 0, 0}}, 0},
      {"regular file still linked", 0x81A4, 1, 2, {{0, 0, 3, 0}}, 0},
      {"mode left, no link", 0x81A4, 0, 2, {{0, 0, 3, 0}}, 3},
      {"link left, no mode", 0, 1, 2, {{0, 0, 3, 0}}, 3},
      {"B+tree format", 0, 0, 3, {{0, 0, 3, 0}}, 0},
      {"local format", 0, 0, 1, {{0, 0, 3, 0}}, 0},
  };
  for (const fs::path& img : {v5_image(), v4_image()}) {
    for (const RecordCase& c : cases) {
      SCOPED_TRACE(img.filename().string() + ": " + c.what);
      Image im(img);
      const uint64_t ino = im.g().free_inodes.at(3);
      Freed f;
      f.mode = c.mode;
      f.links = c.links;
      f.format = c.format;
      for (const auto& r : c.recs) f.recs.push_back({r[0], im.free_block(r[1]), r[2], r[3] != 0});
      for (uint64_t k = 0; k < 20; ++k) im.put_data(im.free_block(k), test::random_bytes(kBs, k));
      im.put_inode(ino, f);
      const test::XfsScan s = im.scan();
      if (c.blocks == 0) {
        EXPECT_TRUE(s.found.empty());
        continue;
      }
      ASSERT_EQ(s.found.size(), 1u);
      const Found& got = s.found[0];
      EXPECT_EQ(got.name, inode_name(ino));
      EXPECT_FALSE(got.dir.has_value());
      EXPECT_EQ(got.size, c.blocks * kBs);
      EXPECT_EQ(got.confidence, c.conf) << got.note.value_or("");
      const std::string note = got.note.value_or("");
      EXPECT_EQ(note.find(kXfsHoleTailSuffix) != std::string::npos, c.conf == Confidence::Low) << note;
      Bytes want(c.blocks * kBs, 0);
      uint64_t next = 0;
      for (const auto& r : c.recs) {
        if (r[0] < next) break;
        next = r[0] + r[2];
        for (uint64_t k = 0; k < r[2] && r[3] == 0 && (r[0] + k) < c.blocks; ++k) {
          const Bytes b = test::random_bytes(kBs, r[1] + k);
          std::copy(b.begin(), b.end(), want.begin() + static_cast<std::ptrdiff_t>((r[0] + k) * kBs));
        }
      }
      EXPECT_TRUE(test::xfs_found_bytes(*s.source, got) == want);
    }
  }
}

// Records that leave the volume make no file.
TEST(XfsReader, RecordsOutsideTheVolume) {
  Image im(v5_image());
  const Geometry& g = im.g();
  const std::vector<XfsExtent> bad = {
      {0, g.agblocks - 1, 2},                 // runs past the end of AG 0
      {0, g.agcount << g.agblklog, 1},        // an AG that does not exist
      {0, im.free_block(0), 1u << 20},        // a million blocks
  };
  for (const XfsExtent& e : bad) {
    Image copy = im;
    Freed f;
    f.recs = {e};
    copy.put_inode(g.free_inodes.at(1), f);
    EXPECT_TRUE(copy.scan().found.empty()) << e.start << " " << e.count;
  }
}

// Length, confidence and note by what the probe says and whether the blocks
// are still free.
TEST(XfsReader, LengthAndConfidence) {
  const Bytes jpeg = test::jpeg_file(1200);
  ASSERT_LT(jpeg.size(), kBs);
  struct Case {
    std::string what;
    bool known;
    bool reused;
    uint64_t size;
    Confidence conf;
    std::string note;
  };
  const std::string free_note = kXfsFreeNote;
  const std::string reused_note = kXfsReusedNote;
  const std::vector<Case> cases = {
      {"probe sizes it, blocks free", true, false, jpeg.size(), Confidence::High, free_note},
      {"unknown start, blocks free", false, false, 2 * kBs, Confidence::Medium, free_note + kXfsLostSizeSuffix},
      {"probe sizes it, a block reused", true, true, jpeg.size(), Confidence::Low, reused_note},
      {"unknown start, a block reused", false, true, 2 * kBs, Confidence::Low, reused_note + kXfsLostSizeSuffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im(v5_image());
    // The free-space tree's first record shortened by 10 blocks: the last
    // block left in it is followed by blocks in use.
    const uint64_t leaf = be32(im.bytes(), 512 + 16) * kBs;
    const uint64_t first = be32(im.bytes(), leaf + 56);
    const uint64_t count = be32(im.bytes(), leaf + 60) - 10;
    put_be(im.bytes(), leaf + 60, count, 4);
    const uint64_t start = c.reused ? first + count - 1 : first + 5;
    Bytes data = c.known ? jpeg : test::random_bytes(kBs, 9);
    data.resize(kBs, 0x55);
    im.put_data(start, data);
    Freed f;
    f.recs = {{0, start, 2}};
    const uint64_t ino = im.g().free_inodes.at(0);
    im.put_inode(ino, f);
    // Named by a deleted entry whose extension agrees with the content, so
    // that the check of the head against the name changes nothing.
    const std::string name = c.known ? "foto.jpg" : "dados.bin";
    xfs_put_deleted(im.bytes(), im.g().pasta_hole, true, ino, name, true);
    const test::XfsScan s = im.scan();
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found[0].name, name);
    EXPECT_EQ(s.found[0].size, c.size);
    EXPECT_EQ(s.found[0].confidence, c.conf);
    EXPECT_EQ(s.found[0].note, c.note);
    EXPECT_EQ(s.found[0].origin, Origin::Xfs);
    if (c.known) EXPECT_TRUE(test::xfs_found_bytes(*s.source, s.found[0]) == jpeg);
  }
}

// Two freed inodes whose first extents start at the same block: only the
// first in inode order is listed.
TEST(XfsReader, DuplicateFirstExtents) {
  Image im(v5_image());
  const auto& fi = im.g().free_inodes;
  Freed f;
  f.recs = {{0, im.free_block(0), 2}};
  im.put_inode(fi.at(2), f);
  f.recs = {{0, im.free_block(0), 5}};
  im.put_inode(fi.at(4), f);
  const test::XfsScan s = im.scan();
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, inode_name(fi.at(2)));
  EXPECT_EQ(s.found[0].size, 2 * kBs);
}

constexpr int64_t kWhen = 1797120000;  // 2026-12-13 00:00:00 UTC

// Times: 32-bit seconds, or on inodes with the big-timestamp flag one count
// of nanoseconds since 1901-12-13 20:45:52 UTC. A time of 0 is none.
TEST(XfsReader, Times) {
  struct Case {
    std::string what;
    fs::path img;
    Freed f;
    std::optional<int64_t> modified, accessed, created;
  };
  const uint64_t big = (static_cast<uint64_t>(kWhen) + (uint64_t{1} << 31)) * 1'000'000'000 + 123456789;
  Freed secs;
  secs.mtime = kWhen;
  secs.atime = kWhen + 5;
  secs.crtime = kWhen - 5;
  Freed bigt;
  bigt.big_time = true;
  bigt.big_mtime = big;
  Freed none;
  const std::vector<Case> cases = {
      {"seconds, version 3 inode", v5_image(), secs, kWhen, kWhen + 5, kWhen - 5},
      {"big timestamps", v5_image(), bigt, kWhen, kWhen, kWhen},
      {"seconds, version 2 inode (no creation time)", v4_image(), secs, kWhen, kWhen + 5, std::nullopt},
      {"zero times", v5_image(), none, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im(c.img);
    Freed f = c.f;
    f.recs = {{0, im.free_block(0), 1}};
    im.put_inode(im.g().free_inodes.at(0), f);
    const test::XfsScan s = im.scan();
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found[0].modified, c.modified);
    EXPECT_EQ(s.found[0].accessed, c.accessed);
    EXPECT_EQ(s.found[0].created, c.created);
  }
}

// Names from deleted entries: the first entry of an unused region and those
// behind it, in the root and in a folder; names with '/' or control bytes
// are not taken, and the first name found for an inode stays.
TEST(XfsReader, DeletedNames) {
  for (const fs::path& img : {v5_image(), v4_image()}) {
    SCOPED_TRACE(img.filename().string());
    Image im(img);
    const auto& fi = im.g().free_inodes;
    const bool ftype = im.g().ftype;
    for (size_t k = 0; k < 6; ++k) {
      Freed f;
      f.recs = {{0, im.free_block(4 * k), 2}};
      im.put_inode(fi.at(k), f);
    }
    Bytes& b = im.bytes();
    uint64_t at = im.g().pasta_hole;
    at += xfs_put_deleted(b, at, true, fi.at(0), "foto.jpg", ftype);
    at += xfs_put_deleted(b, at, false, fi.at(1), "a/b.jpg", ftype);
    at += xfs_put_deleted(b, at, false, fi.at(2), std::string("ctl\x01.jpg"), ftype);
    at += xfs_put_deleted(b, at, false, fi.at(3), "outra.jpg", ftype);
    xfs_put_deleted(b, at, false, fi.at(0), "segunda.jpg", ftype);
    xfs_put_deleted(b, im.g().root_hole, true, fi.at(4), "na_raiz.txt", ftype);
    const test::XfsScan s = im.scan();
    ASSERT_EQ(s.found.size(), 6u);
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> want = {
        {inode_name(fi.at(0)), {"foto.jpg", "/pasta"}},   {inode_name(fi.at(1)), {inode_name(fi.at(1)), std::nullopt}},
        {inode_name(fi.at(2)), {inode_name(fi.at(2)), std::nullopt}},
        {inode_name(fi.at(3)), {"outra.jpg", "/pasta"}},  {inode_name(fi.at(4)), {"na_raiz.txt", ""}},
        {inode_name(fi.at(5)), {inode_name(fi.at(5)), std::nullopt}},
    };
    for (size_t k = 0; k < 6; ++k) {
      const auto& w = want.at(inode_name(fi.at(k)));
      EXPECT_EQ(s.found[k].name, w.first);
      EXPECT_EQ(s.found[k].dir, w.second);
    }
  }
}

// A deleted entry whose name-length byte lies past the end of the unused
// region (the region ending 8 bytes after its start) names nothing.
TEST(XfsReader, NameLengthPastTheRegion) {
  Image im(v5_image());
  const uint64_t ino = im.g().free_inodes.at(0);
  Freed f;
  f.recs = {{0, im.free_block(0), 1}};
  im.put_inode(ino, f);
  Bytes& b = im.bytes();
  const uint64_t at = im.g().pasta_hole;
  const uint64_t len = test::xfs_db_number(v5_image(), "-c 'path /pasta' -c 'dblock 0'", "bhdr.bestfree[0].length");
  // Shrink the region to 8 bytes and leave the rest as a second region that
  // begins with the name.
  put_be(b, at + 2, 8, 2);
  put_be(b, at + 4, ino & 0xFFFFFFFF, 4);
  put_be(b, at + 8, 0xFFFF, 2);
  put_be(b, at + 10, len - 8, 2);
  const test::XfsScan s = im.scan();
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, inode_name(ino));
}

// A folder's own XDD3 block, planted in free space, reached through the
// extent records of /curta turned into an extent-list folder.
class FolderExtents : public ::testing::Test {
 protected:
  void SetUp() override {
    im_.emplace(v5_image());
    ino_ = im_->g().free_inodes.at(0);
    Freed f;
    f.recs = {{0, im_->free_block(0), 1}};
    im_->put_inode(ino_, f);
    planted_ = im_->free_block(50);
    Bytes block(kBs, 0);
    block[0] = 'X';
    block[1] = 'D';
    block[2] = 'D';
    block[3] = '3';
    put_be(block, 64, 0xFFFF, 2);
    put_be(block, 66, 64, 2);
    xfs_put_deleted(block, 64, true, ino_, "longe.jpg", true);
    im_->put_data(planted_, block);
  }
  // Rewrites /curta's inode as a folder mapped by `recs`.
  void make_folder(const std::vector<XfsExtent>& recs, uint8_t forkoff) {
    const uint64_t at = im_->inode_at(im_->g().curta_ino);
    Bytes& b = im_->bytes();
    b.at(at + 5) = 2;
    b.at(at + 82) = forkoff;
    put_be(b, at + 76, recs.size(), 4);
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 176), im_->g().isize - 176, 0);
    for (size_t k = 0; k < recs.size(); ++k) xfs_encode_extent(recs[k], b.data() + at + 176 + 16 * k);
  }
  bool named() {
    const test::XfsScan s = im_->scan();
    return s.found.size() == 1 && s.found[0].name == "longe.jpg" && s.found[0].dir == "/curta";
  }
  std::optional<Image> im_;
  uint64_t ino_ = 0;
  uint64_t planted_ = 0;
};

TEST_F(FolderExtents, AttributeForkLimitsTheRecordsRead) {
  // Five empty blocks, then the planted one: an attribute fork at 10 (80
  // bytes of data fork) leaves room for five records only.
  std::vector<XfsExtent> recs;
  for (uint64_t k = 0; k < 5; ++k) recs.push_back({k, im_->free_block(60 + k), 1});
  recs.push_back({5, planted_, 1});
  for (const auto& [forkoff, found] : std::vector<std::pair<uint8_t, bool>>{{0, true}, {10, false}, {12, true}}) {
    SetUp();
    make_folder(recs, forkoff);
    EXPECT_EQ(named(), found) << int{forkoff};
  }
}

TEST_F(FolderExtents, DataBlocksBelowThirtyTwoGiBOnly) {
  const uint64_t bound = (uint64_t{1} << 35) / kBs;
  const std::vector<std::tuple<uint64_t, uint64_t, bool>> cases = {
      {bound - 1, 1, true}, {bound, 1, false}, {0, 1'048'576, true}, {0, 1'048'577, false}};
  for (const auto& [offset, count, found] : cases) {
    SetUp();
    make_folder({{offset, planted_, count}}, 0);
    EXPECT_EQ(named(), found) << offset << " " << count;
  }
}

// A folder mapped by an extent B+tree: levels-1 node blocks down to a leaf
// holding the planted block. Seven block levels are read, no more.
TEST_F(FolderExtents, TreeDepth) {
  for (const auto& [levels, found] : std::vector<std::pair<unsigned, bool>>{{1, true}, {7, true}, {8, false}}) {
    SetUp();
    Bytes& b = im_->bytes();
    const uint64_t first = im_->free_block(100);
    for (unsigned d = 0; d < levels; ++d) {
      const uint64_t at = (first + d) * kBs;
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), kBs, 0);
      b[at] = 'B', b[at + 1] = 'M', b[at + 2] = 'A', b[at + 3] = '3';
      put_be(b, at + 4, levels - 1 - d, 2);
      put_be(b, at + 6, 1, 2);
      if (d + 1 < levels) put_be(b, at + 72 + 8 * ((kBs - 72) / 16), first + d + 1, 8);
      else xfs_encode_extent({0, planted_, 1}, b.data() + at + 72);
    }
    const uint64_t at = im_->inode_at(im_->g().curta_ino);
    b.at(at + 5) = 3;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 176), im_->g().isize - 176, 0);
    put_be(b, at + 176, levels, 2);
    put_be(b, at + 178, 1, 2);
    const uint64_t maxrecs = (im_->g().isize - 176 - 4) / 16;
    put_be(b, at + 176 + 4 + 8 * maxrecs, first, 8);
    EXPECT_EQ(named(), found) << levels;
  }
}

// A node block whose pointers all lead back to itself: the walk ends.
TEST_F(FolderExtents, SelfPointingTreeEnds) {
  Bytes& b = im_->bytes();
  const uint64_t node = im_->free_block(100);
  const uint64_t at = node * kBs;
  b[at] = 'B', b[at + 1] = 'M', b[at + 2] = 'A', b[at + 3] = '3';
  put_be(b, at + 4, 5, 2);
  const uint64_t n = (kBs - 72) / 16;
  put_be(b, at + 6, n, 2);
  for (uint64_t k = 0; k < n; ++k) put_be(b, at + 72 + 8 * n + 8 * k, node, 8);
  const uint64_t in = im_->inode_at(im_->g().curta_ino);
  b.at(in + 5) = 3;
  put_be(b, in + 176, 6, 2);
  put_be(b, in + 178, 1, 2);
  put_be(b, in + 176 + 4 + 8 * ((im_->g().isize - 180) / 16), node, 8);
  const test::XfsScan s = im_->scan();
  EXPECT_EQ(s.found.size(), 1u);
}

// Superblocks that fail the test give an empty report, without free areas.
TEST(XfsReader, SuperblockTable) {
  struct Case {
    std::string what;
    uint64_t at;
    unsigned width;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"AG count 0", 88, 4, 0},
      {"blocks per AG 0", 84, 4, 0},
      {"block size not a power of two", 4, 4, 3000},
      {"block size 128 KiB", 4, 4, 131072},
      {"inode size 128", 104, 2, 128},
      {"inodes per block log disagrees", 123, 1, 2},
      {"shifts reach 64", 124, 1, 61},
      {"magic", 0, 4, 0x58465343},
  };
  for (const Case& c : cases) {
    Image im(v5_image());
    Freed f;
    f.recs = {{0, im.free_block(0), 1}};
    im.put_inode(im.g().free_inodes.at(0), f);
    put_be(im.bytes(), c.at, c.value, c.width);
    const test::XfsScan s = im.scan();
    EXPECT_TRUE(s.found.empty()) << c.what;
    EXPECT_FALSE(s.report.free.has_value()) << c.what;
  }
}

// Damaged AG trees and folders: no crash, no hang.
TEST(XfsReader, DamagedTrees) {
  Image base(v5_image());
  Freed f;
  f.recs = {{0, base.free_block(0), 1}};
  base.put_inode(base.g().free_inodes.at(0), f);
  const uint64_t agf = 512, agi = 1024;
  const uint64_t bno_root = be32(base.bytes(), agf + 16);
  const uint64_t ino_root = be32(base.bytes(), agi + 20);
  const std::vector<std::pair<std::string, std::function<void(Image&)>>> cases = {
      {"free-space leaf is its own right sibling", [&](Image& im) { put_be(im.bytes(), bno_root * kBs + 12, bno_root, 4); }},
      {"inode leaf is its own right sibling", [&](Image& im) { put_be(im.bytes(), ino_root * kBs + 12, ino_root, 4); }},
      {"four billion levels", [&](Image& im) {
         put_be(im.bytes(), agf + 28, 0xFFFFFFFF, 4);
         put_be(im.bytes(), agi + 24, 0xFFFFFFFF, 4);
       }},
      {"record counts past the block", [&](Image& im) {
         put_be(im.bytes(), bno_root * kBs + 6, 0xFFFF, 2);
         put_be(im.bytes(), ino_root * kBs + 6, 0xFFFF, 2);
       }},
      {"short-form counts of garbage", [&](Image& im) {
         const uint64_t at = im.inode_at(im.g().curta_ino) + 176;
         im.bytes().at(at) = 0xFF;
         im.bytes().at(at + 1) = 0xC8;
         for (uint64_t k = 2; k < im.g().isize - 176; ++k) im.bytes().at(at + k) = static_cast<uint8_t>(k * 37);
       }},
      {"directory block of garbage", [&](Image& im) {
         const Bytes junk = test::random_bytes(kBs - 64, 3);
         std::copy(junk.begin(), junk.end(), im.bytes().begin() + static_cast<std::ptrdiff_t>(im.g().pasta_block + 64));
       }},
      {"four billion AGs on a small disk", [&](Image& im) { put_be(im.bytes(), 88, 0xFFFFFFFF, 4); }},
      {"AG headers wiped", [&](Image& im) { std::fill_n(im.bytes().begin() + 512, 1024, 0); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    Image im = base;
    damage(im);
    const test::XfsScan s = im.scan();
    EXPECT_LE(s.found.size(), 1u);
  }
}

// A cut image and a failing disk: what cannot be read is left out, the rest
// is still listed.
TEST(XfsReader, TruncatedAndFailingSources) {
  Image im(v5_image());
  Freed f;
  f.recs = {{0, im.free_block(0), 1}};
  im.put_inode(im.g().free_inodes.at(0), f);
  const Bytes& full = im.bytes();
  for (uint64_t len : {uint64_t{0}, uint64_t{100}, uint64_t{511}, uint64_t{512}, uint64_t{4096}, uint64_t{40000},
                       full.size() / 2, full.size() - 1}) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    const test::XfsScan s = test::scan_xfs_source(std::make_shared<MemorySource>(cut));
    EXPECT_LE(s.found.size(), 1u) << len;
    if (len < 512) EXPECT_FALSE(s.report.free.has_value());
  }
  for (uint64_t n : {1, 2, 3, 5, 8, 20, 60}) {
    auto src = std::make_shared<test::FaultySource>(full);
    src->fail_after_reads(n);
    const test::XfsScan s = test::scan_xfs_source(src);
    EXPECT_LE(s.found.size(), 1u) << n;
  }
  // The inode chunk unreadable: the file is gone, the free areas stay.
  auto src = std::make_shared<test::FaultySource>(full);
  src->fail_range(im.inode_at(im.g().free_inodes.at(0)), 512);
  const test::XfsScan s = test::scan_xfs_source(src);
  EXPECT_TRUE(s.found.empty());
  EXPECT_TRUE(s.report.free.has_value());
  // Short reads change nothing.
  auto slow = std::make_shared<test::FaultySource>(full);
  slow->cap_per_read(1000);
  EXPECT_EQ(test::scan_xfs_source(slow).found.size(), 1u);
}

// A stop asked while AG 3 of 8 is read gives an empty report, no free areas
// and no files; one asked during the freed-inode pass keeps the free areas.
TEST(XfsReader, StopRequests) {
  const fs::path img = proto_image("8ag", "-d agcount=8", "128M");
  ASSERT_EQ(geometry(img).agcount, 8u);
  const auto src = open_file_source(img.string());
  int calls = 0;
  test::XfsScan s = test::scan_xfs_source(src, [&] { return ++calls == 4; });
  EXPECT_TRUE(s.found.empty());
  EXPECT_FALSE(s.report.free.has_value());
  EXPECT_EQ(calls, 4);
  // Past the AG pass (one check per AG), stop at once: the free areas stay.
  calls = 0;
  s = test::scan_xfs_source(src, [&] { return ++calls > 8; });
  EXPECT_TRUE(s.found.empty());
  ASSERT_TRUE(s.report.free.has_value());
  EXPECT_EQ(*s.report.free, *test::scan_xfs_source(src).report.free);
}

// Files listed before a stop in the freed-inode pass stay listed.
TEST(XfsReader, StopDuringTheFreedInodePass) {
  Image im(v5_image());
  // The first inode chunk is full: a live file's inode is marked free in its
  // record and overwritten by a freed one, so that two chunks hold files.
  const uint64_t early = test::xfs_dir_inode(v5_image(), "/raiz_com_nome_longo_5");
  const uint64_t leaf = be32(im.bytes(), 1024 + 20) * kBs;
  const uint64_t start = be32(im.bytes(), leaf + 56);
  ASSERT_LT(start, early);
  ASSERT_LT(early - start, 64u);
  put_be(im.bytes(), leaf + 64, be64(im.bytes(), leaf + 64) | (uint64_t{1} << (early - start)), 8);
  const uint64_t late = im.g().free_inodes.back();
  ASSERT_GE(late - start, 64u);
  Freed f;
  f.recs = {{0, im.free_block(0), 1}};
  im.put_inode(early, f);
  f.recs = {{0, im.free_block(5), 1}};
  im.put_inode(late, f);
  const test::XfsScan all = im.scan();
  ASSERT_EQ(all.found.size(), 2u);
  // One check per AG, one per folder, then one per chunk with free inodes:
  // the last one is the second chunk's.
  int total = 0;
  im.scan([&] { return ++total, false; });
  int calls = 0;
  const test::XfsScan s = im.scan([&] { return ++calls == total; });
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].name, inode_name(early));
  EXPECT_TRUE(s.report.free.has_value());
}

// Folders nested past the longest path the system opens (4096 bytes) are
// not entered: a deleted name in a folder 16 levels of 250-character names
// down (4016 bytes) is found, one a level deeper is not.
TEST(XfsReader, FoldersPastTheLongestPath) {
  const fs::path img = test::cached_fixture("xfs-deep.img", kXfsReaderRecipe, [](const fs::path& dir, const fs::path& out) {
    const fs::path file = dir / "conteudo.bin";
    test::write_file(file, Bytes(100, 'x'));
    std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
    for (int level = 1; level <= 17; ++level) {
      proto += std::string(249, 'a' + static_cast<char>(level)) + std::to_string(level % 10) + " d--755 0 0\n";
      // Enough entries for a directory block at the two levels that matter.
      if (level >= 16)
        for (int i = 0; i < 45; ++i) proto += "entrada_de_nome_longo_" + std::to_string(i) + " ---644 0 0 " + file.string() + "\n";
    }
    for (int level = 1; level <= 17; ++level) proto += "$\n";
    proto += "$\n";
    test::write_text(dir / "proto", proto);
    test::run("truncate -s 16M " + shell_quote(out.string()));
    test::run(std::string(test::kSmallXfs) + "mkfs.xfs -q -d agcount=1 -p " + shell_quote((dir / "proto").string()) +
              " " + shell_quote(out.string()) + " 2>&1");
  });
  std::string path;
  std::vector<std::string> folders;
  for (int level = 1; level <= 17; ++level) {
    path += "/" + std::string(249, 'a' + static_cast<char>(level)) + std::to_string(level % 10);
    folders.push_back(path);
  }
  ASSERT_LE(folders[15].size(), 4096u);
  ASSERT_GT(folders[16].size(), 4096u);
  const Geometry& g = geometry(img, false);
  Image im(img);
  Bytes& b = im.bytes();
  for (int level : {16, 17}) {
    const uint64_t ino = g.free_inodes.at(static_cast<size_t>(level));
    Freed f;
    f.recs = {{0, im.free_block(static_cast<uint64_t>(level) * 4), 1}};
    im.put_inode(ino, f);
    uint64_t block = 0, hole = 0;
    xfs_dir_block(img, folders[static_cast<size_t>(level - 1)], block, hole);
    xfs_put_deleted(b, hole, true, ino, "funda" + std::to_string(level) + ".txt", g.ftype);
  }
  const test::XfsScan s = im.scan();
  ASSERT_EQ(s.found.size(), 2u);
  EXPECT_EQ(s.found[0].name, "funda16.txt");
  EXPECT_EQ(s.found[0].dir, folders[15]);
  EXPECT_EQ(s.found[1].name, inode_name(g.free_inodes.at(17)));
}

}  // namespace
}  // namespace zelto
