#include <gtest/gtest.h>

#include "scan/repair.hpp"
#include "support/carve_builders.hpp"
#include "support/carve_pass.hpp"
#include "support/fragmented_disk.hpp"
#include "support/jpeg_photos.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Pass = test::CarvePass;

struct Outcome {
  std::vector<Found> updated;
  std::vector<Extent> claimed;
  RepairTally tally;
};

TEST(RepairAtOnce, ALaterJpegWhoseSearchMetAnEarlierClaimIsSearchedAgain) {
  // Two broken pictures whose right continuation is the same run: a copy of
  // picture 0's first piece at the disk's start, then picture 0 itself.
  // Searched at once, both find the run; taken in queue order, the first
  // claims it, and the second's search, which looked at that run, is made
  // again without it. The pass ends as the one-at-a-time pass does.
  test::TempDir dir;
  std::vector<Bytes> pics;
  for (int i = 0; i < 4; ++i) pics.push_back(test::cjpeg_photo(dir.path(), 512, 384, 40 + i, "-quality 90"));
  const auto d =
      test::fragmented_disk(pics, {{3}, {1}, {1}, {1}}, {{0, 0}, {-1, 2}, {0, 0}, {-1, 2}, {0, 1}, {-1, 1}}, 13);
  const auto repair = [&](unsigned at_once) {
    Pass p(std::make_shared<MemorySource>(d.bytes));
    p.sink.on_carve_window(0, d.bytes);
    for (const uint64_t at : {uint64_t{0}, d.pieces[0][0].offset})
      p.sink.on_carve_hit(at, CarveHit{"jpg", pics[0].size(), Confidence::Medium});
    EXPECT_EQ(p.sink.repair_queue().size(), 2u);
    const size_t before = p.sink.carved_runs().size();
    Outcome o;
    o.tally = run_repair_pass(p.sink, {}, VideoRebuilder{}, at_once);
    o.updated = p.job.updated;
    o.claimed.assign(p.sink.carved_runs().begin() + static_cast<ptrdiff_t>(before), p.sink.carved_runs().end());
    return o;
  };
  const Outcome alone = repair(1);
  const Outcome together = repair(2);
  EXPECT_EQ(alone.tally.searched_again, 0u);
  EXPECT_EQ(together.tally.searched_at_once, 2u);
  EXPECT_EQ(together.tally.searched_again, 1u);
  ASSERT_EQ(together.updated.size(), 1u);
  EXPECT_EQ(std::get<DataLoc::Extents>(together.updated[0].data.v).extents.at(1), d.pieces[0][1]);
  EXPECT_EQ(together.updated, alone.updated);
  EXPECT_EQ(together.claimed, alone.claimed);
}

}  // namespace
}  // namespace zelto
