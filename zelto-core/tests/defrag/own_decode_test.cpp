#include "defrag/own_decode.hpp"

#include <gtest/gtest.h>

#include <random>

#include "defrag/seam.hpp"
#include "support/jpeg_photos.hpp"
#include "support/tools.hpp"

namespace zelto::reassembly {
namespace {

// A disk holding the first part of `photo`, then the middle of `other` (a
// picture of the same tables, through which the decoder runs on), a random
// cluster, a zeroed one, random ones, and the rest of `photo`.
Bytes seamed_disk(const Bytes& photo, const Bytes& other, uint64_t seed) {
  const uint64_t cut = photo.size() * 6 / 10 / kJpegBlock * kJpegBlock;
  Bytes disk(photo.begin(), photo.begin() + static_cast<ptrdiff_t>(cut));
  const uint64_t from = other.size() / 2 / kJpegBlock * kJpegBlock;
  disk.insert(disk.end(), other.begin() + static_cast<ptrdiff_t>(from),
              other.begin() + static_cast<ptrdiff_t>(from + 3 * kJpegBlock));
  std::mt19937_64 rng(seed);
  for (uint64_t k = 0; k < kJpegBlock; ++k) disk.push_back(static_cast<uint8_t>(rng()));
  disk.insert(disk.end(), kJpegBlock, 0);
  for (uint64_t k = 0; k < 2 * kJpegBlock; ++k) disk.push_back(static_cast<uint8_t>(rng()));
  disk.insert(disk.end(), photo.begin() + static_cast<ptrdiff_t>(cut), photo.end());
  return disk;
}

// The search state of a picture whose bytes held are `disk`, its current
// piece starting `piece` bytes in (then as a later pass sees it).
struct Searched {
  MemorySource src;
  JpegBlockMap map;
  JpegHeader h;
  Work work;
  Search s;
  Searched(const Bytes& disk, uint64_t piece)
      : src(disk), map(disk.size()), h(*parse_jpeg_headers(disk)),
        s{src, 0, map, {}, h, disk.size(), disk, disk.size(), disk.size(), piece, piece, {}, {}, {}, {}, &work, 0} {
    s.cps = decode_mcus(h, disk, initial_state(h), kAllMcus, kCheckpointEvery).checkpoints;
    work.tile_cost = 7;  // MCUs rendered count too
  }
};

// How well the piece's own bytes meet it at each of its cluster boundaries,
// and the canvases the boundaries are judged against, come out the same
// from the piece's one shared decode as from a decode for each boundary,
// with the same work counted: the search's answers depend on both.
TEST(OwnDecode, ThePiecesOwnFitIsTheSameAsDecodedForEachBoundary) {
  const test::TempDir dir;
  struct Case {
    std::string options;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"-quality 92", 1024, 768},
      {"-quality 85 -restart 1", 800, 600},
      {"-quality 97 -sample 1x1", 640, 480},
      {"-grayscale -quality 90", 1200, 300},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Bytes photo = test::cjpeg_photo(dir.path(), c.width, c.height, 40 + static_cast<int>(i), c.options);
    const Bytes other = test::cjpeg_photo(dir.path(), c.width, c.height, 60 + static_cast<int>(i), c.options);
    const Bytes disk = seamed_disk(photo, other, i);
    for (const uint64_t piece : {uint64_t{0}, 2 * kJpegBlock}) {
      SCOPED_TRACE(c.options + ", piece from " + std::to_string(piece));
      Searched each(disk, piece), shared(disk, piece);
      const int pass = piece == 0 ? 0 : 1;
      TileRoll roll_each(each.s);
      OwnDecode own(shared.s);
      TileRoll roll_shared(shared.s, &own);
      ScoreScratch scratch_each, scratch_shared;
      int scored = 0, unscored = 0;
      for (uint64_t rel = kJpegBlock; piece + rel + kCandidateRead <= disk.size(); rel += kJpegBlock) {
        SCOPED_TRACE("boundary " + std::to_string(rel));
        const std::optional<CutPlan> p_each = plan_cut(each.s, pass, rel, &roll_each);
        const std::optional<CutPlan> p_shared = plan_cut(shared.s, pass, rel, &roll_shared);
        ASSERT_EQ(p_each.has_value(), p_shared.has_value());
        if (!p_each) continue;
        ASSERT_EQ(p_each->c, p_shared->c);
        ASSERT_EQ(p_each->canvas.sums, p_shared->canvas.sums);
        for (size_t t = 0; t < p_each->canvas.tiles.size(); ++t)
          ASSERT_EQ(p_each->canvas.tiles[t].pixels, p_shared->canvas.tiles[t].pixels);
        for (const uint64_t length : {kCandidateRead, kJpegBlock}) {
          const ByteSpan next(disk.data() + p_each->bcut, length);
          const std::optional<double> a = score_candidate(each.s, *p_each, next, p_each->dcut, scratch_each);
          const std::optional<double> b = score_own_bytes(shared.s, *p_shared, length, own, scratch_shared);
          ASSERT_EQ(a, b) << "length " << length;
          (a ? scored : unscored) += 1;
        }
        ASSERT_EQ(each.work.spent.load(), shared.work.spent.load());
        own.drop_before(std::min(p_shared->canvas.first, p_shared->seam_from.mcu));
      }
      // Boundaries inside the picture, which fits itself, and past the
      // foreign bytes that stop its decode.
      EXPECT_GE(scored, 6);
      EXPECT_GE(unscored, 6);
    }
  }
}

}  // namespace
}  // namespace zelto::reassembly
