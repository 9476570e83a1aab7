#include "defrag/reassemble.hpp"

#include "jpegscan/jpegscan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/counting_source.hpp"
#include "support/faulty_source.hpp"
#include "support/fragmented_disk.hpp"
#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::Slot;

std::vector<Bytes> make_photos(const std::string& options) {
  test::TempDir dir;
  std::vector<Bytes> out;
  for (int i = 0; i < 8; ++i) out.push_back(test::cjpeg_photo(dir.path(), 512, 384, 20 + i, options));
  return out;
}
// count 512 x 384 photos from seed on, each at its own quality (85 on), so
// that their pieces differ in bytes per MCU too.
std::vector<Bytes> photos_of_qualities(int count, int seed) {
  test::TempDir dir;
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i)
    out.push_back(test::cjpeg_photo(dir.path(), 512, 384, seed + i, "-quality " + std::to_string(85 + i)));
  return out;
}
// Photos shared by the tests of this file, made once.
const std::vector<Bytes>& photos() {
  static const std::vector<Bytes> p = make_photos("-quality 92");
  return p;
}
// The same with a restart marker after every MCU row, as many cameras write:
// a piece of another picture then stops the decoding within a row.
const std::vector<Bytes>& photos_with_restarts() {
  static const std::vector<Bytes> p = make_photos("-quality 92 -restart 1");
  return p;
}

JpegBlockMap marked(ByteSpan disk) {
  JpegBlockMap map(disk.size());
  for (uint64_t at = 0; at < disk.size(); at += 8 << 20)
    mark_jpeg_blocks(map, at, disk.subspan(at, std::min<uint64_t>(8 << 20, disk.size() - at)));
  return map;
}

std::string sha256_hex(ByteSpan bytes, const test::TempDir& dir, const std::string& name) {
  test::write_file(dir / name, bytes);
  const std::string out = test::run("sha256sum '" + (dir / name).string() + "'");
  return out.substr(0, 64);
}

// Every picture of the disk reassembled with the first pieces of the others
// to avoid; answers how many came back byte-exact (checked by SHA-256 and by
// jpeginfo -c).
struct Outcome {
  size_t exact = 0;
  std::vector<std::string> failures;
};
// The first pieces of the other pictures: what their carved files hold.
std::vector<Extent> avoid_for(const test::FragmentedDisk& d, int p) {
  std::vector<Extent> avoid;
  for (size_t q = 0; q < d.pieces.size(); ++q)
    if (static_cast<int>(q) != p && !d.pieces[q].empty() && d.pieces[q][0].len) avoid.push_back(d.pieces[q][0]);
  return avoid;
}
Outcome reassemble_all(const test::FragmentedDisk& d, const std::vector<Bytes>& pics, const std::vector<int>& which) {
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  test::TempDir dir;
  Outcome o;
  for (int p : which) {
    const std::vector<Extent> avoid = avoid_for(d, p);
    const Extent first = d.pieces[static_cast<size_t>(p)][0];
    const JpegRepair r = reassemble_jpeg(*src, first.offset, pics[static_cast<size_t>(p)].size(), map, avoid, true);
    const std::string name = "photo" + std::to_string(p) + ".jpg";
    if (r.kind != JpegRepair::Kind::Fragments) {
      o.failures.push_back(name + ": kind " + std::to_string(static_cast<int>(r.kind)) + " length " + std::to_string(r.length));
      continue;
    }
    const Bytes got = test::read_runs(d.bytes, r.extents);
    if (sha256_hex(got, dir, name) != sha256_hex(pics[static_cast<size_t>(p)], dir, "orig" + name)) {
      o.failures.push_back(name + ": different bytes, " + std::to_string(r.extents.size()) + " extents");
      continue;
    }
    test::run("jpeginfo -c '" + (dir / name).string() + "'");
    ++o.exact;
  }
  return o;
}

// A disk that ends a few bytes into a picture's scan data, with another
// file's run named far past its end: the bound that run sets lies beyond
// every byte read, and the search must not cut there (it decoded past its
// buffer once).
TEST(Reassembly, AnotherFilesRunPastTheDisksEndIsNoCut) {
  const test::TempDir dir;
  const Bytes photo = test::cjpeg_photo(dir.path(), 512, 384, 3, "-quality 90");
  const uint8_t sos[] = {0xFF, 0xDA};
  const auto at = std::search(photo.begin(), photo.end(), std::begin(sos), std::end(sos));
  ASSERT_NE(at, photo.end());
  const size_t scan = static_cast<size_t>(at - photo.begin()) + 2 + (size_t{at[2]} << 8 | at[3]);
  for (const size_t extra : {0, 6, 300}) {
    SCOPED_TRACE(extra);
    const Bytes disk(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(scan + extra));
    const auto src = std::make_shared<MemorySource>(disk);
    JpegBlockMap map(disk.size());
    mark_jpeg_blocks(map, 0, disk);
    const std::vector<Extent> avoid = {{243 * 4096, 4096, false}};
    const JpegRepair r = reassemble_jpeg(*src, 0, photo.size(), map, avoid, true);
    EXPECT_NE(r.kind, JpegRepair::Kind::Complete);
    EXPECT_LE(r.length, std::max<uint64_t>(512, disk.size() + 511));
  }
}

TEST(Reassembly, TwoPiecesWithRandomBlocksBetween) {
  const auto& pics = photos();
  std::vector<std::vector<uint32_t>> cuts;
  std::vector<Slot> slots = {{-1, 3}};
  for (int p = 0; p < 4; ++p) {
    cuts.push_back({static_cast<uint32_t>(2 + p)});
    slots.push_back({p, 0});
    slots.push_back({-1, 1 + 5 * p});
    slots.push_back({p, 1});
    slots.push_back({-1, 2});
  }
  for (size_t p = 4; p < pics.size(); ++p) cuts.push_back({1});
  const auto d = test::fragmented_disk(pics, cuts, slots, 1);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2, 3});
  EXPECT_EQ(o.exact, 4u) << ::testing::PrintToString(o.failures);
}

// The repair pass searches from the check carving made of the same picture:
// its answers are those of a search that checks the picture again, and a
// check made at another start, or of bytes the disk no longer gives, is not
// used.
TEST(Reassembly, ASearchFromAKeptCheckAnswersAsOneThatChecksAgain) {
  const auto& pics = photos();
  std::vector<std::vector<uint32_t>> cuts = {{2}, {3}};
  for (size_t p = 2; p < pics.size(); ++p) cuts.push_back({1});
  const auto d = test::fragmented_disk(pics, cuts, {{-1, 3}, {0, 0}, {1, 0}, {-1, 4}, {0, 1}, {-1, 2}, {1, 1}}, 1);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  std::vector<JpegCheckPtr> checks(2);
  std::vector<JpegRepair> fresh(2);
  for (size_t p = 0; p < 2; ++p) {
    const Extent first = d.pieces[p][0];
    EXPECT_EQ(check_jpeg(*src, first.offset, first.len, &checks[p]),
              reassemble_jpeg(*src, first.offset, first.len, map, {}, false));
    ASSERT_TRUE(checks[p]) << p;
    fresh[p] = reassemble_jpeg(*src, first.offset, first.len, map, avoid_for(d, static_cast<int>(p)), true);
    EXPECT_EQ(fresh[p].kind, JpegRepair::Kind::Fragments) << p;
  }
  struct Case {
    const char* name;
    size_t picture, check;
    uint64_t hint_more;  // added to the carved length the check was made from
  };
  for (const Case& c : {Case{"its own", 0, 0, 0}, Case{"its own", 1, 1, 0}, Case{"another picture's", 0, 1, 0},
                        Case{"another length", 1, 1, 4096}}) {
    const Extent first = d.pieces[c.picture][0];
    const JpegRepair want = c.hint_more ? reassemble_jpeg(*src, first.offset, first.len + c.hint_more, map,
                                                          avoid_for(d, static_cast<int>(c.picture)), true)
                                        : fresh[c.picture];
    EXPECT_EQ(reassemble_jpeg(*src, first.offset, first.len + c.hint_more, map,
                              avoid_for(d, static_cast<int>(c.picture)), true, nullptr, nullptr,
                              checks[c.check].get()),
              want)
        << c.name;
  }
  // The disk now gives other bytes in the first piece: the picture breaks
  // there, and the kept check, which decoded past it, is not used.
  Bytes changed = d.bytes;
  const Extent first = d.pieces[0][0];
  std::fill_n(changed.begin() + static_cast<ptrdiff_t>(first.offset + first.len / 2), 64, uint8_t{0xFF});
  const auto other = std::make_shared<MemorySource>(changed);
  const JpegRepair broken = reassemble_jpeg(*other, first.offset, first.len, map, avoid_for(d, 0), true);
  EXPECT_NE(broken, fresh[0]);
  EXPECT_EQ(reassemble_jpeg(*other, first.offset, first.len, map, avoid_for(d, 0), true, nullptr, nullptr,
                            checks[0].get()),
            broken);
}

TEST(Reassembly, ALastPieceShorterThanABlockIsFound) {
  // The picture's last piece is its last cluster alone, the end marker well
  // before the block's last bytes and random bytes after it: no entropy
  // block, yet the piece that completes the picture.
  const auto& pics = photos();
  int p = -1;
  for (size_t i = 0; i < pics.size() && p < 0; ++i)
    if (pics[i].size() % 4096 >= 600 && pics[i].size() % 4096 <= 3500) p = static_cast<int>(i);
  ASSERT_GE(p, 0);
  const uint32_t clusters = static_cast<uint32_t>((pics[static_cast<size_t>(p)].size() + 4095) / 4096);
  std::vector<std::vector<uint32_t>> cuts(pics.size(), std::vector<uint32_t>{1});
  cuts[static_cast<size_t>(p)] = {clusters - 1};
  const int q = p == 0 ? 1 : 0;  // another picture's pieces between
  const auto d = test::fragmented_disk(pics, cuts, {{-1, 2}, {p, 0}, {q, 1}, {-1, 3}, {p, 1}, {-1, 2}}, 5);
  const Outcome o = reassemble_all(d, pics, {p});
  EXPECT_EQ(o.exact, 1u) << ::testing::PrintToString(o.failures);
}

// Picture p split into `k` pieces of about equal whole clusters.
std::vector<uint32_t> even_cuts(const Bytes& pic, int k) {
  const uint32_t clusters = static_cast<uint32_t>((pic.size() + 4095) / 4096);
  std::vector<uint32_t> cuts(static_cast<size_t>(k - 1), clusters / static_cast<uint32_t>(k));
  return cuts;
}

// Test charts and graphics split in two with random clusters between. On
// their hard edges the DC test answers inside the first piece, long before
// the seam, and pixels differ across every tile edge as much as across a
// true seam: the cuts must start where the decoder itself stops, and the seam
// must be judged against the picture's own edges.
TEST(Reassembly, HardEdgedPicturesSplitByRandomBlocks) {
  static const std::vector<Bytes> pics = [] {
    test::TempDir dir;
    std::vector<Bytes> out;
    for (int i = 0; i < 8; ++i)
      out.push_back(test::cjpeg_pattern(dir.path(), 512, 384, i, i % 2 ? test::Pattern::Cells : test::Pattern::Bars,
                                        "-quality " + std::to_string(85 + i)));
    return out;
  }();
  std::vector<std::vector<uint32_t>> cuts;
  std::vector<Slot> slots = {{-1, 3}};
  for (int p = 0; p < 8; ++p) {
    const uint32_t clusters = static_cast<uint32_t>((pics[static_cast<size_t>(p)].size() + 4095) / 4096);
    cuts.push_back({std::max<uint32_t>(1, clusters * static_cast<uint32_t>(2 + p) / 11)});
    slots.push_back({p, 0});
    slots.push_back({-1, 1 + 2 * p});
    slots.push_back({p, 1});
    slots.push_back({-1, 1 + p % 3});
  }
  const auto d = test::fragmented_disk(pics, cuts, slots, 5);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(o.exact, 8u) << ::testing::PrintToString(o.failures);
}

TEST(Reassembly, InterleavedWithPiecesOfThreeOtherPictures) {
  // Four pictures in 2, 3, 4 and 4 pieces, their pieces taking turns on the
  // disk (as four files written at once), with random clusters here and there.
  const auto& pics = photos_with_restarts();
  const std::vector<int> split = {2, 3, 4, 4};
  std::vector<std::vector<uint32_t>> cuts;
  for (size_t p = 0; p < pics.size(); ++p) cuts.push_back(p < 4 ? even_cuts(pics[p], split[p]) : std::vector<uint32_t>{1});
  std::vector<Slot> slots = {{-1, 2}};
  for (int piece = 0; piece < 4; ++piece) {
    for (int p = 0; p < 4; ++p)
      if (piece < split[static_cast<size_t>(p)]) slots.push_back({p, piece});
    if (piece == 1) slots.push_back({-1, 3});
  }
  slots.push_back({-1, 2});
  const auto d = test::fragmented_disk(pics, cuts, slots, 2);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2, 3});
  EXPECT_EQ(o.exact, 4u) << ::testing::PrintToString(o.failures);
}

// The runs of random clusters between pieces, two clusters long or more,
// zeroed; answers how many.
int zero_runs_between_pieces(test::FragmentedDisk& d) {
  std::vector<Extent> taken;
  for (const auto& pieces : d.pieces) taken.insert(taken.end(), pieces.begin(), pieces.end());
  std::sort(taken.begin(), taken.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  int zeroed = 0;
  for (size_t i = 0; i + 1 < taken.size(); ++i) {
    const uint64_t from = (taken[i].offset + taken[i].len + 4095) / 4096 * 4096, to = taken[i + 1].offset;
    if (to >= from + 2 * 4096) {
      std::fill(d.bytes.begin() + static_cast<ptrdiff_t>(from), d.bytes.begin() + static_cast<ptrdiff_t>(to), uint8_t{0});
      ++zeroed;
    }
  }
  return zeroed;
}

// Pieces as a file system leaves them when it fills holes: middle pieces
// of one or two clusters (4-8 KiB) between longer ones, pieces of three
// pictures taking turns, and runs of zeroed clusters (2 to 6) between
// pieces, past which the next piece lies. Every picture comes back whole.
TEST(Reassembly, ShortMiddlePiecesAndRunsOfZeroedClusters) {
  static const std::vector<Bytes> pics = photos_of_qualities(3, 70);
  // Cluster counts: a long first piece, one or two short middle ones.
  const std::vector<std::vector<uint32_t>> cuts = {{4, 1}, {3, 2, 1}, {5, 2}};
  const std::vector<Slot> slots = {{-1, 2}, {0, 0}, {1, 0}, {-1, 3}, {0, 1}, {2, 0}, {1, 1}, {-1, 4},
                                   {0, 2}, {1, 2}, {-1, 2}, {2, 1}, {1, 3}, {-1, 6}, {2, 2}, {-1, 2}};
  auto d = test::fragmented_disk(pics, cuts, slots, 92);
  // The runs between pieces of two clusters or more are zeroed.
  ASSERT_GE(zero_runs_between_pieces(d), 4);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2});
  EXPECT_EQ(o.exact, 3u) << ::testing::PrintToString(o.failures);
}

// A middle piece of one cluster with a run of zeroed clusters behind it, in
// grainy pictures wide enough that the MCUs a seam is judged on run on past
// one cluster: the decoder goes on through the zeros as if they were the
// picture's, and the right piece, judged on their flat MCUs too, ranked
// behind a block from inside the other picture's run.
TEST(Reassembly, AOneClusterPieceBeforeZeroedClusters) {
  std::vector<Bytes> pics;
  for (int i = 0; i < 2; ++i) pics.push_back(test::ffmpeg_photo("testsrc2", 1024, 384, 40 + i, "-quality 91"));
  const std::vector<std::vector<uint32_t>> cuts = {{9, 1}, {2, 3}};
  auto d = test::fragmented_disk(pics, cuts, {{-1, 2}, {1, 0}, {0, 0}, {1, 1}, {-1, 1}, {0, 1}, {-1, 3}, {0, 2}, {1, 2}, {-1, 2}}, 41);
  ASSERT_EQ(zero_runs_between_pieces(d), 1);
  const Outcome o = reassemble_all(d, pics, {0});
  EXPECT_EQ(o.exact, 1u) << ::testing::PrintToString(o.failures);
}

// The benchmark's interleaved layout, scaled down, without restart markers:
// every picture of cjpeg has the same standard Huffman tables, so a piece of
// another picture that follows decodes on as if it were this one's, and only
// the pixels and the DC values tell where the seam lies, often many clusters
// before the decoder stops or the DC test answers.
TEST(Reassembly, InterleavedWithoutRestartMarkers) {
  static const std::vector<Bytes> pics = photos_of_qualities(8, 40);
  // Two groups of four, split into 2, 3, 4 and 2 pieces at uneven places,
  // their pieces taking turns on the disk, random clusters now and then.
  const std::vector<int> split = {2, 3, 4, 2, 3, 4, 2, 3};
  std::vector<std::vector<uint32_t>> cuts;
  for (size_t p = 0; p < pics.size(); ++p) {
    const uint32_t clusters = static_cast<uint32_t>((pics[p].size() + 4095) / 4096);
    std::vector<uint32_t> c;
    uint32_t left = clusters;
    for (int k = 1; k < split[p]; ++k) {
      const uint32_t n = std::max<uint32_t>(1, left * static_cast<uint32_t>(2 + (p + static_cast<size_t>(k)) % 3) /
                                                  static_cast<uint32_t>(2 * (split[p] - k + 1) + 1));
      c.push_back(n);
      left -= n;
    }
    cuts.push_back(c);
  }
  std::vector<Slot> slots = {{-1, 2}};
  for (int g = 0; g < 2; ++g)
    for (int piece = 0; piece < 4; ++piece) {
      for (int p = 4 * g; p < 4 * g + 4; ++p)
        if (piece < split[static_cast<size_t>(p)]) slots.push_back({p, piece});
      if ((piece + g) % 2) slots.push_back({-1, 1 + piece});
    }
  slots.push_back({-1, 2});
  const auto d = test::fragmented_disk(pics, cuts, slots, 7);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(o.exact, 8u) << ::testing::PrintToString(o.failures);

  // The repair pass keeps what verifying candidates showed for the next
  // picture (the same pieces are candidates of every picture here, tried
  // from many cuts): the answers stay the same, whatever came before.
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  JpegVerifyCache cache;
  std::vector<JpegRepair> alone(pics.size());
  for (int round = 0; round < 2; ++round)
    for (const int p : {7, 0, 3, 5, 1, 6, 2, 4}) {
      const size_t i = static_cast<size_t>(p);
      const std::vector<Extent> avoid = avoid_for(d, p);
      if (round == 0) alone[i] = reassemble_jpeg(*src, d.pieces[i][0].offset, pics[i].size(), map, avoid, true);
      EXPECT_EQ(reassemble_jpeg(*src, d.pieces[i][0].offset, pics[i].size(), map, avoid, true, &cache), alone[i])
          << "picture " << p << ", round " << round;
    }
}

// A picture and its variants, the same up to MCU `from` (raster order) and
// flat at `level` from there on: cjpeg writes the same bytes for the MCUs
// they share, so a variant's tail continues the picture's first bytes
// without a flaw and decodes on to its own end marker. With `checkered_row`,
// MCU row 2 is a checkerboard of black and white MCUs, on which the DC test
// answers.
Bytes picture_with_flat_end(const test::TempDir& dir, uint32_t from, int level, bool checkered_row,
                            const std::string& name) {
  test::require_tool("cjpeg");
  constexpr int kWidth = 512, kHeight = 384, kMcu = 16, kAcross = kWidth / kMcu;
  std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  uint64_t noise = 0x9E3779B97F4A7C15ull;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 7;
      noise ^= noise << 17;
      const uint32_t mcu = static_cast<uint32_t>((y / kMcu) * kAcross + x / kMcu);
      const double r = std::hypot(x - 180.0, y - 150.0);
      int base = static_cast<int>(80 + 30 * std::sin(r / 9.0) * std::cos(x / 27.0));
      if (checkered_row && y / kMcu == 2) base = (x / kMcu) % 2 ? 235 : 20;
      if (mcu >= from) base = level;
      for (int c = 0; c < 3; ++c) {
        const int v = base + static_cast<int>((noise >> (8 * c)) & 63) - 32 + c * 6;
        ppm += static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  test::write_text(dir / (name + ".ppm"), ppm);
  test::run("cjpeg -quality 92 -outfile '" + (dir / (name + ".jpg")).string() + "' '" + (dir / (name + ".ppm")).string() + "'");
  return test::read_file(dir / (name + ".jpg"));
}

// The first MCU that ends well past `pos`: every byte before `pos` belongs
// to earlier MCUs (0 when there is none).
uint32_t first_mcu_past(const Bytes& picture, uint64_t pos) {
  const std::optional<JpegHeader> h = parse_jpeg_headers(picture);
  if (!h) return 0;
  const McuScan scan = decode_mcus(*h, picture, initial_state(*h), kAllMcus, 1);
  for (const DecoderState& cp : scan.checkpoints)
    if (cp.pos >= pos + 64) return cp.mcu;
  return 0;
}

// Two groups of four pictures split into 2, 3, 4, 2, 3, 4, 2 and 3 pieces
// at clusters drawn from `seed`, their pieces taking turns on the disk, now
// and then a few random clusters between.
test::FragmentedDisk interleaved_at_random_cuts(const std::vector<Bytes>& pics, int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  const std::vector<int> split = {2, 3, 4, 2, 3, 4, 2, 3};
  std::vector<std::vector<uint32_t>> cuts;
  for (size_t p = 0; p < pics.size(); ++p) {
    const uint32_t clusters = static_cast<uint32_t>((pics[p].size() + 4095) / 4096);
    std::vector<uint32_t> at;
    while (at.size() + 1 < static_cast<size_t>(split[p])) {
      const uint32_t c = 1 + static_cast<uint32_t>(rng() % (clusters - 1));
      if (std::find(at.begin(), at.end(), c) == at.end()) at.push_back(c);
    }
    std::sort(at.begin(), at.end());
    std::vector<uint32_t> lengths;
    uint32_t prev = 0;
    for (const uint32_t c : at) {
      lengths.push_back(c - prev);
      prev = c;
    }
    cuts.push_back(lengths);
  }
  std::vector<Slot> slots = {{-1, 2}};
  for (int g = 0; g < 2; ++g)
    for (int piece = 0; piece < 4; ++piece) {
      for (int p = 4 * g; p < 4 * g + 4; ++p)
        if (piece < split[static_cast<size_t>(p)]) slots.push_back({p, piece});
      if (rng() % 2) slots.push_back({-1, static_cast<int>(1 + rng() % 3)});
    }
  slots.push_back({-1, 2});
  return test::fragmented_disk(pics, cuts, slots, static_cast<uint64_t>(seed));
}

TEST(Reassembly, APieceMustMeetTheSeamBetterThanTheDisksOwnCluster) {
  // A block of another picture that meets the seam about as well as the
  // cluster the disk itself holds after a cut says nothing about the
  // picture ending there: taken, it gave a picture with wrong pieces, and
  // beat the right piece at the cut where the decoder stops.
  for (const int seed : {6, 10}) {
    const std::vector<Bytes> pics = photos_of_qualities(8, 200 + seed * 8);
    const Outcome o = reassemble_all(interleaved_at_random_cuts(pics, seed), pics, {0, 1, 2, 3, 4, 5, 6, 7});
    for (const std::string& f : o.failures)
      EXPECT_EQ(f.find("different bytes"), std::string::npos) << "seed " << seed << ": " << f;
    EXPECT_GE(o.exact, seed == 6 ? 7u : 6u) << "seed " << seed << ": " << ::testing::PrintToString(o.failures);
  }
}

// Fields of small cells, as fine textures are, in three pieces each, their
// pieces taking turns on the disk: a block from inside a run of another
// such picture meets a seam about as well as the right piece, and often a
// little better (ranked by the seam alone, two of the four came back). The
// block before it runs on into it as one stream, which the block before a
// piece's start does not: such candidates come after the others.
TEST(Reassembly, BlocksInsideAnotherRunComeAfterPieceStarts) {
  test::TempDir dir;
  std::vector<Bytes> pics;
  for (int i = 0; i < 4; ++i)
    pics.push_back(test::cjpeg_pattern(dir.path(), 512, 384, 128 + i, test::Pattern::Cells, "-quality " + std::to_string(85 + i)));
  std::vector<std::vector<uint32_t>> cuts;
  for (size_t p = 0; p < 4; ++p) {
    const uint32_t clusters = static_cast<uint32_t>((pics[p].size() + 4095) / 4096);
    cuts.push_back({clusters * static_cast<uint32_t>(3 + p) / 14, clusters * static_cast<uint32_t>(3 + (p + 3) % 4) / 14});
  }
  const auto d = test::fragmented_disk(
      pics, cuts,
      {{-1, 2}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {-1, 2}},
      7);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2, 3});
  EXPECT_EQ(o.exact, 4u) << ::testing::PrintToString(o.failures);
}

// A piece that would end the picture from a cut the good length does not
// give (here the DC test answers in MCU row 2, and the decoder stops at the
// seam) but whose pixels do not meet the picture's is not taken over the
// true continuation found at the cut before it.
TEST(Reassembly, AChanceEndAtAGuessedCutNeedsAFittingSeam) {
  test::TempDir dir;
  constexpr uint32_t kCut = 8;  // clusters of the picture before the variant's tail
  const Bytes plain = picture_with_flat_end(dir, 0xFFFFFFFF, 235, true, "plain");
  const uint32_t from = first_mcu_past(plain, kCut * 4096);
  ASSERT_GT(from, 0u);
  const Bytes variant = picture_with_flat_end(dir, from, 235, true, "variant");
  ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + kCut * 4096, variant.begin()));
  ASSERT_FALSE(std::equal(plain.begin() + kCut * 4096, plain.begin() + (kCut + 1) * 4096, variant.begin() + kCut * 4096));

  // The picture in three pieces, its first one kCut + 1 clusters long; the
  // variant's tail from cluster kCut on after them.
  const uint32_t clusters = static_cast<uint32_t>((plain.size() + 4095) / 4096);
  ASSERT_GT(clusters, kCut + 9);
  const std::vector<Bytes> pics = {plain, variant};
  const std::vector<std::vector<uint32_t>> cuts = {{kCut + 1, 5}, {kCut}};
  const auto d = test::fragmented_disk(pics, cuts, {{-1, 1}, {0, 0}, {-1, 1}, {0, 1}, {-1, 2}, {0, 2}, {-1, 1}, {1, 1}, {-1, 1}}, 11);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  const JpegRepair r = reassemble_jpeg(*src, d.pieces[0][0].offset, plain.size(), map, {}, true);
  ASSERT_EQ(r.kind, JpegRepair::Kind::Fragments);
  EXPECT_EQ(r.extents.size(), 3u);
  EXPECT_TRUE(test::read_runs(d.bytes, r.extents) == plain);
}

// Four pictures in pieces taking turns on the disk. Picture 0's second
// piece (3 clusters) is followed by a piece of picture 1, which decodes on
// as picture 0's: the decoder's stop and the good length both lie 7 clusters
// into the piece, far past the seam. The seam is the one boundary there that
// fits worse than any accepted partial, but the boundary after it fits about
// half as badly, so the seam does not stand far above its neighbours. It
// must still be tried as a cut.
TEST(Reassembly, ASeamWhoseNextBoundaryAlsoFitsBadlyIsTried) {
  static const std::vector<Bytes> pics = photos_of_qualities(4, 480);
  const std::vector<std::vector<uint32_t>> cuts = {{2, 3, 4}, {7}, {5, 5, 1}, {7, 1, 3}};
  const std::vector<Slot> slots = {{-1, 2}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {-1, 2},
                                   {0, 2},  {2, 2}, {3, 2}, {0, 3}, {2, 3}, {3, 3}, {-1, 2}};
  const auto d = test::fragmented_disk(pics, cuts, slots, 42);
  const Outcome o = reassemble_all(d, pics, {0});
  EXPECT_EQ(o.exact, 1u) << ::testing::PrintToString(o.failures);
}

// A picture's first piece followed by a cluster of zero bytes (free space a
// file system cleared) and a long piece of another picture with the same
// tables: the decoder runs on through the zeros (zero bits are codes) and
// through the other piece, many clusters past the seam, where neither the
// DC test nor the seam's fit need answer. The zeroed cluster itself ends
// the piece at the latest.
TEST(Reassembly, APieceEndsBeforeAClusterOfZeros) {
  constexpr uint32_t kFirst = 3;  // clusters of picture 0's first piece
  const std::vector<Bytes> pics = photos_of_qualities(2, 610);
  ASSERT_GT(pics[1].size(), 11u * 4096);
  auto d = test::fragmented_disk(pics, {{kFirst}, {2, 8}},
                                 {{-1, 2}, {1, 0}, {0, 0}, {-1, 1}, {1, 1}, {-1, 1}, {0, 1}, {1, 2}, {-1, 2}}, 610);
  const uint64_t zeros = d.pieces[0][0].offset + kFirst * 4096;
  ASSERT_EQ(zeros + 4096, d.pieces[1][1].offset);
  std::fill_n(d.bytes.begin() + static_cast<ptrdiff_t>(zeros), 4096, uint8_t{0});
  const Outcome o = reassemble_all(d, pics, {0});
  EXPECT_EQ(o.exact, 1u) << ::testing::PrintToString(o.failures);
}

// A seam-like cut is a guess even where the good length gives the same
// cut. Here the picture turns flat and grey just past cluster 8, so the
// boundary there fits badly and is tried first; from it, the tail of a
// variant that turns bright at the same MCU decodes on to an end marker,
// with a seam that does not fit, and is not taken. The decoder's stop (cluster 11, random
// data behind) gives the true end, a few cuts later.
TEST(Reassembly, ASeamLikeCutIsAGuessEvenWhereTheGoodLengthGivesIt) {
  test::TempDir dir;
  constexpr uint32_t kCut = 8;  // clusters of the picture before the variant's tail
  const uint32_t from = first_mcu_past(picture_with_flat_end(dir, 0xFFFFFFFF, 0, false, "plain"), kCut * 4096);
  ASSERT_GT(from, 0u);
  const Bytes grey = picture_with_flat_end(dir, from, 160, false, "grey");
  const Bytes bright = picture_with_flat_end(dir, from, 235, false, "bright");
  ASSERT_TRUE(std::equal(grey.begin(), grey.begin() + kCut * 4096, bright.begin()));

  // The picture in two pieces, its first one kCut + 3 clusters long; the
  // variant's tail from cluster kCut on after them.
  const std::vector<Bytes> pics = {grey, bright};
  const auto d = test::fragmented_disk(pics, {{kCut + 3}, {kCut}},
                                       {{-1, 1}, {0, 0}, {-1, 1}, {0, 1}, {-1, 2}, {1, 1}, {-1, 1}}, 11);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegRepair r = reassemble_jpeg(*src, d.pieces[0][0].offset, grey.size(), marked(d.bytes), {}, true);
  ASSERT_EQ(r.kind, JpegRepair::Kind::Fragments);
  EXPECT_EQ(r.extents.size(), 2u);
  EXPECT_TRUE(test::read_runs(d.bytes, r.extents) == grey);
}

// Layout `n` of a family of small disks: four 512 x 384 photos (seeds and
// qualities following n) in 2 to 4 pieces of uneven length, their pieces
// taking turns on the disk, with random clusters between some of them.
struct MixedLayout {
  std::vector<Bytes> pics;
  test::FragmentedDisk disk;
};
MixedLayout mixed_layout(int n) {
  MixedLayout out;
  test::TempDir dir;
  for (int i = 0; i < 4; ++i)
    out.pics.push_back(test::cjpeg_photo(dir.path(), 512, 384, 200 + n * 8 + i, "-quality " + std::to_string(80 + (n + i) % 15)));
  const std::vector<int> split = {2 + n % 3, 3 - n % 2, 4, 2 + (n / 3) % 3};
  std::vector<std::vector<uint32_t>> cuts;
  for (size_t p = 0; p < out.pics.size(); ++p) {
    const int pieces = split[p];
    uint32_t left = static_cast<uint32_t>((out.pics[p].size() + 4095) / 4096);
    std::vector<uint32_t> c;
    for (int k = 1; k < pieces; ++k) {
      const uint32_t share = left * static_cast<uint32_t>(2 + (p + static_cast<size_t>(k + n)) % 4) /
                             static_cast<uint32_t>(2 * (pieces - k + 1) + 1);
      const uint32_t len = std::min<uint32_t>(std::max<uint32_t>(1, share), left - static_cast<uint32_t>(pieces - k));
      c.push_back(len);
      left -= len;
    }
    cuts.push_back(c);
  }
  std::vector<Slot> slots = {{-1, 2}};
  for (int piece = 0; piece < 4; ++piece) {
    for (int p = 0; p < 4; ++p)
      if (piece < split[static_cast<size_t>(p)]) slots.push_back({p, piece});
    if ((piece + n) % 3 == 0) slots.push_back({-1, 1 + piece});
  }
  slots.push_back({-1, 2});
  out.disk = test::fragmented_disk(out.pics, cuts, slots, 7 + static_cast<uint64_t>(n));
  return out;
}

// Pieces of other pictures that decode on to the frame's last MCU and find
// an end marker there by chance, from the cut the good length gives as much
// as from a guessed one. Their seams fit badly, and taken they made wrong
// pictures here: no answer may be wrong bytes, and the pictures that can be
// put together still are.
TEST(Reassembly, AChanceEndNeedsAFittingSeamAtEveryCut) {
  const struct {
    int layout;
    size_t exact;
  } cases[] = {{6, 3}, {19, 3}};
  for (const auto& c : cases) {
    const MixedLayout m = mixed_layout(c.layout);
    const Outcome o = reassemble_all(m.disk, m.pics, {0, 1, 2, 3});
    EXPECT_GE(o.exact, c.exact) << "layout " << c.layout << ": " << ::testing::PrintToString(o.failures);
    for (const std::string& f : o.failures)
      EXPECT_EQ(f.find("different bytes"), std::string::npos) << "layout " << c.layout << ": " << f;
  }
}

// Test charts of a wide frame (64 MCUs across): colour bars whose colours
// change from MCU row 20 on, each picture split where its second piece
// begins in that row, well right of the row's start, and the other charts'
// pieces between. The right piece meets the row above as badly as any other
// chart's; the MCUs of the row below, left of the cut's column, and those on
// the cut's left tell it apart.
TEST(Reassembly, APieceThatBeginsANewBandOfAWideChartIsFound) {
  test::TempDir dir;
  std::vector<Bytes> pics;
  std::vector<std::vector<uint32_t>> cuts;
  for (int seed = 1; pics.size() < 4 && seed < 40; ++seed) {
    Bytes pic = test::cjpeg_pattern(dir.path(), 1024, 480, seed, test::Pattern::Bars, "-quality 90");
    const std::optional<JpegHeader> h = parse_jpeg_headers(pic);
    ASSERT_TRUE(h && h->mcus_across == 64);
    for (uint32_t k = 1; k * 4096 + 8192 < pic.size(); ++k) {
      const uint32_t m = first_mcu_past(pic, k * 4096);
      if (m / 64 == 20 && m % 64 >= 16 && m % 64 <= 40) {
        pics.push_back(std::move(pic));
        cuts.push_back({k});
        break;
      }
    }
  }
  ASSERT_EQ(pics.size(), 4u);
  const auto d = test::fragmented_disk(pics, cuts, {{-1, 2}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {-1, 2}}, 3);
  const Outcome o = reassemble_all(d, pics, {0, 1, 2, 3});
  EXPECT_EQ(o.exact, 4u) << ::testing::PrintToString(o.failures);
}

// Here a piece of another picture meets picture 2's seam a little better
// than its own next piece, and the chain it starts finds no end. The next
// best continuation is followed then, and that one ends the picture.
TEST(Reassembly, TheNextBestContinuationIsFollowedWhenTheBestLeadsNowhere) {
  const MixedLayout m = mixed_layout(12);
  const Outcome o = reassemble_all(m.disk, m.pics, {2});
  EXPECT_EQ(o.exact, 1u) << ::testing::PrintToString(o.failures);
}

TEST(Reassembly, AFifthPieceIsNotLookedFor) {
  const auto& pics = photos();
  std::vector<std::vector<uint32_t>> cuts = {even_cuts(pics[0], 5)};
  for (size_t p = 1; p < pics.size(); ++p) cuts.push_back({1});
  std::vector<Slot> slots;
  for (int piece = 0; piece < 5; ++piece) {
    slots.push_back({0, piece});
    slots.push_back({-1, 1});
  }
  const auto d = test::fragmented_disk(pics, cuts, slots, 3);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  const JpegRepair r = reassemble_jpeg(*src, 0, pics[0].size(), map, {}, true);
  EXPECT_EQ(r.kind, JpegRepair::Kind::Truncated);
  // With four pieces the same picture comes back whole.
  std::vector<std::vector<uint32_t>> four = cuts;
  four[0] = even_cuts(pics[0], 4);
  std::vector<Slot> four_slots;
  for (int piece = 0; piece < 4; ++piece) {
    four_slots.push_back({0, piece});
    four_slots.push_back({-1, 1});
  }
  const auto d4 = test::fragmented_disk(pics, four, four_slots, 3);
  EXPECT_EQ(reassemble_all(d4, pics, {0}).exact, 1u);
}

// A 1024 x 768 frame of one of ffmpeg's test sources with noise, as a
// camera-sized photo of a chart: pictures of one source at other times are
// the same but for a moving part, and share their Huffman tables (cjpeg's
// standard ones), whatever the quality.
Bytes chart_photo(const std::string& source, int n) {
  const std::string name = "chart-" + source + "-" + std::to_string(n) + ".jpg";
  return test::read_file(test::cached_fixture(
      name, {"zelto-core/tests/defrag/reassemble_test.cpp"},
      [&](const std::filesystem::path& dir, const std::filesystem::path& out) {
        test::require_tool("ffmpeg");
        test::require_tool("cjpeg");
        const auto ppm = dir / "frame.ppm";
        test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + source +
                  "=size=1024x768:rate=10,noise=alls=" + std::to_string(12 + n % 9) +
                  ":allf=t:all_seed=" + std::to_string(2000 + n) + "' -ss " + std::to_string(n * 7 / 10) + "." +
                  std::to_string(n * 7 % 10) + " -frames:v 1 -c:v ppm " + test::shell_quoted(ppm));
        test::run("cjpeg -quality " + std::to_string(85 + n % 10) + " -outfile " + test::shell_quoted(out) + " " +
                  test::shell_quoted(ppm));
      }));
}

// Photos of one chart, of the same size and tables, written in turns: the
// first piece of picture 1 lies right before the middle piece of picture 0,
// whose decode it goes on through to the frame's last MCU, and the bottoms
// of the charts are flat, where pieces of the other pictures meet a seam as
// well as the right one. Put back together as the repair pass does (in disk
// order, each picture's runs kept from the next), no picture may come back
// with another's bytes: such a chain once ended the frame through flat
// seams and came back as a reassembled photo.
TEST(Reassembly, APieceBeforeALookAlikesMiddlePieceNeverGivesAWrongPhoto) {
  const std::vector<Bytes> pics = {chart_photo("testsrc", 28), chart_photo("testsrc", 46), chart_photo("testsrc2", 0),
                                   chart_photo("testsrc", 34)};
  const auto d = test::fragmented_disk(pics, {{13, 19}, {14, 17, 2}, {9, 14, 5}, {1, 15, 19}},
                                       {{-1, 2}, {0, 0}, {-1, 2}, {1, 0}, {0, 1}, {-1, 2}, {1, 1}, {0, 2},
                                        {1, 2}, {1, 3}, {-1, 3}, {2, 0}, {-1, 11}, {2, 1}, {-1, 3}, {2, 2},
                                        {-1, 5}, {2, 3}, {-1, 4}, {3, 0}, {-1, 11}, {3, 1}, {-1, 10}, {3, 2},
                                        {-1, 11}, {3, 3}, {-1, 2}},
                                       29);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  std::vector<Extent> claimed;
  size_t exact = 0;
  for (const int p : {0, 1, 2, 3}) {
    const size_t i = static_cast<size_t>(p);
    std::vector<Extent> avoid = claimed;
    for (size_t q = 0; q < pics.size(); ++q)
      if (q != i) avoid.push_back(Extent{d.pieces[q][0].offset, 4096, false});
    const JpegRepair r = reassemble_jpeg(*src, d.pieces[i][0].offset, pics[i].size(), map, avoid, true);
    if (r.kind != JpegRepair::Kind::Fragments) continue;
    EXPECT_TRUE(test::read_runs(d.bytes, r.extents) == pics[i]) << "picture " << p << ": another picture's bytes";
    exact += test::read_runs(d.bytes, r.extents) == pics[i] ? 1 : 0;
    claimed.insert(claimed.end(), r.extents.begin(), r.extents.end());
  }
  EXPECT_GE(exact, 2u);
}

// A picture of flat colour bars in four pieces, the last one long: blocks
// inside that piece hold the picture's own rows and meet the seam after the
// second piece about as well as the short third piece does. A chain once
// took such a block, went on to the piece around it and ended the frame,
// holding those bytes twice: a wrong photo. No file holds a cluster twice.
TEST(Reassembly, AChainNeverHoldsAClusterTwice) {
  const Bytes pic = test::ffmpeg_photo_at("smptehdbars", 1024, 768, 20, 2008, 5.6, "-quality 93");
  ASSERT_GT(pic.size(), 40000u);
  Bytes disk(4 << 20);
  std::mt19937_64 rng(8);
  for (uint8_t& b : disk) b = static_cast<uint8_t>(rng());
  const std::vector<Extent> pieces = {
      {65536, 8192, false}, {192512, 8192, false}, {319488, 4096, false}, {380928, pic.size() - 20480, false}};
  size_t from = 0;
  for (const Extent& e : pieces) {
    std::copy_n(pic.begin() + static_cast<ptrdiff_t>(from), e.len, disk.begin() + static_cast<ptrdiff_t>(e.offset));
    from += e.len;
  }
  const auto src = std::make_shared<MemorySource>(disk);
  const JpegRepair r = reassemble_jpeg(*src, 65536, pic.size(), marked(disk), {}, true);
  std::vector<Extent> taken = r.extents;
  std::sort(taken.begin(), taken.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < taken.size(); ++i)
    EXPECT_LE(taken[i - 1].offset + taken[i - 1].len, taken[i].offset) << "a cluster held twice";
  ASSERT_EQ(r.kind, JpegRepair::Kind::Fragments);
  EXPECT_TRUE(test::read_runs(disk, r.extents) == pic);
}

TEST(Reassembly, RunsOfOtherFilesAreNeverTried) {
  const auto& pics = photos();
  std::vector<std::vector<uint32_t>> cuts = {{3}};
  for (size_t p = 1; p < pics.size(); ++p) cuts.push_back({1});
  const auto d = test::fragmented_disk(pics, cuts, {{0, 0}, {-1, 2}, {0, 1}, {-1, 1}}, 4);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  const Extent second = d.pieces[0][1];
  EXPECT_EQ(reassemble_jpeg(*src, 0, pics[0].size(), map, {}, true).kind, JpegRepair::Kind::Fragments);
  // The continuation's first cluster belongs to another file.
  const JpegRepair r = reassemble_jpeg(*src, 0, pics[0].size(), map, {{second.offset + 100, 10, false}}, true);
  EXPECT_NE(r, reassemble_jpeg(*src, 0, pics[0].size(), map, {}, true));
  for (const Extent& e : r.extents) EXPECT_FALSE(e.offset < second.offset + 4096 && second.offset < e.offset + e.len);
}

TEST(Reassembly, EqualCandidatesAreVerifiedInDiskOrder) {
  // The same continuation twice: once 8 clusters before the picture, once
  // after it. Both score alike; the one earlier on the disk is taken.
  const auto& pics = photos();
  std::vector<std::vector<uint32_t>> cuts = {{3}};
  for (size_t p = 1; p < pics.size(); ++p) cuts.push_back({1});
  const auto d = test::fragmented_disk(pics, cuts, {{-1, 1}, {0, 1}, {-1, 7}, {0, 0}, {-1, 2}, {0, 1}, {-1, 1}}, 5);
  const auto src = std::make_shared<MemorySource>(d.bytes);
  const JpegBlockMap map = marked(d.bytes);
  const JpegRepair r = reassemble_jpeg(*src, d.pieces[0][0].offset, pics[0].size(), map, {}, true);
  ASSERT_EQ(r.kind, JpegRepair::Kind::Fragments);
  ASSERT_EQ(r.extents.size(), 2u);
  EXPECT_EQ(r.extents[1].offset, 4096u);
  EXPECT_EQ(test::read_runs(d.bytes, r.extents), pics[0]);
}

TEST(Reassembly, CheckWithoutSearchTable) {
  const Bytes& pic = photos()[0];
  const auto with_tail = [&](const Bytes& head, size_t random_after) {
    Bytes b = head;
    const Bytes r = test::random_bytes(random_after, 99);
    b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  const auto h = parse_jpeg_headers(pic);
  ASSERT_TRUE(h);
  // The picture without its EOI, 100 random bytes further on.
  Bytes far_eoi(pic.begin(), pic.end() - 2);
  const Bytes gap(100, 0x00);
  far_eoi.insert(far_eoi.end(), gap.begin(), gap.end());
  far_eoi.insert(far_eoi.end(), {0xFF, 0xD9});
  far_eoi.resize(far_eoi.size() + 600, 0);
  // Entropy data replaced by a code-less run at a given offset: 0xFF 0x12.
  const auto broken_at = [&](size_t at) {
    Bytes b(pic.begin(), pic.begin() + static_cast<ptrdiff_t>(at));
    b.insert(b.end(), {0xFF, 0x12});
    b.resize(b.size() + 8000, 0);
    return b;
  };
  struct Case {
    std::string name;
    Bytes disk;
    uint64_t offset;
    uint64_t hint;
    JpegRepair want;
  };
  Bytes unaligned = test::random_bytes(1000, 5);
  unaligned.insert(unaligned.end(), pic.begin(), pic.begin() + 9000);
  const Bytes after = test::random_bytes(9000, 6);
  unaligned.insert(unaligned.end(), after.begin(), after.end());
  const uint64_t total = pic.size();
  // Every MCU decoded but no end marker behind the last: the picture's bytes
  // end with its last MCU, whatever the hint holds after it.
  const uint64_t last_mcu_end = decode_mcus(*h, far_eoi, initial_state(*h), kAllMcus, 0).state.pos;
  // The picture cut at 9000 and zero bytes after it, through which the
  // decoder runs on: its bytes end where the zeros begin.
  Bytes zeros_after(pic.begin(), pic.begin() + 9000);
  zeros_after.resize(zeros_after.size() + 60000, 0);
  // A flat picture with optimised tables codes as zero bytes (cjpeg): cut
  // inside them, the zeros before the cut are its own.
  Bytes flat_cut;
  {
    test::TempDir dir;
    test::write_text(dir / "flat.ppm", "P6\n2048 1024\n255\n" + std::string(size_t{2048} * 1024 * 3, '\0'));
    test::run("cjpeg -optimize -outfile " + test::shell_quoted(dir / "flat.jpg") + " " + test::shell_quoted(dir / "flat.ppm"));
    flat_cut = test::read_file(dir / "flat.jpg");
    flat_cut.resize(9000);
    flat_cut.insert(flat_cut.end(), {0xFF, 0x12});  // a marker no scan holds: the decoder stops at once
    const Bytes r = test::random_bytes(20000, 7);
    flat_cut.insert(flat_cut.end(), r.begin(), r.end());
  }
  std::vector<Case> cases = {
      {"complete, followed by other data, with a larger hint", with_tail(pic, 20000), 0, total + 9000,
       {JpegRepair::Kind::Complete, total, {}}},
      {"an EOI more than 64 bytes past the last MCU", far_eoi, 0, far_eoi.size(),
       {JpegRepair::Kind::Truncated, last_mcu_end / 512 * 512, {}}},
      {"zero bytes after a cut", zeros_after, 0, zeros_after.size(), {JpegRepair::Kind::Truncated, 8704, {}}},
      {"a flat picture with optimised tables, cut in its zero bytes", flat_cut, 0, flat_cut.size(),
       {JpegRepair::Kind::Truncated, 8704, {}}},
      {"a stop past the headers: rounded down", broken_at(3000), 0, 20000, {JpegRepair::Kind::Truncated, 2560, {}}},
      {"a stop in the first bytes: at least 512", broken_at(h->entropy_start + 10), 0, 20000,
       {JpegRepair::Kind::Truncated, 512, {}}},
      {"not a JPEG", test::random_bytes(9000, 4), 0, 9000, {}},
      {"search on at an offset that is not a multiple of 4096 is the check alone", unaligned, 1000, 20000,
       {JpegRepair::Kind::Truncated, 8704, {}}},
  };
  for (const Case& c : cases) {
    const auto src = std::make_shared<MemorySource>(c.disk);
    const JpegBlockMap map(c.disk.size());
    EXPECT_EQ(reassemble_jpeg(*src, c.offset, c.hint, map, {}, false), c.want) << c.name;
    if (c.name.find("search on") != std::string::npos)
      EXPECT_EQ(reassemble_jpeg(*src, c.offset, c.hint, map, {}, true), c.want) << c.name;
  }
}

TEST(Reassembly, ReadErrorsGiveNotJpegOrSkipACandidate) {
  const auto& pics = photos();
  std::vector<std::vector<uint32_t>> cuts = {{3}};
  for (size_t p = 1; p < pics.size(); ++p) cuts.push_back({1});
  const auto d = test::fragmented_disk(pics, cuts, {{0, 0}, {-1, 2}, {0, 1}, {-1, 1}}, 6);
  const JpegBlockMap map = marked(d.bytes);
  {
    auto src = std::make_shared<test::FaultySource>(d.bytes);
    src->fail_range(100, 1);
    EXPECT_EQ(reassemble_jpeg(*src, 0, pics[0].size(), map, {}, true).kind, JpegRepair::Kind::NotJpeg);
  }
  {
    auto src = std::make_shared<test::FaultySource>(d.bytes);
    // The carved length ends with the first piece; the continuation's first
    // cluster cannot be read, so it is never taken.
    const Extent second = d.pieces[0][1];
    src->fail_range(second.offset + 10, 1);
    const JpegRepair r = reassemble_jpeg(*src, 0, d.pieces[0][0].len, map, {}, true);
    for (const Extent& e : r.extents) EXPECT_FALSE(e.offset < second.offset + 4096 && second.offset < e.offset + e.len);
  }
  {
    // Short reads change nothing.
    auto src = std::make_shared<test::FaultySource>(d.bytes);
    src->cap_per_read(1000);
    const JpegRepair r = reassemble_jpeg(*src, 0, pics[0].size(), map, {}, true);
    ASSERT_EQ(r.kind, JpegRepair::Kind::Fragments);
    EXPECT_EQ(test::read_runs(d.bytes, r.extents), pics[0]);
  }
}

TEST(Reassembly, AFollowedPieceIsReadOnlyAsFarAsThePictureGoes) {
  // The piece that ends the picture lies 32 MiB before the end of the disk.
  // Following it must not read those 32 MiB (up to 48 MiB may be read at a
  // piece): on a real disk that is a third of a second for every piece of
  // every broken picture.
  const std::vector<Bytes> pics = {photos()[0]};
  const auto d = test::fragmented_disk(pics, {{3}}, {{0, 0}, {-1, 2}, {0, 1}, {-1, 8192}}, 11);
  const JpegBlockMap map = marked(d.bytes);
  const test::CountingSource src(d.bytes);
  const JpegRepair r = reassemble_jpeg(src, 0, d.pieces[0][0].len, map, {}, true);
  ASSERT_EQ(r.kind, JpegRepair::Kind::Fragments);
  EXPECT_EQ(test::read_runs(d.bytes, r.extents), pics[0]);
  EXPECT_LT(src.bytes_read(), 8u << 20);
  // A carved length that runs on through the 32 MiB behind the first piece
  // (as a cut picture's does, no end marker there): the check reads only as
  // far as its decode looks, and answers as it does from the piece's length.
  const uint64_t read_before = src.bytes_read();
  const JpegRepair long_hint = reassemble_jpeg(src, 0, d.bytes.size(), map, {}, false);
  EXPECT_LT(src.bytes_read() - read_before, 8u << 20);
  const JpegRepair short_hint = reassemble_jpeg(src, 0, d.pieces[0][0].len, map, {}, false);
  EXPECT_EQ(long_hint.kind, JpegRepair::Kind::Truncated);
  EXPECT_EQ(long_hint.kind, short_hint.kind);
  EXPECT_EQ(long_hint.length, short_hint.length);
}

// A high-quality photo with heavy sensor grain, made by ImageMagick (a
// plasma scene, or its logo's hard edges) and cjpeg.
Bytes grainy_photo(const test::TempDir& dir, const std::string& scene, int seed, double grain, int quality) {
  test::require_tool("convert");
  test::require_tool("cjpeg");
  const std::string name = "grainy" + std::to_string(seed);
  const auto ppm = dir / (name + ".ppm"), jpg = dir / (name + ".jpg");
  test::run("convert -seed " + std::to_string(seed) + " " + scene + " -attenuate " + std::to_string(grain) +
            " +noise Gaussian ppm:'" + ppm.string() + "'");
  test::run("cjpeg -quality " + std::to_string(quality) + " -outfile '" + jpg.string() + "' '" + ppm.string() + "'");
  return test::read_file(jpg);
}

// Grainy photos cut at a cluster boundary, random or zeroed clusters
// behind: the carved prefix reaches the cut, less at most one cluster,
// however much grain it has (grain makes the DC test answer at the
// picture's own edges), and never passes it.
TEST(Reassembly, ACutGrainyPhotoIsCarvedToTheCut) {
  const test::TempDir dir;
  struct Case {
    std::string scene;
    double grain;
    int quality;
  };
  const std::vector<Case> cases = {
      {"-size 1024x768 plasma:", 2.5, 95},
      {"-size 800x600 plasma:", 1.5, 98},
      {"logo: -resize 1024x768!", 2.0, 92},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Bytes photo = grainy_photo(dir, cases[i].scene, 900 + static_cast<int>(i), cases[i].grain, cases[i].quality);
    for (const int fill : {0, 1}) {
      for (const uint64_t share : {3, 7}) {
        const uint64_t cut = photo.size() * share / 10 / 4096 * 4096;
        SCOPED_TRACE(cases[i].scene + ", cut at " + std::to_string(cut) + (fill ? ", random behind" : ", zeros behind"));
        Bytes disk(photo.begin(), photo.begin() + static_cast<ptrdiff_t>(cut));
        std::mt19937_64 rng(cut);
        for (int k = 0; k < 8 * 4096; ++k) disk.push_back(fill ? static_cast<uint8_t>(rng()) : 0);
        const auto src = std::make_shared<MemorySource>(disk);
        const JpegRepair r = reassemble_jpeg(*src, 0, disk.size(), marked(disk), {}, false);
        ASSERT_EQ(r.kind, JpegRepair::Kind::Truncated);
        EXPECT_LE(r.length, cut);
        EXPECT_GE(r.length + 4096, cut);
      }
    }
  }
}

// Whether `bytes` decode as `h`'s picture to its last MCU with the end
// marker right behind: what any decoder accepts as a whole picture.
bool decodes_whole(const JpegHeader& h, ByteSpan bytes) {
  const McuScan m = decode_mcus(h, bytes, initial_state(h), kAllMcus, 0);
  if (m.state.mcu != h.total_mcus()) return false;
  if (m.stop == DecodeStop::Marker) return m.marker == 0xD9;
  const uint64_t at = m.state.pos;
  return m.stop == DecodeStop::Done && at + 1 < bytes.size() && bytes[at] == 0xFF && bytes[at + 1] == 0xD9;
}

// A picture of three pieces whose third is missing, where the tail of
// another picture of the same tables lies instead: the same scene mirrored,
// which meets the picture's rows well in grain and brightness but not in
// shapes. Joined at the second piece's end it decodes to the last MCU and
// the end marker, as a whole picture does. The decoder passing the seam
// proves nothing; the picture below the seam is another one, and the join
// must never come back as a reassembled photo. Tried at every cut in the
// first third of the picture where such a tail exists.
TEST(Reassembly, AnotherPicturesTailThatDecodesOnIsNoLastPiece) {
  const Bytes& p = photos()[0];
  const Bytes mirrored = [] {
    test::TempDir dir;
    return test::magick_photo(dir.path(), 512, 384, 20,
                              "-flop -sampling-factor 2x2 -define jpeg:optimize-coding=false -quality 92");
  }();
  const std::optional<JpegHeader> h = parse_jpeg_headers(p);
  ASSERT_TRUE(h);
  const McuScan own = decode_mcus(*h, mirrored, initial_state(*h), kAllMcus, 1);
  int tried = 0;
  for (uint32_t k = 3; k <= 6; ++k) {
    // Where in the mirrored picture a tail begins that, joined behind the
    // first k clusters, decodes whole: near the MCU the cut falls in.
    const Bytes head(p.begin(), p.begin() + k * 4096);
    const uint32_t c = decode_mcus(*h, head, initial_state(*h), kAllMcus, 0).state.mcu;
    std::optional<size_t> from;
    for (const DecoderState& cp : own.checkpoints) {
      if (cp.mcu + 2 < c || cp.mcu > c + 2) continue;
      for (size_t b = cp.pos > 6 ? cp.pos - 6 : 0; b < cp.pos + 6 && !from; ++b) {
        Bytes joined = head;
        joined.insert(joined.end(), mirrored.begin() + static_cast<ptrdiff_t>(b), mirrored.end());
        if (decodes_whole(*h, joined)) from = b;
      }
    }
    if (!from) continue;
    SCOPED_TRACE("cut after " + std::to_string(k) + " clusters, the tail from byte " + std::to_string(*from));
    ++tried;
    // Random clusters, the first piece (half the clusters before the cut),
    // random clusters, the second, random clusters and the mirrored tail.
    std::mt19937_64 rng(914 + k);
    Bytes disk;
    const auto random_clusters = [&](int n) {
      for (int i = 0; i < n * 4096; ++i) disk.push_back(static_cast<uint8_t>(rng()));
    };
    random_clusters(2);
    const uint64_t start = disk.size();
    disk.insert(disk.end(), p.begin(), p.begin() + (k / 2) * 4096);
    random_clusters(3);
    const uint64_t second = disk.size();
    disk.insert(disk.end(), p.begin() + (k / 2) * 4096, p.begin() + k * 4096);
    random_clusters(2);
    const uint64_t third = disk.size();
    disk.insert(disk.end(), mirrored.begin() + static_cast<ptrdiff_t>(*from), mirrored.end());
    random_clusters(2);
    ASSERT_TRUE(decodes_whole(*h, test::read_runs(disk, {{start, (k / 2) * 4096ull, false},
                                                         {second, (k - k / 2) * 4096ull, false},
                                                         {third, mirrored.size() - *from, false}})));
    const auto src = std::make_shared<MemorySource>(disk);
    const JpegRepair r = reassemble_jpeg(*src, start, p.size(), marked(disk), {}, true);
    EXPECT_NE(r.kind, JpegRepair::Kind::Fragments) << r.extents.size() << " pieces, " << r.length << " bytes";
  }
  EXPECT_GE(tried, 2);
}

TEST(Reassembly, MergeFragments) {
  using K = JpegRepair::Kind;
  EXPECT_EQ(merge_fragments({{0, 4096, false}, {4096, 100, false}}), (JpegRepair{K::Complete, 4196, {}}));
  EXPECT_EQ(merge_fragments({{0, 4096, false}, {8192, 100, false}, {8292, 5, false}}),
            (JpegRepair{K::Fragments, 4201, {{0, 4096, false}, {8192, 105, false}}}));
}

}  // namespace
}  // namespace zelto
