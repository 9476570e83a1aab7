// The record of a candidate geometry's reads: contiguous reads made on the
// way to an item merge, an item's reads take the role its check gave them
// and never merge with what comes before or after, and reads past the cap
// are not written down but said to be missing.
#include <gtest/gtest.h>

#include "limits.hpp"
#include "raid_detect/trace.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

TEST(TraceSource, ReadsAndTheirRoles) {
  const auto trace = std::make_shared<TraceSource>(std::make_shared<MemorySource>(test::random_bytes(1 << 20, 4)));
  Bytes b(100);
  trace->read_at(0, b);
  trace->read_at(100, b);  // follows on: one read
  const size_t item = trace->mark();
  trace->read_at(200, b);  // an item's own read begins afresh
  trace->read_at(300, b);
  trace->settle(item, ReadRole::Proof);
  trace->read_at(400, b);  // after the item: afresh again
  const size_t wrong = trace->mark();
  trace->read_at(5000, b);
  trace->settle(wrong, ReadRole::Wrong);
  trace->read_at(2000000, b);  // past the end: nothing read, nothing written
  const std::vector<std::pair<uint64_t, uint64_t>> spans = {{0, 200}, {200, 200}, {400, 100}, {5000, 100}};
  const std::vector<ReadRole> roles = {ReadRole::Path, ReadRole::Proof, ReadRole::Path, ReadRole::Wrong};
  ASSERT_EQ(trace->reads().size(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(trace->reads()[i].offset, spans[i].first) << i;
    EXPECT_EQ(trace->reads()[i].length, spans[i].second) << i;
    EXPECT_EQ(trace->reads()[i].role, roles[i]) << i;
  }
  EXPECT_FALSE(trace->overflowed());
  Bytes one(1);
  for (uint64_t k = 0; k <= limits::kRaidTraceReads; ++k) trace->read_at(2 * k, one);
  EXPECT_EQ(trace->reads().size(), limits::kRaidTraceReads);
  EXPECT_TRUE(trace->overflowed());
}

}  // namespace
}  // namespace zelto
