// Carving in the runs of the files a file system lists: what a hit at a
// listed file's start or inside it becomes, by what the file's own whole
// check says of it, and that finding a listed file again never raises it.
#include "scan/listed_files.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "limits.hpp"
#include "scan/carve.hpp"
#include "support/carve_builders.hpp"
#include "support/recording_sink.hpp"

namespace zelto {
namespace {

using test::MiB;

Found listed(uint64_t id, const std::string& ext, Confidence c, std::vector<Extent> runs, uint64_t size) {
  Found f;
  f.id = id;
  f.name = "f" + std::to_string(id) + "." + ext;
  f.ext = ext;
  f.origin = Origin::Fat;
  f.confidence = c;
  f.size = size;
  f.data.v = DataLoc::Extents{std::move(runs)};
  return f;
}

std::string describe(const Found& f) {
  const Extent& e = std::get<DataLoc::Extents>(f.data.v).extents.at(0);
  return f.name + " " + std::to_string(e.offset) + "+" + std::to_string(f.size) + " " +
         std::string(enum_name(f.confidence));
}

struct Hit {
  uint64_t at;
  CarveHit hit;
  HitAnswer::Kind answer;
};

TEST(ListedFilesInCarving, WhatAHitInAListedFileBecomes) {
  using K = HitAnswer::Kind;
  const Bytes png = test::png_file(20000);
  const uint64_t n = png.size();
  // The same picture, then 12 KiB of something else inside the listed size.
  const uint64_t longer = n + 12288;
  const Bytes other = test::png_file(3000);
  struct Case {
    std::string name;
    Found file;
    std::vector<std::pair<uint64_t, Bytes>> disk;
    std::vector<Hit> hits;
    std::vector<std::string> found;
    std::vector<std::pair<uint64_t, WholeCheck>> checked;
  };
  const uint64_t at = 64 * 1024;
  const Case cases[] = {
      {"checked whole, its runs are its own: its start merges, a header inside is a part of it",
       listed(7, "png", Confidence::High, {{at, n, false}}, n),
       {{at, png}},
       {{at, {"png", n, Confidence::High}, K::Taken}, {at + 4096, {"jpg", 5000, Confidence::High}, K::Rejected}},
       {},
       {{7, WholeCheck::Whole}}},
      {"its format ends before it does: a header at its start of another length and one inside are files of their own",
       listed(7, "png", Confidence::High, {{at, longer, false}}, longer),
       {{at, png}, {at + n + 512, other}},
       {{at, {"png", n, Confidence::High}, K::Taken}, {at + n + 512, {"png", other.size(), Confidence::High}, K::Taken}},
       {"arquivo_100.png " + std::to_string(at) + "+" + std::to_string(n) + " high",
        "arquivo_101.png " + std::to_string(at + n + 512) + "+" + std::to_string(other.size()) + " high"},
       {{7, WholeCheck::Shorter}}},
      {"one its listing doubts is not checked: a header at its start of another length and one inside are files of "
       "their own",
       listed(7, "png", Confidence::Low, {{at, longer, false}}, longer),
       {{at, png}, {at + n + 512, other}},
       {{at, {"png", n, Confidence::High}, K::Taken}, {at + n + 512, {"png", other.size(), Confidence::High}, K::Taken}},
       {"arquivo_100.png " + std::to_string(at) + "+" + std::to_string(n) + " high",
        "arquivo_101.png " + std::to_string(at + n + 512) + "+" + std::to_string(other.size()) + " high"},
       {}},
      {"a header at its start walking in one run exactly to its size merges and does not raise it; its runs are then "
       "its own",
       listed(7, "png", Confidence::Low, {{at, n, false}}, n),
       {{at, png}},
       {{at, {"png", n, Confidence::High}, K::Taken}, {at + 4096, {"png", 300, Confidence::High}, K::Rejected}},
       {},
       {}},
      {"one of a format without a signature is not checked, and a higher hit at its start does not raise it",
       listed(7, "dat", Confidence::Medium, {{at, n, false}}, n),
       {{at, png}},
       {{at, {"png", n, Confidence::High}, K::Taken}},
       {},
       {}},
      // Fragmented: the bytes in a row from its start are not all its own,
      // so the header's walk checks nothing of it.
      {"a fragmented file the check cannot tell: a header at its start of its length does not make its runs its own",
       listed(7, "dat", Confidence::Medium, {{at, 8192, false}, {at + 32768, n - 8192, false}}, n),
       {{at, png}},
       {{at, {"png", n, Confidence::High}, K::Taken}, {at + 4096, {"png", 300, Confidence::High}, K::Taken}},
       {"arquivo_100.png " + std::to_string(at + 4096) + "+300 high"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SparseSource src(4 * MiB);
    for (const auto& [off, bytes] : c.disk) src.put(off, bytes);
    test::RecordingSink job;
    std::atomic<uint64_t> next_id{100};
    KnownStarts starts;
    note_known_start(starts, at, c.file.id, c.file.confidence);
    ListedFiles files;
    files.add(c.file);
    CarveSink sink(src, job, next_id, starts, {}, 0, 0, &files);
    for (const Hit& h : c.hits) EXPECT_EQ(sink.on_carve_hit(h.at, h.hit).kind, h.answer) << h.at;
    std::vector<std::string> found;
    for (const Found& f : job.found) found.push_back(describe(f));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(job.checked, c.checked);
    EXPECT_TRUE(job.raised.empty());
    // The repair pass keeps out of every listed file's runs all the same.
    EXPECT_EQ(sink.known_extents(), normalize_extents(std::get<DataLoc::Extents>(c.file.data.v).extents));
  }
}

// A file too large for the check, whose header at its start walks in one
// run exactly to its size: that walk checked its bytes, and its runs are its
// own from then on.
TEST(ListedFilesInCarving, AHeaderWalkingExactlyToAnUncheckedFilesSizeMakesItsRunsItsOwn) {
  const uint64_t size = limits::kDiscoveredCheckBytes + MiB;
  const uint64_t at = MiB;
  test::SparseSource src(at + size + MiB);
  test::RecordingSink job;
  std::atomic<uint64_t> next_id{100};
  KnownStarts starts;
  const Found video = listed(7, "mp4", Confidence::High, {{at, size, false}}, size);
  note_known_start(starts, at, 7, Confidence::High);
  ListedFiles files;
  files.add(video);
  CarveSink sink(src, job, next_id, starts, {}, 0, 0, &files);
  // Inside before its start was met: the check could not tell, nothing holds.
  EXPECT_EQ(sink.on_carve_hit(at + 4096, {"jpg", 300, Confidence::Medium}).kind, HitAnswer::Kind::Taken);
  EXPECT_EQ(sink.on_carve_hit(at, {"mp4", size, Confidence::High}).kind, HitAnswer::Kind::Taken);
  EXPECT_EQ(sink.on_carve_hit(at + 2 * MiB, {"jpg", 300, Confidence::Medium}).kind, HitAnswer::Kind::Rejected);
  EXPECT_EQ(job.checked, (std::vector<std::pair<uint64_t, WholeCheck>>{{7, WholeCheck::Unchecked}}));
  ASSERT_EQ(job.found.size(), 1u);
  EXPECT_EQ(describe(job.found[0]), "arquivo_100.jpg " + std::to_string(at + 4096) + "+300 medium");
}

// Listed files whose runs overlap (a card's deleted entries pointing at the
// same clusters): a hit there is a part of whichever of them holds its runs,
// and each file is checked once however many hits meet it.
TEST(ListedFilesInCarving, OverlappingListedFilesAreEachCheckedOnce) {
  const Bytes png = test::png_file(20000);
  const uint64_t n = png.size();
  test::SparseSource src(4 * MiB);
  src.put(MiB, png);
  test::RecordingSink job;
  ListedFiles files;
  // One cut short (its picture needs more than its size: nothing the check
  // can end) over the whole one.
  files.add(listed(1, "png", Confidence::High, {{MiB, n - 4096, false}}, n - 4096));
  files.add(listed(2, "png", Confidence::High, {{MiB, n, false}}, n));
  files.add(listed(3, "jpg", Confidence::Low, {{MiB + 8192, 40000, false}}, 40000));
  for (int round = 0; round < 2; ++round)
    for (uint64_t off = MiB + 512; off < MiB + n; off += 4096) EXPECT_TRUE(files.holds(src, job, off)) << off;
  EXPECT_FALSE(files.holds(src, job, MiB + n + 512));
  EXPECT_FALSE(files.holds(src, job, MiB - 512));
  std::sort(job.checked.begin(), job.checked.end());
  EXPECT_EQ(job.checked, (std::vector<std::pair<uint64_t, WholeCheck>>{{1, WholeCheck::Unchecked}, {2, WholeCheck::Whole}}));
}

}  // namespace
}  // namespace zelto
