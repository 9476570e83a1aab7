// Which deleted file keeps the clusters that others were given too: a table
// of the cases the FAT and exFAT readers meet, and the bounds of a window.

#include "fs/fat/claims.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::fat {
namespace {

using V = ClaimVerdict;

// Windows in seconds, for reading.
WriteWindow secs(int64_t born, int64_t last) { return {born * 100, last * 100}; }

DeletedClaim presumed(uint32_t first, ClusterRuns runs, WriteWindow w) { return {std::move(runs), first, true, w}; }
DeletedClaim exact(uint32_t first, ClusterRuns runs, WriteWindow w) { return {std::move(runs), first, false, w}; }

struct ClaimCase {
  const char* what;
  DeletedClaims deleted;
  std::vector<LiveClaim> live;
  std::vector<ClaimVerdict> expected;
};

std::vector<ClaimCase> claim_cases() {
  DeletedClaim folder{{{102, 1}}, 102, false, WriteWindow::current(), false};
  DeletedClaim gone_start = presumed(100, {{100, 10}}, secs(50, 60));
  gone_start.rival = false;  // its first cluster is in use again
  return {
      {"apart", {presumed(100, {{100, 4}}, secs(0, 10)), presumed(104, {{104, 4}}, secs(0, 10))}, {}, {V::Keep, V::Keep}},
      // A deleted, B written from A's first cluster and deleted: A holds B's bytes.
      {"the later one written over the first clusters",
       {presumed(100, {{100, 10}}, secs(0, 10)), presumed(100, {{100, 4}}, secs(20, 30))},
       {},
       {V::Reused, V::Keep}},
      {"the later one listed first", {presumed(100, {{100, 4}}, secs(20, 30)), presumed(100, {{100, 10}}, secs(0, 10))}, {},
       {V::Keep, V::Reused}},
      {"the same times", {presumed(100, {{100, 10}}, secs(0, 10)), presumed(100, {{100, 4}}, secs(5, 10))}, {},
       {V::Disputed, V::Disputed}},
      // Created during the other's writing: written side by side.
      {"interleaved", {presumed(100, {{100, 6}}, secs(0, 50)), presumed(101, {{101, 6}}, secs(10, 60))}, {},
       {V::Disputed, V::Disputed}},
      {"unknown times", {presumed(100, {{100, 4}}, WriteWindow{}), presumed(100, {{100, 4}}, secs(20, 30))}, {},
       {V::Disputed, V::Disputed}},
      // The later one began inside the older one's run.
      {"the later one starts inside",
       {presumed(100, {{100, 10}}, secs(0, 10)), presumed(105, {{105, 10}}, secs(20, 30))},
       {},
       {V::Reused, V::Keep}},
      // The later one's guess runs over where an older one began: it may
      // have overwritten it, or have been written around it.
      {"the later one's guess passes an older start",
       {presumed(100, {{100, 10}}, secs(20, 30)), presumed(105, {{105, 2}}, secs(0, 10))},
       {},
       {V::Crossed, V::Reused}},
      // Clusters the set names for certain: no guess to doubt.
      {"exact clusters", {exact(100, {{100, 10}}, secs(20, 30)), exact(105, {{105, 2}}, secs(0, 10))}, {},
       {V::Keep, V::Reused}},
      {"a folder that still reads as one", {presumed(100, {{100, 4}}, secs(20, 30)), folder}, {}, {V::Reused, V::Keep}},
      // A camera without a clock: two files of one time given the same
      // clusters. Nothing tells which holds its own bytes.
      {"two entries of one time on the same clusters",
       {presumed(100, {{100, 4}}, secs(0, 0)), presumed(100, {{100, 4}}, secs(0, 0))}, {}, {V::Disputed, V::Disputed}},
      {"the same clusters given exactly", {exact(100, {{100, 4}}, secs(0, 0)), exact(100, {{100, 4}}, secs(0, 0))}, {},
       {V::Disputed, V::Disputed}},
      {"a first cluster in use again is no rival", {gone_start, presumed(100, {{100, 4}}, secs(0, 10))}, {},
       {V::Keep, V::Keep}},
      // Its guess passes over clusters a live file holds now.
      {"a live file made later in the gap", {presumed(100, {{100, 3}, {106, 2}}, secs(10, 20))},
       {{{{103, 3}}, secs(30, 40)}}, {V::Reused}},
      {"a live file made before, written around", {presumed(100, {{100, 3}, {106, 2}}, secs(10, 20))},
       {{{{103, 3}}, secs(1, 5)}}, {V::Keep}},
      {"a live file of the same time", {presumed(100, {{100, 3}, {106, 2}}, secs(10, 20))},
       {{{{103, 3}}, secs(15, 25)}}, {V::Keep}},
      {"a live file past the end", {presumed(100, {{100, 3}, {106, 2}}, secs(10, 20))}, {{{{108, 3}}, secs(30, 40)}},
       {V::Keep}},
      {"a live file over the start", {presumed(100, {{100, 3}}, secs(10, 20))}, {{{{90, 11}}, secs(30, 40)}},
       {V::Reused}},
  };
}

TEST(Claims, VerdictsFollowWhoWroteLast) {
  for (const ClaimCase& c : claim_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(settle_claims(c.deleted, c.live), c.expected);
  }
}

TEST(Claims, OnlyTheLatestOfManyOnOneClusterKeepsIt) {
  // A card where one cluster was written over again and again.
  DeletedClaims many;
  for (int64_t i = 0; i < 20000; ++i) many.push_back(presumed(500, {{500, 1 + static_cast<uint32_t>(i % 7)}}, secs(10 * i, 10 * i + 5)));
  const std::vector<ClaimVerdict> v = settle_claims(many, {});
  for (size_t i = 0; i + 1 < v.size(); ++i) ASSERT_EQ(v[i], V::Reused) << i;
  EXPECT_EQ(v.back(), V::Keep);
}

TEST(Claims, AWindowRunsFromTheCreationToTheLastWrite) {
  EXPECT_EQ(WriteWindow::of(100, 500).born, 100);
  EXPECT_EQ(WriteWindow::of(100, 500).last, 500);
  // A modification time kept from where the file was copied from.
  EXPECT_EQ(WriteWindow::of(500, 100).last, 500);
  EXPECT_EQ(WriteWindow::of(std::nullopt, 500).born, WriteWindow::kEarliest);
  EXPECT_EQ(WriteWindow::of(100, std::nullopt).last, WriteWindow::kLatest);
  EXPECT_FALSE(WriteWindow::of(std::nullopt, std::nullopt).after(secs(0, 0)));
  EXPECT_TRUE(secs(11, 12).after(secs(0, 10)));
  EXPECT_FALSE(secs(10, 12).after(secs(0, 10)));
}

TEST(Claims, EachVerdictThatLowersSaysWhy) {
  EXPECT_EQ(verdict_note(V::Keep), nullptr);
  EXPECT_STREQ(verdict_note(V::Reused), "clusters já reutilizados por outros arquivos");
  EXPECT_STREQ(verdict_note(V::Crossed), "arquivo possivelmente fragmentado: ordem dos clusters presumida");
  EXPECT_EQ(std::string(verdict_note(V::Disputed)).rfind("clusters já reutilizados por outros arquivos; ", 0), 0u);
}

}  // namespace
}  // namespace zelto::fat
