// Deleted files whose stored blocks overlap: the one modified later wrote
// last, the other is overwritten; equally new ones are both in doubt; of
// those whose data starts at the same block, one is listed.

#include <gtest/gtest.h>

#include "fs/xfs/claims.hpp"

namespace zelto {
namespace {

struct ClaimFile {
  uint64_t ino;
  uint64_t modified;
  std::vector<Extent> runs;
};

struct ClaimCase {
  std::string what;
  std::vector<ClaimFile> files;       // in listing order
  std::vector<uint64_t> overwritten;
  std::vector<uint64_t> shown;  // the files listed
};

TEST(XfsClaims, OverlapsAndSharedStarts) {
  const std::vector<ClaimCase> cases = {
      {"apart", {{1, 10, {{0, 100, false}}}, {2, 20, {{100, 50, false}}}}, {}, {1, 2}},
      // A file preallocated over an older one's blocks and written at its
      // start: the older is overwritten and not listed at that start.
      {"newer written over the start",
       {{1, 10, {{1000, 8192, false}}}, {2, 20, {{1000, 4096, false}, {5096, 4096, true}}}},
       {1},
       {2}},
      {"the newer listed first", {{2, 20, {{1000, 4096, false}}}, {1, 10, {{1000, 8192, false}}}}, {1}, {2}},
      // Unwritten extents write nothing: the older file keeps its bytes.
      {"only preallocated over it", {{1, 10, {{1000, 8192, false}}}, {2, 20, {{0, 10, false}, {1000, 8192, true}}}}, {}, {1, 2}},
      {"overlap in a later run",
       {{1, 10, {{0, 10, false}, {500, 100, false}}}, {2, 30, {{550, 100, false}}}, {3, 20, {{2000, 5, false}}}},
       {1},
       {1, 2, 3}},
      {"equally new: both in doubt, the first listed", {{1, 10, {{0, 100, false}}}, {2, 10, {{0, 100, false}}}}, {1, 2}, {1}},
      // One long old file under two newer ones, and an old one inside a
      // newer long one.
      {"one under many",
       {{1, 5, {{0, 1000, false}}}, {2, 9, {{100, 10, false}}}, {3, 7, {{900, 10, false}}}, {4, 8, {{2000, 10, false}}}},
       {1},
       {1, 2, 3, 4}},
      {"inside a newer one", {{1, 9, {{0, 1000, false}}}, {2, 5, {{100, 10, false}}}, {3, 7, {{900, 10, false}}}}, {2, 3}, {1, 2, 3}},
      {"touching is no overlap", {{1, 5, {{0, 100, false}}}, {2, 9, {{100, 100, false}}}}, {}, {1, 2}},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.what);
    XfsClaims claims;
    for (const ClaimFile& f : c.files) claims.add(f.ino, f.modified, f.runs);
    claims.resolve();
    std::vector<uint64_t> overwritten, shown;
    for (const ClaimFile& f : c.files) {
      if (claims.overwritten(f.ino)) overwritten.push_back(f.ino);
      if (claims.shown(f.ino)) shown.push_back(f.ino);
    }
    std::sort(overwritten.begin(), overwritten.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(overwritten, c.overwritten);
    EXPECT_EQ(shown, c.shown);
  }
}

// A file never added is not for the claims to judge.
TEST(XfsClaims, UnclaimedStartsAreShown) {
  XfsClaims claims;
  claims.add(1, 1, {{0, 10, false}});
  claims.resolve();
  EXPECT_TRUE(claims.shown(7));
  EXPECT_FALSE(claims.overwritten(7));
}

}  // namespace
}  // namespace zelto
