/*
 * Exercises the repair pass that follows carving, for videos that lost their index and for JPEGs
 * broken into pieces. A hit given to the sink becomes a found file and, when it looks incomplete,
 * also a candidate in the repair queue; run_repair_pass works through that queue and reports
 * successes in job.updated. The video tests replace the rebuilder with Double, so they pin the
 * order of donors and the layout of the result. The JPEG tests put encoded pictures on a disk in
 * clusters and compare the runs found. Where they call the pass themselves, on_carve_window must
 * have seen the disk first.
 */
#include "scan/repair.hpp"

#include <gtest/gtest.h>

#include "scan/driver.hpp"
#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/carve_pass.hpp"
#include "support/fragmented_disk.hpp"
#include "support/jpeg_photos.hpp"

#include "support/carve_builders.hpp"
#include "support/faulty_source.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::RecordingSink;

// Configurations the double hands out are told apart by identity only; the
// pass never looks inside one.
CodecConfigPtr tag(const char* label) { return CodecConfigPtr(std::shared_ptr<void>(), reinterpret_cast<const CodecConfig*>(label)); }
// Reads the pointer back as the text it was made from, so it must be given nothing but null or a
// pointer from tag. Null gives "none", the same word that works uses for a rebuild without a
// donor.
std::string label_of(const CodecConfig* c) { return c ? reinterpret_cast<const char*>(c) : "none"; }

// A rebuilder double: configurations live at given offsets, and a rebuild
// succeeds only with the donor named `works` ("none": without a donor).
struct Double {
  // The handles passed out point straight into these strings and own nothing, so an entry must
  // stay in place and unchanged while the pass holds its donor.
  std::map<uint64_t, std::string> configs;  // offset → label
  // A word that matches no label, such as "nothing", makes every rebuild fail and so brings out
  // the full list of donors.
  std::string works;
  std::vector<uint64_t> asked;              // offsets find_codec_config was asked about
  std::vector<std::string> tried;           // donors rebuild_mp4 was called with
  std::vector<std::string> labels;          // storage for the labels handed out
  // The new index is the four bytes "moov", 32 bytes of the old header are kept, and the payload
  // runs from 100000 to 160000; then come 120 frames, 29.97 fps and 640x480.
  RebuiltIndex answer{Bytes{'m', 'o', 'o', 'v'}, 32, 100000, 160000, 120, 29.97, 640, 480};

  // The functions capture this, so the Double must outlive the table and must not be moved while
  // the table is in use.
  VideoRebuilder table() {
    labels.reserve(64);
    VideoRebuilder r;
    r.find_codec_config = [this](const ByteSource&, uint64_t off, uint64_t) -> CodecConfigPtr {
      // Noted before the lookup, so an offset without a configuration shows up in asked as well.
      asked.push_back(off);
      auto it = configs.find(off);
      return it == configs.end() ? nullptr : tag(it->second.c_str());
    };
    r.rebuild_mp4 = [this](const ByteSource&, uint64_t, uint64_t, const CodecConfig* donor) -> std::optional<RebuiltIndex> {
      // Noted before the comparison, so failed attempts are listed too and the last entry is the
      // one that ended the search.
      tried.push_back(label_of(donor));
      if (label_of(donor) == works) return answer;
      return std::nullopt;
    };
    return r;
  }
};

using Pass = test::CarvePass;

// The fixed seed gives the same bytes on each run. Double never reads them; they matter where a
// header is copied from the disk.
SourcePtr random_disk(size_t n) { return std::make_shared<MemorySource>(test::random_bytes(n, 7)); }

TEST(VideoRepair, DonorsAreTheReferencesThenTheSixNearestCompleteVideos) {
  Pass p(random_disk(1 << 20));
  // Eight complete videos around a headless one at 400000; two of them the
  // same distance away (300000 and 500000): the earlier found is asked first.
  const uint64_t complete[] = {500000, 10000, 300000, 390000, 800000, 420000, 60000, 700000};
  // High confidence makes these count as complete. They are reported in array order, which is why
  // 500000 is found before 300000 and wins their tie.
  for (uint64_t off : complete) p.sink.on_carve_hit(off, CarveHit{"mp4", 4096, Confidence::High});
  p.sink.on_carve_hit(400000, CarveHit{"mov", 50000, Confidence::Low});
  Double d;
  for (uint64_t off : complete) d.configs[off] = "v" + std::to_string(off);
  d.works = "v700000";
  const VideoRebuilder table = d.table();
  run_repair_pass(p.sink, {tag("ref1"), tag("ref2")}, table);

  // Distances from 400000 are 10000, 20000, 100000 twice, 300000 and 340000. The videos at 10000
  // (390000 away) and 800000 (400000 away) are seventh and eighth and are not asked. 60000 is
  // asked although the rebuild already succeeds with 700000.
  EXPECT_EQ(d.asked, (std::vector<uint64_t>{390000, 420000, 500000, 300000, 700000, 60000}));
  // The attempt without a donor comes first, then the references in the order given, then the
  // neighbours. v60000 is missing because the pass stops at the first success.
  EXPECT_EQ(d.tried, (std::vector<std::string>{"none", "ref1", "ref2", "v390000", "v420000", "v500000", "v300000",
                                               "v700000"}));
  ASSERT_EQ(p.job.updated.size(), 1u);
}

// Headless videos side by side share their nearest donors: each complete
// video's configuration is looked for once in the pass, and every headless
// video still tries them nearest first.
TEST(VideoRepair, EachDonorIsLookedForOnceForAllTheHeadlessVideos) {
  Pass p(random_disk(1 << 20));
  const uint64_t complete[] = {100000, 300000, 600000};
  for (uint64_t off : complete) p.sink.on_carve_hit(off, CarveHit{"mp4", 4096, Confidence::High});
  p.sink.on_carve_hit(200000, CarveHit{"mov", 50000, Confidence::Low});
  p.sink.on_carve_hit(500000, CarveHit{"mov", 50000, Confidence::Low});
  Double d;
  for (uint64_t off : complete) d.configs[off] = "v" + std::to_string(off);
  // No label has this name, so both headless videos go through their whole list of donors.
  d.works = "nothing";
  const VideoRebuilder table = d.table();
  run_repair_pass(p.sink, {}, table);
  // Three lookups serve six attempts with a neighbour, so the second headless video reuses what
  // was found for the first.
  EXPECT_EQ(d.asked, (std::vector<uint64_t>{100000, 300000, 600000}));
  // From 200000, the videos at 100000 and 300000 are equally far and the earlier found goes first.
  // From 500000 the distances are 100000, 200000 and 400000, which turns the order round.
  EXPECT_EQ(d.tried, (std::vector<std::string>{"none", "v100000", "v300000", "v600000", "none", "v600000", "v300000",
                                               "v100000"}));
  EXPECT_TRUE(p.job.updated.empty());
}

// The attempt without a donor succeeds, so neither the reference nor the configuration at 8192 may
// be tried.
TEST(VideoRepair, RebuiltWithoutDonorWhenThatWorks) {
  Pass p(random_disk(1 << 20));
  p.sink.on_carve_hit(8192, CarveHit{"mp4", 4096, Confidence::High});
  p.sink.on_carve_hit(400000, CarveHit{"mov", 50000, Confidence::Low});
  Double d;
  d.configs[8192] = "near";
  d.works = "none";
  const VideoRebuilder table = d.table();
  run_repair_pass(p.sink, {tag("ref")}, table);
  EXPECT_EQ(d.tried, std::vector<std::string>{"none"});
  ASSERT_EQ(p.job.updated.size(), 1u);
}

TEST(VideoRepair, RebuiltMovBecomesAnMp4OfFourParts) {
  const SourcePtr src = random_disk(1 << 20);
  Pass p(src);
  p.sink.on_carve_hit(400000, CarveHit{"mov", 50000, Confidence::Low});
  // Taken before the pass, because the repaired record must keep this id and its new name is built
  // from it.
  const uint64_t id = p.job.found.at(0).id;
  Double d;
  d.works = "none";
  const VideoRebuilder table = d.table();
  run_repair_pass(p.sink, {}, table);
  ASSERT_EQ(p.job.updated.size(), 1u);
  const Found& f = p.job.updated[0];
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.name, "arquivo_" + std::to_string(id) + ".mp4");
  EXPECT_EQ(f.ext, "mp4");
  // A rebuilt video rises from Low to Medium and not to High, since its timing is approximate, as
  // the note tells the user.
  EXPECT_EQ(f.confidence, Confidence::Medium);
  // 29.97 is shown with one digit and so becomes 30.0.
  EXPECT_EQ(f.note, "índice (moov) reconstruído: 120 quadros 640x480 a 30.0 fps, sem áudio; ajuste de tempo aproximado");
  const auto& parts = std::get<DataLoc::Parts>(f.data.v).parts;
  ASSERT_EQ(parts.size(), 4u);
  const Bytes& head = std::get<Part::Bytes>(parts[0].v).bytes;
  // The cast relies on random_disk returning a MemorySource.
  const Bytes& all = static_cast<const MemorySource&>(*src).bytes();
  // The 32 header bytes are copied from the start of the carved file into the record, not referred
  // to on the disk.
  EXPECT_EQ(head, Bytes(all.begin() + 400000, all.begin() + 400032));
  const uint64_t payload = 60000;
  // A 32-bit size of 1 tells an MP4 reader that the real size follows the type as 64 bits. That
  // size includes this 16-byte header: 16 + 60000 = 60016, or 0xEA70.
  const Bytes mdat = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0xEA, 0x70};  // 60016
  EXPECT_EQ(std::get<Part::Bytes>(parts[1].v).bytes, mdat);
  // The payload stays on the disk and is referred to by offset and length: 160000 - 100000 = 60000
  // bytes.
  EXPECT_EQ(std::get<Part::Run>(parts[2].v), (Part::Run{100000, payload}));
  EXPECT_EQ(std::get<Part::Bytes>(parts[3].v).bytes, (Bytes{'m', 'o', 'o', 'v'}));
  // The size is the sum of the four parts, 60052 bytes, and has nothing to do with the 50000 that
  // carving reported.
  EXPECT_EQ(f.size, 32 + 16 + payload + 4);
  // The payload is claimed: later candidates avoid it.
  EXPECT_EQ(p.sink.carved_runs().back(), (Extent{100000, payload, false}));
}

TEST(VideoRepair, NoteRoundsTheFrameRateToOneDigitAndSaysWhetherTheSoundIsKept) {
  RebuiltIndex v;
  v.frame_count = 3;
  v.width = 2;
  v.height = 1;
  v.fps = 25;
  EXPECT_EQ(rebuilt_video_note(v), "índice (moov) reconstruído: 3 quadros 2x1 a 25.0 fps, sem áudio; ajuste de tempo aproximado");
  // A count above zero switches the wording to "com áudio"; the count itself does not appear in
  // the note.
  v.audio_frames = 5;
  EXPECT_EQ(rebuilt_video_note(v), "índice (moov) reconstruído: 3 quadros 2x1 a 25.0 fps, com áudio; ajuste de tempo aproximado");
}

TEST(VideoRepair, FailedRebuildOrUnreadableHeaderLeavesTheFileAsCarved) {
  {
    Pass p(random_disk(1 << 20));
    p.sink.on_carve_hit(400000, CarveHit{"mov", 50000, Confidence::Low});
    Double d;
    d.works = "nothing";
    const VideoRebuilder table = d.table();
    run_repair_pass(p.sink, {tag("ref")}, table);
    // Without complete videos nearby the list ends after the reference, and the carved record
    // stays as it was.
    EXPECT_EQ(d.tried, (std::vector<std::string>{"none", "ref"}));
    EXPECT_TRUE(p.job.updated.empty());
  }
  {
    auto faulty = std::make_shared<test::FaultySource>(test::random_bytes(1 << 20, 3));
    // Double would succeed here without reading the source, so what stops the repair is copying
    // the header, whose first 16 bytes cannot be read.
    faulty->fail_range(400000, 16);
    Pass p(faulty);
    p.sink.on_carve_hit(400000, CarveHit{"mov", 50000, Confidence::Low});
    Double d;
    d.works = "none";
    const VideoRebuilder table = d.table();
    run_repair_pass(p.sink, {}, table);
    EXPECT_TRUE(p.job.updated.empty());
  }
}

TEST(VideoRepair, EmptyTableChangesNothingAndCompleteVideosAreNeverCandidates) {
  Pass p(random_disk(1 << 20));
  p.sink.on_carve_hit(8192, CarveHit{"mp4", 4096, Confidence::High});
  p.sink.on_carve_hit(400000, CarveHit{"mov", 50000, Confidence::Low});
  // Checked before the pass: of the two hits just the Low one is queued, so the complete video can
  // never be rewritten.
  ASSERT_EQ(p.sink.repair_queue().size(), 1u);
  // This table has neither function set, so the pass has to leave the queued video alone instead
  // of calling them.
  run_repair_pass(p.sink, {}, VideoRebuilder{});
  EXPECT_TRUE(p.job.updated.empty());
}

// ---- JPEGs

const std::vector<Bytes>& scan_photos() {
  // Encoded once and shared by the tests below, which must not change them. The pictures are held
  // in memory, so the temporary directory can go as soon as the lambda returns.
  static const std::vector<Bytes> p = [] {
    test::TempDir dir;
    std::vector<Bytes> out;
    for (int i = 0; i < 4; ++i) out.push_back(test::cjpeg_photo(dir.path(), 512, 384, 40 + i, "-quality 90"));
    return out;
  }();
  return p;
}

// Works for files stored as extents. A rebuilt video is stored as parts, and std::get would throw
// on it. The reference lives no longer than f.
const std::vector<Extent>& runs_of(const Found& f) { return std::get<DataLoc::Extents>(f.data.v).extents; }

TEST(JpegRepair, ADeepScanReassemblesBrokenJpegsInPlace) {
  // Picture 0 whole; 1 in two pieces and 2 in three, with random clusters
  // and a piece of picture 3 between them; 3 whole after them.
  const auto& pics = scan_photos();
  // The first list cuts the pictures, with a length in clusters for each piece but the last: {3,
  // 4} makes three pieces. The second is the order on the disk as picture and piece, where -1
  // stands for random clusters. Pictures 0 and 3 are cut too, but their pieces lie side by side,
  // so they are whole on the disk.
  const auto d = test::fragmented_disk(pics, {{1}, {4}, {3, 4}, {1}},
                                       {{-1, 2}, {0, 0}, {0, 1}, {-1, 1}, {1, 0}, {-1, 3}, {2, 0}, {-1, 2}, {1, 1},
                                        {-1, 1}, {2, 1}, {3, 0}, {3, 1}, {-1, 2}, {2, 2}, {-1, 2}},
                                       11);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  RecordingSink job;
  ASSERT_EQ(run_scan(src, ScanOptions{}, std::nullopt, {}, [] { return false; }, job), std::nullopt);

  // The pointers lead into job.found, which no longer grows once run_scan has returned. The
  // records there are still as carved; repairs arrive separately in job.updated.
  std::map<uint64_t, const Found*> carved;  // by start
  for (const Found& f : job.found)
    if (f.ext == "jpg") carved[runs_of(f).at(0).offset] = &f;
  ASSERT_EQ(carved.size(), 4u);
  for (int p : {0, 3}) {
    const Found& f = *carved.at(d.pieces[static_cast<size_t>(p)][0].offset);
    EXPECT_EQ(f.size, pics[static_cast<size_t>(p)].size());
    EXPECT_EQ(f.confidence, Confidence::High);
    EXPECT_EQ(f.note, std::nullopt);
  }
  for (int p : {1, 2}) {
    const Found& f = *carved.at(d.pieces[static_cast<size_t>(p)][0].offset);
    EXPECT_EQ(f.confidence, Confidence::Low);
    EXPECT_EQ(f.note, std::string(kTruncatedNote));
    // A broken picture is cut at a 512-byte boundary, while a whole one gets its exact length.
    EXPECT_EQ(f.size % 512, 0u);
  }
  ASSERT_EQ(job.updated.size(), 2u);
  for (const Found& f : job.updated) {
    // A file that does not start at picture 1 is taken for picture 2. If it were neither, the id
    // and run checks below would fail.
    const size_t p = runs_of(f).at(0).offset == d.pieces[1][0].offset ? 1 : 2;
    EXPECT_EQ(f.id, carved.at(d.pieces[p][0].offset)->id);
    EXPECT_EQ(f.name, carved.at(d.pieces[p][0].offset)->name);
    EXPECT_EQ(f.confidence, Confidence::Medium);
    EXPECT_EQ(runs_of(f), d.pieces[p]);
    EXPECT_EQ(f.size, pics[p].size());
    // The strongest check: reading the runs in order gives back the encoded picture byte for byte,
    // without the slack after its last cluster.
    EXPECT_EQ(test::read_runs(d.bytes, runs_of(f)), pics[p]);
    EXPECT_EQ(f.note, "remontado a partir de " + std::to_string(d.pieces[p].size()) +
                          " fragmentos separados no disco; confira a imagem");
  }
}

TEST(JpegRepair, ABrokenJpegIsKeptUpToItsBreakAndCarvingResumesAfterIt) {
  const auto& pics = scan_photos();
  const auto d = test::fragmented_disk(pics, {{1}, {3}, {1}, {1}}, {{1, 0}, {-1, 4}, {1, 1}}, 12);
  Pass p(std::make_shared<MemorySource>(d.bytes));
  // The length of 40000 reaches into the random clusters. The check stops at the end of the first
  // piece, 3 clusters of 4096 or 12288 bytes, and carving is told to go on from there.
  const HitAnswer a = p.sink.on_carve_hit(0, CarveHit{"jpg", 40000, Confidence::Medium});
  EXPECT_EQ(a, (HitAnswer{HitAnswer::Kind::SkipBytes, 12288}));
  ASSERT_EQ(p.job.found.size(), 1u);
  EXPECT_EQ(p.job.found[0].size, 12288u);
  EXPECT_EQ(p.job.found[0].confidence, Confidence::Low);
  ASSERT_EQ(p.sink.repair_queue().size(), 1u);
  // The queue keeps the probe's length although the found file was cut to 12288.
  EXPECT_EQ(p.sink.repair_queue()[0].length, 40000u);
  EXPECT_EQ(p.sink.repair_queue()[0].kind, RepairCandidate::Kind::Jpeg);
  EXPECT_EQ(p.sink.repair_queue()[0].found.note, "JPEG interrompido ou fragmentado");
  // Its search starts from the check carving made.
  EXPECT_TRUE(p.sink.repair_queue()[0].check);
  // The pass finds the second piece once the map has seen it, and claims it.
  p.sink.on_carve_window(0, d.bytes);
  run_repair_pass(p.sink, {}, VideoRebuilder{});
  ASSERT_EQ(p.job.updated.size(), 1u);
  EXPECT_EQ(runs_of(p.job.updated[0]), d.pieces[1]);
  // The last run claimed is the second piece, so a later candidate cannot take it again.
  EXPECT_EQ(p.sink.carved_runs().back(), d.pieces[1].back());
}

TEST(JpegRepair, AnEarlierJpegKeepsTheClustersItClaimed) {
  // Two pictures broken after their first piece whose right continuation is
  // the same run: the first in queue order takes it, the second then avoids it.
  const auto& pics = scan_photos();
  // Piece 0 of picture 0 is laid down twice. d.pieces keeps the later place, so the earlier copy
  // has to be addressed as offset 0.
  const auto d = test::fragmented_disk(pics, {{3}, {1}, {1}, {1}}, {{0, 0}, {-1, 2}, {0, 0}, {-1, 2}, {0, 1}, {-1, 1}}, 13);
  Pass p(std::make_shared<MemorySource>(d.bytes));
  // The window may come before the hits, as here, or after them, as in the test above; it has to
  // come before the pass.
  p.sink.on_carve_window(0, d.bytes);
  // The order of these hits is the order of the queue, and so decides which copy may claim the
  // shared run.
  for (const uint64_t at : {uint64_t{0}, d.pieces[0][0].offset})
    p.sink.on_carve_hit(at, CarveHit{"jpg", pics[0].size(), Confidence::Medium});
  ASSERT_EQ(p.sink.repair_queue().size(), 2u);
  // Either copy alone would be reassembled with the run at the end.
  {
    // Uses its own sink, so nothing is claimed beforehand. It shows that the second copy can be
    // repaired, and that its failure below comes from the claim alone.
    Pass alone(std::make_shared<MemorySource>(d.bytes));
    alone.sink.on_carve_window(0, d.bytes);
    alone.sink.on_carve_hit(d.pieces[0][0].offset, CarveHit{"jpg", pics[0].size(), Confidence::Medium});
    run_repair_pass(alone.sink, {}, VideoRebuilder{});
    ASSERT_EQ(alone.job.updated.size(), 1u);
  }
  run_repair_pass(p.sink, {}, VideoRebuilder{});
  ASSERT_EQ(p.job.updated.size(), 1u);
  EXPECT_EQ(runs_of(p.job.updated[0]).at(0).offset, 0u);
  EXPECT_EQ(runs_of(p.job.updated[0]).at(1), d.pieces[0][1]);
}

TEST(JpegRepair, ABrokenJpegsCarvedRunHidesNoPieceOfAnother) {
  // Picture 1's first piece is followed by the middle piece of picture 0,
  // which decodes on as if it were picture 1's: picture 1 is carved into it.
  // Picture 0's continuation lies inside that run, and is still found.
  const auto& pics = scan_photos();
  const auto d = test::fragmented_disk(pics, {{2, 3}, {3}, {1}, {1}},
                                       {{0, 0}, {-1, 1}, {1, 0}, {0, 1}, {-1, 1}, {0, 2}, {-1, 1}, {1, 1}, {-1, 2}}, 14);
  Pass p(std::make_shared<MemorySource>(d.bytes));
  p.sink.on_carve_window(0, d.bytes);
  for (int k : {0, 1})
    p.sink.on_carve_hit(d.pieces[static_cast<size_t>(k)][0].offset, CarveHit{"jpg", pics[0].size(), Confidence::Medium});
  ASSERT_EQ(p.sink.repair_queue().size(), 2u);
  // Found files are in hit order, so index 1 is picture 1.
  const Extent carved1 = runs_of(p.job.found.at(1)).at(0);
  // Guards the premise: if carving stopped before picture 0's middle piece, the test would pass
  // without testing anything.
  ASSERT_GT(carved1.offset + carved1.len, d.pieces[0][1].offset) << "picture 1 must be carved into picture 0's piece";
  run_repair_pass(p.sink, {}, VideoRebuilder{});
  std::map<uint64_t, std::vector<Extent>> repaired;  // by start
  for (const Found& f : p.job.updated) repaired[runs_of(f).at(0).offset] = runs_of(f);
  // Looking up a start that was not repaired gives an empty list, so a missing repair fails the
  // comparison instead of throwing.
  EXPECT_EQ(repaired[d.pieces[0][0].offset], d.pieces[0]);
  EXPECT_EQ(repaired[d.pieces[1][0].offset], d.pieces[1]);
}

TEST(JpegRepair, AJpegNoDecoderFollowedHidesNoPieceOfAnother) {
  // A progressive picture's first piece is followed by a baseline picture's
  // last piece: the progressive one is carved on to that picture's end
  // marker, and libjpeg finds it broken. The baseline picture's last piece
  // lies inside that carved run, and is still found.
  test::TempDir dir;
  const Bytes& baseline = scan_photos()[0];
  const Bytes progressive = test::cjpeg_photo(dir.path(), 512, 384, 45, "-progressive -quality 90");
  constexpr size_t kCluster = 4096, kFirst = 4 * kCluster, kHead = 10 * kCluster;
  // These two checks make sure that both pictures are longer than the pieces cut from them, so
  // each really breaks off.
  ASSERT_GT(baseline.size(), 2 * kFirst);
  ASSERT_GT(progressive.size(), kHead);
  // Fills the last piece up to a whole cluster. The negation is unsigned and wraps, which leaves
  // the distance to the next multiple: for 20000 bytes, 480 are added to reach 20480, and for a
  // multiple of 4096 none.
  const Bytes last = test::concat({Bytes(baseline.begin() + kFirst, baseline.end()),
                                   test::random_bytes(-(baseline.size() - kFirst) % kCluster, 3)});
  // In clusters: the baseline's first piece is at 16, the progressive head at 16 + 4 + 2 = 22, and
  // the baseline's last piece at 22 + 10 = 32. The concatenation below must keep to the same order
  // and lengths.
  const uint64_t first_at = 16 * kCluster, head_at = first_at + kFirst + 2 * kCluster, last_at = head_at + kHead;
  const Bytes disk = test::concat({test::random_bytes(first_at, 1), Bytes(baseline.begin(), baseline.begin() + kFirst),
                                   test::random_bytes(2 * kCluster, 2), Bytes(progressive.begin(), progressive.begin() + kHead),
                                   last, test::random_bytes(16 * kCluster, 4)});
  Pass p(std::make_shared<MemorySource>(disk));
  p.sink.on_carve_window(0, disk);
  for (const uint64_t at : {first_at, head_at}) {
    // The length comes from the real probe and not from a chosen number, because the test needs
    // the progressive hit to run on into the piece behind it.
    const CarveAnswer hit = probe_signature(*p.source, at, ByteSpan(disk).subspan(at, 128), 8ull << 30);
    ASSERT_TRUE(hit);
    p.sink.on_carve_hit(at, *hit);
  }
  ASSERT_EQ(p.job.found.size(), 2u);
  ASSERT_EQ(p.job.found[1].confidence, Confidence::Low);
  ASSERT_GT(p.job.found[1].size, kHead) << "the progressive piece must be carved into the other picture's piece";
  run_repair_pass(p.sink, {}, VideoRebuilder{});
  // One repair, the baseline's: the progressive picture has no other piece on this disk.
  ASSERT_EQ(p.job.updated.size(), 1u);
  // The second run ends with the picture's last byte and leaves out the random filling of its
  // cluster.
  EXPECT_EQ(runs_of(p.job.updated[0]),
            (std::vector<Extent>{{first_at, kFirst, false}, {last_at, baseline.size() - kFirst, false}}));
}

TEST(JpegRepair, AnUnreadableJpegKeepsWhatTheProbeSaid) {
  const auto& pics = scan_photos();
  Bytes disk = pics[0];
  // The added 8192 zeros keep the probe's length, 3000 past the picture, inside the disk.
  disk.resize(disk.size() + 8192, 0);
  auto src = std::make_shared<test::FaultySource>(disk);
  src->fail_range(2000, 1);
  Pass p(src);
  const uint64_t probe = pics[0].size() + 3000;
  const HitAnswer a = p.sink.on_carve_hit(0, CarveHit{"jpg", probe, Confidence::Medium});
  // With a byte that cannot be read, the check has no verdict. The hit is accepted with no skip
  // distance, the probe's length and confidence stand, and nothing is queued for repair.
  EXPECT_EQ(a, (HitAnswer{HitAnswer::Kind::Taken, 0}));
  ASSERT_EQ(p.job.found.size(), 1u);
  EXPECT_EQ(p.job.found[0].size, probe);
  EXPECT_EQ(p.job.found[0].confidence, Confidence::Medium);
  EXPECT_TRUE(p.sink.repair_queue().empty());
  // Readable, the same hit gets the picture's exact length.
  Pass q(std::make_shared<MemorySource>(disk));
  q.sink.on_carve_hit(0, CarveHit{"jpg", probe, Confidence::Medium});
  EXPECT_EQ(q.job.found.at(0).size, pics[0].size());
  // The full check raises the probe's Medium to High and also drops the 3000 bytes it had counted
  // too many.
  EXPECT_EQ(q.job.found.at(0).confidence, Confidence::High);
}


}  // namespace
}  // namespace zelto
