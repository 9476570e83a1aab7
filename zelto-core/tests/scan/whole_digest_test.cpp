/*
 * Feeds windows of a 12388-byte random buffer to a running digest and compares what comes out with
 * the digests the md5sum and sha1sum tools give for the same bytes written to a temporary file.
 * Further down, fixed strings stand in for computed digests, to check the comparison with digests
 * stored in an image and the Portuguese text that reports it. The two tests share no state.
 */
#include "scan/whole_digest.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/tools.hpp"

namespace zelto {
namespace {

// Windows taken as carving hands them over: digests only for an unbroken run
// from the first byte to the last, equal to md5sum's and sha1sum's of the
// whole; any gap, overlap, lost window or missing tail gives none.
TEST(WholeReadDigest, DigestsOnlyAnUnbrokenRunOverTheWholeSource) {
  const Bytes data = test::random_bytes(3 * 4096 + 100, 7);
  const test::TempDir dir;
  test::write_file(dir.path() / "d", data);
  // The tool prints the hex digest first and the file name after it, so the first 32 characters
  // are the MD5; SHA-1 takes 40.
  const std::string md5 = test::run("md5sum " + test::shell_quoted(dir.path() / "d")).substr(0, 32);
  const std::string sha1 = test::run("sha1sum " + test::shell_quoted(dir.path() / "d")).substr(0, 40);
  const ByteSpan all(data);
  // With lost set, at and len go unused, since the loop then calls only lose(). In the bad-sector
  // case the taken windows still join up at 4096 and reach the end, so the lose() call alone must
  // withhold the digests.
  struct Window {
    uint64_t at, len;
    bool lost;
  };
  struct Case {
    const char* name;
    std::vector<Window> windows;
    bool digests;
  };
  const uint64_t n = data.size();
  const std::vector<Case> cases = {
      {"in order", {{0, 4096, false}, {4096, 8192, false}, {12288, n - 12288, false}}, true},
      {"one window", {{0, n, false}}, true},
      {"a gap", {{0, 4096, false}, {8192, n - 8192, false}}, false},
      {"an overlap", {{0, 8192, false}, {4096, n - 4096, false}}, false},
      {"not from the start", {{4096, n - 4096, false}}, false},
      {"the tail missing", {{0, 4096, false}}, false},
      {"a window read around bad sectors", {{0, 4096, false}, {4096, 0, true}, {4096, n - 4096, false}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeReadDigest d(n);
    for (const Window& w : c.windows)
      if (w.lost) d.lose();
      else d.take(w.at, all.subspan(w.at, w.len));
    const auto got = d.finish();
    ASSERT_EQ(got.has_value(), c.digests);
    if (got) {
      EXPECT_EQ(got->md5, md5);
      EXPECT_EQ(got->sha1, sha1);
      EXPECT_FALSE(d.finish());  // consumed
    }
  }
}

TEST(WholeReadDigest, StoredDigestsMatchWhenEachStoredOneIsEqual) {
  const HashDigests computed{std::string(32, 'a'), std::string(40, 'b'), std::string(64, 'c')};
  struct Case {
    StoredDigests stored;
    bool match;
    const char* text;
  };
  const std::string a(32, 'a'), b(40, 'b'), z(32, '0');
  // In the last case the SHA-1 agrees, yet one differing MD5 fails the whole match. Its text
  // quotes the stored zeros, not the computed digest.
  for (const Case& c : {
           Case{{a, b}, true, "confere (MD5 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, SHA-1 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)"},
           Case{{a, ""}, true, "confere (MD5 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)"},
           Case{{"", b}, true, "confere (SHA-1 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)"},
           Case{{z, b}, false,
                "não confere (MD5 00000000000000000000000000000000, SHA-1 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)"},
       }) {
    EXPECT_EQ(stored_digests_match(c.stored, computed), c.match);
    EXPECT_EQ(stored_check_text(c.stored, c.match), std::string("Hashes gravados na imagem: ") + c.text);
  }
}

}  // namespace
}  // namespace zelto
