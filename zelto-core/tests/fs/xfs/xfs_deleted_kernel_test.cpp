// Deleted files as the running kernel leaves them on XFS volumes it made,
// filled and emptied through a loop mount: names in merged free regions of a
// directory block, folders removed whole (their directory inodes and inode
// chunks freed), and files deleted before their inodes were ever written
// back, whose extents only the log still holds; sparse and preallocated
// files. The oracle is what was written: every file's bytes (by SHA-256) and
// the names it was created with; the inode B+trees as xfs_db prints them
// tell which chunks were freed, the kernel's own map (xfs_io bmap) and
// xfs_db's reading of a freed inode where a file's extents lay.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fs/xfs/log.hpp"
#include "fs/xfs/reader.hpp"
#include "limits.hpp"
#include "support/tools.hpp"
#include "support/xfs_images.hpp"
#include "support/xfs_sparse.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

bool is_dir_block(const Bytes& b) {
  static const std::set<std::string> magics = {"XD2B", "XD2D", "XDB3", "XDD3"};
  return b.size() >= 4 && magics.contains(std::string(b.begin(), b.begin() + 4));
}

class XfsDeleted : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::loop_mount_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    test::require_tool("mkfs.xfs");
    test::require_tool("xfs_db");
    test::require_tool("fsfreeze");
  }

  // The found files by the SHA-256 of their bytes.
  static std::map<std::string, const Found*> by_hash(const test::XfsScan& s) {
    std::map<std::string, const Found*> m;
    for (const Found& f : s.found) m.emplace(test::sha256_hex(test::xfs_found_bytes(*s.source, f)), &f);
    return m;
  }
};

// Two entries of /blocos deleted back to front lie in one free region, the
// second behind a free tag of its own: both keep their names.
TEST_F(XfsDeleted, EntriesInOneMergedFreeRegionKeepTheirNames) {
  const test::XfsKernelVolume v = test::xfs_written_back_volume();
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  int checked = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (g.dir != "/blocos") continue;
    ++checked;
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.name;
    EXPECT_EQ(it->second->name, g.name);
    EXPECT_EQ(it->second->dir, g.dir);
  }
  EXPECT_EQ(checked, 4);
}

// A removed folder's directory inodes are never listed as files; the names
// their blocks (or their short-form areas) still hold name the files that
// were in them, in their folders.
TEST_F(XfsDeleted, FreedDirectoriesNameTheirFilesAndAreNoFiles) {
  const test::XfsKernelVolume v = test::xfs_written_back_volume();
  const test::XfsScan s = test::scan_xfs_file(v.image);
  for (const Found& f : s.found)
    EXPECT_FALSE(is_dir_block(test::xfs_found_bytes(*s.source, f))) << f.name << " is a directory's block";
  const auto found = by_hash(s);
  int checked = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (g.dir == "/blocos") continue;
    ++checked;
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.dir << "/" << g.name;
    EXPECT_EQ(it->second->name, g.name);
    EXPECT_EQ(it->second->dir, g.dir);
  }
  EXPECT_EQ(checked, 130);
  EXPECT_TRUE(s.report.warnings.empty()) << s.report.warnings.front();
}

// The chunks whose inodes were all removed are gone from the inode B+trees
// (as xfs_db lists them); their inodes, found by their magic in free space,
// still give their files from their own extent lists.
TEST_F(XfsDeleted, FreedInodeChunksAreFoundInFreeSpace) {
  const test::XfsKernelVolume v = test::xfs_written_back_volume();
  const uint64_t ags = test::xfs_db_number(v.image, "-c 'sb 0'", "agcount");
  const uint64_t agino_bits =
      test::xfs_db_number(v.image, "-c 'sb 0'", "agblklog") + test::xfs_db_number(v.image, "-c 'sb 0'", "inopblog");
  std::set<uint64_t> listed;  // first inode of every chunk the trees list
  for (uint64_t ag = 0; ag < ags; ++ag) {
    for (const auto& r : test::xfs_db_recs(v.image, "-c 'agi " + std::to_string(ag) + "' -c 'addr root'"))
      listed.insert((ag << agino_bits) + r.at(0));
  }
  const auto in_listed_chunk = [&](uint64_t ino) {
    auto it = listed.upper_bound(ino);
    return it != listed.begin() && ino - *std::prev(it) < 64;
  };
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  int unlisted = 0;
  for (const test::XfsGoneFile& g : v.gone) {
    if (in_listed_chunk(g.inode)) continue;
    ++unlisted;
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.name << " (inode " << g.inode << ")";
    EXPECT_EQ(it->second->note, kXfsFreeNote) << g.name;
    EXPECT_NE(it->second->confidence, Confidence::Low) << g.name;  // medium: .bin has no signature
  }
  EXPECT_GE(unlisted, 64) << "no inode chunk was freed whole";
}

// Deleted before writeback: the inodes at home hold no extents, the log's
// copies do. Every file comes back whole, with its size, marked as coming
// from the log; those deleted from a live folder keep their names.
TEST_F(XfsDeleted, FilesDeletedBeforeWritebackComeBackFromTheLog) {
  const test::XfsKernelVolume v = test::xfs_before_writeback_volume();
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  for (const test::XfsGoneFile& g : v.gone) {
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.dir << "/" << g.name;
    EXPECT_EQ(it->second->size, g.bytes.size());
    EXPECT_EQ(it->second->note, kXfsLogNote) << g.name;
    EXPECT_NE(it->second->confidence, Confidence::Low) << g.name;  // medium: .bin has no signature
    if (g.dir == "/viva") {
      EXPECT_EQ(it->second->name, g.name);
      EXPECT_EQ(it->second->dir, g.dir);
    }
  }
  EXPECT_EQ(s.found.size(), v.gone.size());
  EXPECT_TRUE(s.report.warnings.empty()) << s.report.warnings.front();
}

// A log that has wrapped onto itself (xfs_logprint shows records of a later
// cycle at its start) still gives the newest copies: its oldest records are
// read first, from where the cycle changes, and a record that runs over the
// log's end is joined with its part at the start.
TEST_F(XfsDeleted, AWrappedLogGivesTheNewestCopies) {
  test::require_tool("xfs_logprint");
  const test::XfsKernelVolume v = test::xfs_wrapped_log_volume();
  const std::string records = test::run("xfs_logprint -d " + test::shell_quoted(v.image) + " 2>&1");
  EXPECT_NE(records.find("HEADER Cycle 2"), std::string::npos) << "the log never wrapped";
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto found = by_hash(s);
  for (const test::XfsGoneFile& g : v.gone) {
    const auto it = found.find(test::sha256_hex(g.bytes));
    ASSERT_NE(it, found.end()) << g.name;
    EXPECT_EQ(it->second->name, g.name);
    EXPECT_EQ(it->second->note, kXfsLogNote) << g.name;
  }
}

// The file a sparse volume's truth names: by its name in /dados, else by its
// inode number; null when not listed.
const Found* sparse_found(const test::XfsScan& s, const test::XfsSparseFile& f) {
  if (const Found* got = test::xfs_find(s.found, "/dados", f.name)) return got;
  return test::xfs_find(s.found, "", "inode_" + std::to_string(f.inode));
}

std::vector<Extent> found_runs(const Found& f) {
  const auto* x = std::get_if<DataLoc::Extents>(&f.data.v);
  return x ? x->extents : std::vector<Extent>{};
}

// Nothing listed at medium or high differs from what was written. Answers
// the SHA-256 of every file listed, by id.
std::map<uint64_t, std::string> expect_claims_hold(const test::XfsScan& s, const test::XfsSparseVolume& v) {
  const std::set<std::string> truths = {test::sha256_hex(v.old_file.bytes), test::sha256_hex(v.prealloc.bytes),
                                        test::sha256_hex(v.sparse.bytes), test::sha256_hex(v.many.bytes)};
  std::map<uint64_t, std::string> hashes;
  for (const Found& f : s.found) {
    const std::string h = hashes[f.id] = test::sha256_hex(test::xfs_found_bytes(*s.source, f));
    if (f.confidence == Confidence::Low) continue;
    EXPECT_TRUE(truths.contains(h)) << f.dir.value_or("") << "/" << f.name << " at "
                                    << static_cast<int>(f.confidence) << ": " << f.note.value_or("");
  }
  return hashes;
}

class XfsSparse : public XfsDeleted, public ::testing::WithParamInterface<test::XfsDeletion> {};

// A sparse file (64 KiB, an 8 MiB hole, 64 KiB, a 90 MiB hole, 64 KiB) and a
// file preallocated over an earlier deleted file's blocks with one block
// written come back whole, holes and the unwritten rest as zeros (not the
// earlier file's bytes, which its blocks still hold), with their sizes,
// where the kernel had mapped them: from the freed inodes once written
// home, else from the log.
TEST_P(XfsSparse, SparseAndPreallocatedFilesComeBackWhole) {
  const test::XfsSparseVolume v = test::xfs_sparse_volume(GetParam());
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto hashes = expect_claims_hold(s, v);
  const bool home = GetParam() == test::XfsDeletion::kWrittenBack;
  for (const test::XfsSparseFile* f : {&v.sparse, &v.prealloc}) {
    SCOPED_TRACE(f->name);
    const Found* got = sparse_found(s, *f);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name, f->name);
    EXPECT_EQ(got->size, f->bytes.size());
    EXPECT_EQ(hashes.at(got->id), test::sha256_hex(f->bytes));
    EXPECT_EQ(got->confidence, Confidence::Medium);  // high, but .bin promises no signature
    EXPECT_EQ(got->note, home ? kXfsFreeNote : kXfsLogNote);
    ASSERT_FALSE(f->mapped.empty());
    EXPECT_EQ(found_runs(*got), f->mapped);
    if (home) {
      // xfs_db reads the same records in the freed inode.
      std::vector<Extent> db;
      uint64_t end = 0;
      for (const XfsExtent& e : test::xfs_db_freed_records(v.image, f->inode)) {
        const uint64_t from = e.file_offset * 4096;
        if (from > end) db.push_back({0, from - end, true});
        db.push_back({test::xfs_db_byte(v.image, "fsb " + std::to_string(e.start)), e.count * 4096, e.unwritten});
        end = from + e.count * 4096;
      }
      EXPECT_EQ(found_runs(*got), db);
    }
  }
  // The file of more extents than its inode holds: the log keeps the root
  // of its extent tree, whose block lists them all.
  {
    const Found* got = sparse_found(s, v.many);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name, v.many.name);
    EXPECT_EQ(got->size, v.many.bytes.size());
    EXPECT_EQ(hashes.at(got->id), test::sha256_hex(v.many.bytes));
    EXPECT_EQ(got->confidence, Confidence::Medium);  // high, but .bin promises no signature
    EXPECT_EQ(got->note, kXfsLogNote);
    ASSERT_GT(v.many.mapped.size(), 21u * 2);  // pieces and holes: more extents than the inode holds
    EXPECT_EQ(found_runs(*got), v.many.mapped);
  }
  // The preallocated file's unwritten blocks hold the earlier file's bytes.
  const std::vector<Extent>& pre = v.prealloc.mapped;
  ASSERT_EQ(pre.size(), 2u);
  ASSERT_TRUE(pre[1].sparse);
  const Bytes stale = read_range(*s.source, pre[1].offset, 4096);
  EXPECT_TRUE(std::any_of(stale.begin(), stale.end(), [](uint8_t b) { return b != 0; }))
      << "the preallocation did not land on the earlier file's blocks";
}

// Deleted before anything was written back: the sparse file never reached
// the disk, and the log knows the preallocated file only as preallocated
// (its written block stayed in memory). Neither is listed (nor the file of
// many extents at more than low); the earlier file,
// whose blocks no data was written over, comes back from the log as it was.
TEST_F(XfsDeleted, FilesWhoseDataNeverReachedTheDiskAreNotListed) {
  const test::XfsSparseVolume v = test::xfs_sparse_volume(test::XfsDeletion::kUnsynced);
  const test::XfsScan s = test::scan_xfs_file(v.image);
  const auto hashes = expect_claims_hold(s, v);
  EXPECT_EQ(sparse_found(s, v.sparse), nullptr);
  EXPECT_EQ(sparse_found(s, v.prealloc), nullptr);
  // The log knows the file of many extents only as preallocated ranges and
  // holes, logged before its last writes: at most low, saying so.
  if (const Found* many = sparse_found(s, v.many)) {
    EXPECT_EQ(many->confidence, Confidence::Low);
    const std::string note = many->note.value_or("");
    EXPECT_TRUE(note.ends_with(kXfsOlderCopySuffix) || note.ends_with(kXfsDeletingCopySuffix)) << note;
  }
  const Found* old = sparse_found(s, v.old_file);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(hashes.at(old->id), test::sha256_hex(v.old_file.bytes));
  EXPECT_EQ(old->note, kXfsLogNote);
}

// The tree of the file of many extents as the log holds it, then hostile
// roots and a damaged log: nothing is read past its buffers, no block that
// does not name the inode as its owner is taken, and the walks end.
TEST_F(XfsDeleted, LoggedExtentTreesAndHostileRoots) {
  const test::XfsSparseVolume v = test::xfs_sparse_volume(test::XfsDeletion::kSynced);
  const auto vol = xfs_read_volume(open_file_source(v.image.string()), 0);
  ASSERT_TRUE(vol.has_value());
  const XfsLogScan log = xfs_log_inodes(*vol, {});
  ASSERT_TRUE(log.copies.contains(v.many.inode));
  const XfsLogInode& copy = log.copies.at(v.many.inode);
  ASSERT_FALSE(copy.btree_root.empty());
  const std::vector<XfsExtent> tree = xfs_logged_tree_extents(*vol, log, v.many.inode, copy);
  EXPECT_EQ(tree.size(), 23u);
  // Another inode's tree: no block names it as its owner.
  EXPECT_TRUE(xfs_logged_tree_extents(*vol, log, v.many.inode + 1, copy).empty());
  const auto root_with = [&](auto&& change) {
    XfsLogInode c = copy;
    change(c.btree_root);
    return xfs_logged_tree_extents(*vol, log, v.many.inode, c);
  };
  const auto put16 = [](Bytes& b, size_t at, uint16_t x) { b[at] = static_cast<uint8_t>(x >> 8), b[at + 1] = static_cast<uint8_t>(x); };
  EXPECT_TRUE(root_with([](Bytes& r) { r[0] = 'X'; }).empty());
  EXPECT_TRUE(root_with([&](Bytes& r) { put16(r, 4, 0); }).empty());                 // a root at level 0
  EXPECT_TRUE(root_with([&](Bytes& r) { put16(r, 4, 200); }).empty());               // deeper than any tree
  EXPECT_TRUE(root_with([&](Bytes& r) { put16(r, 6, 0xFFFF); }).empty());            // more pointers than fit
  EXPECT_TRUE(root_with([&](Bytes& r) { put16(r, 4, 2); }).empty());                 // the block is at level 0
  EXPECT_TRUE(root_with([](Bytes& r) { r.resize(80); }).empty());                    // cut short
  EXPECT_TRUE(root_with([](Bytes& r) { std::fill(r.end() - 8, r.end(), 0xFF); }).empty());  // past the volume
  // A damaged log: the scan and the walks of whatever roots it keeps end.
  const uint64_t at = *vol->fsblock_offset(vol->log_start);
  const Bytes whole = read_range(*vol->source, at, uint64_t{vol->log_blocks} * vol->block_size);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    Bytes bad(whole.begin(), whole.begin() + (256 << 10));
    for (int k = 0; k < 128; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    const MemorySource src(std::move(bad));
    const XfsLogScan scan = xfs_log_scan(src, 0, 256 << 10, {});
    EXPECT_LE(scan.tree_block_count, limits::kMaxXfsLogTreeBlocks);
    for (const auto& [ino, c] : scan.copies) EXPECT_LE(xfs_logged_tree_extents(*vol, scan, ino, c).size(), limits::kMaxXfsExtents + 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Deletions, XfsSparse,
                         ::testing::Values(test::XfsDeletion::kWrittenBack, test::XfsDeletion::kSynced),
                         [](const auto& p) {
                           return p.param == test::XfsDeletion::kWrittenBack ? std::string("WrittenBack")
                                                                              : std::string("Synced");
                         });

}  // namespace
}  // namespace zelto
