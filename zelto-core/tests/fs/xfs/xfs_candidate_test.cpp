// What the XFS reader makes of one freed inode, on volumes made by mkfs.xfs
// from a prototype file into which each test plants freed inodes, file data
// in free space and log records holding logged copies of inodes: which
// extent list it believes (the inode's own, or the log's copy of the living
// file), the size it gives, how sure it says it is, and how deleted files
// that wrote over each other's blocks are told apart.

#include <gtest/gtest.h>

#include "fs/xfs/reader.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/xfs_log_records.hpp"
#include "support/xfs_planted.hpp"

namespace zelto {
namespace {

constexpr uint64_t kCandBs = test::kXfsPlantedBlock;

// A record in blocks of the largest free run (file offset, block, count,
// unwritten).
using PlantedRecord = std::array<uint64_t, 4>;

std::vector<XfsExtent> records_at(const test::XfsImage& im, const std::vector<PlantedRecord>& recs) {
  std::vector<XfsExtent> out;
  for (const auto& r : recs) out.push_back({r[0], im.free_block(r[1]), r[2], r[3] != 0});
  return out;
}

// The bytes a list of records gives, block k of the free run holding
// random_bytes(kCandBs, k), up to `size`.
Bytes bytes_of(const std::vector<PlantedRecord>& recs, uint64_t size) {
  Bytes out(size, 0);
  for (const auto& r : recs) {
    for (uint64_t k = 0; k < r[2] && r[3] == 0; ++k) {
      const uint64_t at = (r[0] + k) * kCandBs;
      if (at >= size) break;
      const Bytes b = test::random_bytes(kCandBs, r[1] + k);
      std::copy_n(b.begin(), std::min<uint64_t>(kCandBs, size - at), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return out;
}

struct LoggedCase {
  std::string what;
  std::vector<PlantedRecord> own;  // left in the freed inode
  // Logged copies of the same inode, oldest first: mode, size, records.
  std::vector<std::tuple<uint16_t, uint64_t, std::vector<PlantedRecord>>> logged;
  std::vector<PlantedRecord> file;  // the records the file is read from
  uint64_t size;
  Confidence conf;
  std::string note;
};

TEST(XfsCandidate, TheFreedInodeAndTheLog) {
  const std::string free_note = kXfsFreeNote, log_note = kXfsLogNote;
  const std::vector<PlantedRecord> sparse = {{0, 0, 2, 0}, {5, 10, 2, 0}};
  const std::vector<PlantedRecord> grown = {{0, 0, 2, 0}, {2, 10, 3, 0}};
  const std::vector<LoggedCase> cases = {
      {"the inode's holes, unconfirmed", sparse, {}, sparse, 7 * kCandBs, Confidence::Low,
       free_note + kXfsLostSizeSuffix + kXfsHoleTailSuffix},
      {"the inode's holes, confirmed by the log", sparse, {{0x81A4, 6 * kCandBs + 100, sparse}}, sparse,
       6 * kCandBs + 100, Confidence::Medium, free_note},
      {"a newer list of the same file in the log", {{0, 0, 2, 0}}, {{0x81A4, 5 * kCandBs - 50, grown}}, grown,
       5 * kCandBs - 50, Confidence::Medium, log_note},
      {"another file's copy in the log", {{0, 0, 2, 0}}, {{0x81A4, 3 * kCandBs, {{0, 20, 3, 0}}}}, {{0, 0, 2, 0}},
       2 * kCandBs, Confidence::Medium, free_note + kXfsLostSizeSuffix},
      {"only a copy made while it was being deleted", {}, {{0x81A4, 0, {{0, 0, 3, 0}}}}, {{0, 0, 3, 0}}, 3 * kCandBs,
       Confidence::Low, log_note + kXfsLostSizeSuffix + kXfsDeletingCopySuffix},
      {"the living copy before a later one made while deleting", {},
       {{0x81A4, 5 * kCandBs - 7, grown}, {0x81A4, 0, {{0, 0, 2, 0}}}}, grown, 5 * kCandBs - 7, Confidence::Medium,
       log_note},
      {"a size past a list cut short is not believed", {}, {{0x81A4, 9 * kCandBs, {{0, 0, 2, 0}, {2, 10, 1 << 20, 0}}}},
       {{0, 0, 2, 0}}, 2 * kCandBs, Confidence::Medium, log_note + kXfsLostSizeSuffix},
      {"a size past the last record: a hole at the end", {}, {{0x81A4, 4 * kCandBs, {{0, 0, 2, 0}}}}, {{0, 0, 2, 0}},
       4 * kCandBs, Confidence::Medium, log_note},
      {"preallocated past one written block", {}, {{0x81A4, 3 * kCandBs, {{0, 0, 1, 0}, {1, 1, 2, 1}}}},
       {{0, 0, 1, 0}, {1, 1, 2, 1}}, 3 * kCandBs, Confidence::Medium, log_note},
      {"only preallocated: nothing listed", {}, {{0x81A4, 3 * kCandBs, {{0, 0, 3, 1}}}}, {}, 0, Confidence::Low, ""},
  };
  for (const LoggedCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::XfsImage im(test::xfs_v5_image());
    const uint64_t ino = im.g().free_inodes.at(3);
    for (uint64_t k = 0; k < 30; ++k) im.put_data(im.free_block(k), test::random_bytes(kCandBs, k));
    test::XfsFreed f;
    f.recs = records_at(im, c.own);
    im.put_inode(ino, f);
    std::vector<test::XfsPlantedCopy> copies;
    for (const auto& [mode, size, recs] : c.logged) copies.push_back({ino, mode, 1, size, 0, records_at(im, recs)});
    if (!copies.empty()) im.put_log(test::xfs_log_records(copies));
    const test::XfsScan s = im.scan();
    if (c.file.empty()) {
      EXPECT_TRUE(s.found.empty());
      continue;
    }
    ASSERT_EQ(s.found.size(), 1u);
    const Found& got = s.found[0];
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.confidence, c.conf);
    EXPECT_EQ(got.note, c.note);
    EXPECT_TRUE(test::xfs_found_bytes(*s.source, got) == bytes_of(c.file, c.size));
  }
}

// A logged copy made before the freed inode's own last modification shows
// the file as it was then (a file rewritten from size 0 is logged without a
// size until its data is written, so the last copy of the living file may
// be of the contents before): it never stands for the newer inode.
TEST(XfsCandidate, AnOlderLoggedCopyNeverStandsForTheNewerInode) {
  const std::string free_note = kXfsFreeNote, log_note = kXfsLogNote;
  const std::vector<PlantedRecord> first = {{0, 0, 2, 0}};
  const std::vector<PlantedRecord> rewritten = {{0, 0, 3, 0}, {3, 10, 2, 0}};
  struct Case {
    std::string what;
    std::vector<PlantedRecord> own;
    uint32_t copy_mtime;
    std::vector<PlantedRecord> file;
    uint64_t size;
    Confidence conf;
    std::string note;
    uint32_t modified;
    bool rewritten_copy = false;  // a newer copy of size 0 lists the rewritten records
  };
  const std::vector<Case> cases = {
      {"an older copy of the same first block", rewritten, 1000, rewritten, 5 * kCandBs, Confidence::Medium,
       free_note + kXfsLostSizeSuffix, 2000},
      {"a copy of the same time stands", rewritten, 2000, first, 2 * kCandBs - 10, Confidence::Medium, log_note, 2000},
      {"a newer copy stands", rewritten, 3000, first, 2 * kCandBs - 10, Confidence::Medium, log_note, 3000},
      {"only an older copy: low, with the inode's time", {}, 1000, first, 2 * kCandBs - 10, Confidence::Low,
       log_note + kXfsOlderCopySuffix, 2000},
      // Rewritten from size 0 at 2000: logged without a size, so the copy of
      // the living file is the one of 1000, but the newer one is of later
      // contents.
      {"a newer copy of later contents logged without a size", {}, 1000, rewritten, 5 * kCandBs, Confidence::Low,
       log_note + kXfsLostSizeSuffix + kXfsDeletingCopySuffix, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::XfsImage im(test::xfs_v5_image());
    const uint64_t ino = im.g().free_inodes.at(3);
    for (uint64_t k = 0; k < 30; ++k) im.put_data(im.free_block(k), test::random_bytes(kCandBs, k));
    test::XfsFreed f;
    f.recs = records_at(im, c.own);
    f.mtime = 2000;
    im.put_inode(ino, f);
    std::vector<test::XfsPlantedCopy> copies = {{ino, 0x81A4, 1, 2 * kCandBs - 10, c.copy_mtime, records_at(im, first)}};
    if (c.rewritten_copy) copies.push_back({ino, 0x81A4, 1, 0, 2000, records_at(im, rewritten)});
    im.put_log(test::xfs_log_records(copies));
    const test::XfsScan s = im.scan();
    ASSERT_EQ(s.found.size(), 1u);
    const Found& got = s.found[0];
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.confidence, c.conf);
    EXPECT_EQ(got.note, c.note);
    EXPECT_EQ(got.modified, std::optional<int64_t>(c.modified));
    EXPECT_TRUE(test::xfs_found_bytes(*s.source, got) == bytes_of(c.file, c.size));
  }
}

// A hole past where the probe finds the file's end raises no doubt: the
// records after it are not part of the file.
TEST(XfsCandidate, AHolePastTheProbedEnd) {
  const Bytes jpeg = test::jpeg_file(1200);
  test::XfsImage im(test::xfs_v5_image());
  Bytes head = jpeg;
  head.resize(kCandBs, 0x55);
  im.put_data(im.free_block(0), head);
  test::XfsFreed f;
  f.recs = {{0, im.free_block(0), 2}, {6, im.free_block(10), 1}};
  const uint64_t ino = im.g().free_inodes.at(0);
  im.put_inode(ino, f);
  test::xfs_put_deleted(im.bytes(), im.g().pasta_hole, true, ino, "foto.jpg", im.g().ftype);
  const test::XfsScan s = im.scan();
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].size, jpeg.size());
  EXPECT_EQ(s.found[0].confidence, Confidence::High);
  EXPECT_EQ(s.found[0].note, kXfsFreeNote);
  EXPECT_TRUE(test::xfs_found_bytes(*s.source, s.found[0]) == jpeg);
}

// Two deleted files whose blocks overlap: the one modified later wrote
// last; the other is low. When both data start at the same block only the
// newer is listed; when neither is newer, both are in doubt.
TEST(XfsCandidate, DeletedFilesWrittenOverEachOther) {
  struct Case {
    std::string what;
    uint32_t first_mtime, second_mtime;
    uint64_t second_start;  // block of the free run where the second file's data starts
    std::vector<std::pair<size_t, Confidence>> listed;  // (which file, confidence) in order
  };
  const std::vector<Case> cases = {
      {"the second wrote over the first's end", 1000, 2000, 2, {{0, Confidence::Low}, {1, Confidence::Medium}}},
      {"the first is the newer", 2000, 1000, 2, {{0, Confidence::Medium}, {1, Confidence::Low}}},
      {"equally new", 1000, 1000, 2, {{0, Confidence::Low}, {1, Confidence::Low}}},
      {"the same start, the second newer", 1000, 2000, 0, {{1, Confidence::Medium}}},
      {"the same start, the first newer", 2000, 1000, 0, {{0, Confidence::Medium}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::XfsImage im(test::xfs_v5_image());
    const auto& fi = im.g().free_inodes;
    for (uint64_t k = 0; k < 8; ++k) im.put_data(im.free_block(k), test::random_bytes(kCandBs, k));
    test::XfsFreed first, second;
    first.mtime = c.first_mtime;
    first.recs = {{0, im.free_block(0), 4}};
    second.mtime = c.second_mtime;
    second.recs = {{0, im.free_block(c.second_start), 4}};
    const uint64_t inos[2] = {fi.at(2), fi.at(4)};
    im.put_inode(inos[0], first);
    im.put_inode(inos[1], second);
    const test::XfsScan s = im.scan();
    ASSERT_EQ(s.found.size(), c.listed.size());
    for (size_t k = 0; k < c.listed.size(); ++k) {
      const Found& got = s.found[k];
      EXPECT_EQ(got.name, "inode_" + std::to_string(inos[c.listed[k].first]));
      EXPECT_EQ(got.confidence, c.listed[k].second);
      EXPECT_EQ(got.note.value_or("").starts_with(kXfsReusedNote), c.listed[k].second == Confidence::Low);
    }
  }
}

}  // namespace
}  // namespace zelto
