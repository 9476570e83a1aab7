/*
 * Checks that a stream's MD5, SHA-1 and SHA-256 digests do not depend on how it is cut into calls
 * or which threads do the hashing. Expected values come from fixed hex strings, from the coreutils
 * programs or from a differently cut run of the same bytes. Piece sizes lie on both sides of
 * kParallelThreshold, so small and large updates have to agree. The later tests cover the hasher's
 * life cycle: finish ends it, while finish_and_restart leaves it ready for another stream.
 */
#include "hash/multi_hasher.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>
#include <vector>

#include "error/core_error.hpp"
#include "source/block_pass.hpp"

#include "support/tools.hpp"

namespace zelto {
namespace {

// The piece must not be zero for non-empty data, since the loop would never advance. The last call
// gets what is left, and empty data reaches finish without any update.
HashDigests hash_in_pieces(const Bytes& data, size_t piece) {
  MultiHasher h;
  for (size_t i = 0; i < data.size(); i += piece)
    h.update(ByteSpan(data).subspan(i, std::min(piece, data.size() - i)));
  return h.finish();
}

TEST(MultiHasher, KnownDigests) {
  struct Case {
    const char* name;
    std::string input;
    HashDigests want;
  };
  Case cases[] = {
      {"empty", "",
       {"d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      {"abc", "abc",
       {"900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(c.input.begin(), c.input.end());
    EXPECT_EQ(hash_in_pieces(in, 1 << 20), c.want);
    // With no bytes the piece size changes nothing, so the run above already covers the empty
    // input.
    if (!in.empty()) {
      EXPECT_EQ(hash_in_pieces(in, 1), c.want) << "one letter per call";
    }
    MultiHasher h;
    multi_hash_update(h, in);
    // An empty update after the data must leave the digests as they were.
    multi_hash_update(h, ByteSpan{});
    EXPECT_EQ(multi_hash_finish(std::move(h)), c.want);
  }
}

TEST(MultiHasher, SplitDoesNotMatterAcrossTheParallelThreshold) {
  // The extra 12345 bytes keep the size off a multiple of the pieces: three pieces of
  // kParallelThreshold - 1 leave 12348 bytes, three of kParallelThreshold + 1 leave 12342.
  Bytes data = test::random_bytes(3 * MultiHasher::kParallelThreshold + 12345, 7);
  HashDigests whole = hash_in_pieces(data, data.size());
  EXPECT_EQ(hash_in_pieces(data, 4096), whole);
  EXPECT_EQ(hash_in_pieces(data, MultiHasher::kParallelThreshold - 1), whole);
  EXPECT_EQ(hash_in_pieces(data, MultiHasher::kParallelThreshold + 1), whole);
  // The cast is needed because isupper is undefined for negative char values.
  for (const std::string& s : {whole.md5, whole.sha1, whole.sha256})
    for (char ch : s) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(ch)));
}

TEST(MultiHasher, MatchesCoreutilsOnOneByteAndOnAHundredMebibytes) {
  for (const auto& tool : {"md5sum", "sha1sum", "sha256sum"}) test::require_tool(tool);
  test::TempDir dir;
  struct Case {
    const char* name;
    Bytes data;
  };
  Case cases[] = {{"one byte", Bytes{0x5a}}, {"100 MiB", test::random_bytes(100u << 20, 42)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "data";
    test::write_file(path, c.data);
    // The tools print the digest, then a space and the file name, so the cut is at the first
    // space.
    auto first_word = [](const std::string& out) { return out.substr(0, out.find(' ')); };
    HashDigests want{first_word(test::run("md5sum '" + path.string() + "'")),
                     first_word(test::run("sha1sum '" + path.string() + "'")),
                     first_word(test::run("sha256sum '" + path.string() + "'"))};
    // 100 MiB in 8 MiB pieces is 13 calls, the last with 4 MiB.
    EXPECT_EQ(hash_in_pieces(c.data, 8u << 20), want);
    EXPECT_EQ(hash_in_pieces(c.data, 65536), want);
  }
}

// Helper threads that never get a core: the feeding thread hashes their
// digests itself rather than wait for them.
TEST(MultiHasher, HelpersThatNeverRunLeaveTheWorkToTheFeeder) {
  const Bytes data = test::random_bytes(4 * MultiHasher::kParallelThreshold + 99, 11);
  const HashDigests serial = hash_in_pieces(data, 4096);
  hold_helper_threads(true);
  const HashDigests held = hash_in_pieces(data, MultiHasher::kParallelThreshold);
  // The hold is not tied to one hasher, so it has to be lifted before other tests run.
  hold_helper_threads(false);
  EXPECT_EQ(held, serial);
}

// Each digest fed apart, on threads of its own, gives what update gives.
TEST(MultiHasher, DigestsFedApartOnTheirOwnThreads) {
  const Bytes data = test::random_bytes(3 * MultiHasher::kParallelThreshold + 5, 12);
  MultiHasher h;
  std::vector<std::thread> feeders;
  // k is captured by value because the loop changes it while the threads run; h and data are
  // shared by reference and must outlive the joins.
  for (size_t k = 0; k < MultiHasher::kDigests; ++k)
    feeders.emplace_back([&, k] {
      for (size_t i = 0; i < data.size(); i += 70000)
        h.update_digest(k, ByteSpan(data).subspan(i, std::min<size_t>(70000, data.size() - i)));
    });
  // All feeders must be done before finish reads the digests.
  for (auto& t : feeders) t.join();
  EXPECT_EQ(h.finish(), hash_in_pieces(data, data.size()));
  // Three digests have the indexes 0 to 2, so 3 is the first one refused.
  EXPECT_THROW(MultiHasher().update_digest(3, data), CoreError);
}

TEST(MultiHasher, FinishingConsumesTheHasher) {
  MultiHasher h;
  h.finish();
  EXPECT_THROW(h.update(Bytes{1}), CoreError);
  EXPECT_THROW(h.finish(), CoreError);
}

TEST(MultiHasher, RestartingHashesTheNextStreamAlone) {
  // Large and small streams one after another through one hasher, so that
  // its helper threads carry over.
  const Bytes big = test::random_bytes(4 * MultiHasher::kParallelThreshold, 3);
  // The empty and three-byte streams follow a large one, where leftover state would show; the
  // repeated big stream must give its first digests again.
  const std::vector<Bytes> streams = {big, Bytes{}, Bytes{1, 2, 3},
                                      test::random_bytes(MultiHasher::kParallelThreshold + 7, 4), big};
  MultiHasher h;
  for (const auto& s : streams) {
    const size_t piece = MultiHasher::kParallelThreshold + 1000;
    for (size_t i = 0; i < s.size(); i += piece) h.update(ByteSpan(s).subspan(i, std::min(piece, s.size() - i)));
    EXPECT_EQ(h.finish_and_restart(), hash_in_pieces(s, 1 << 20));
  }
  h.update(Bytes{9});
  EXPECT_EQ(h.finish(), hash_in_pieces(Bytes{9}, 1));
  // Unlike finish_and_restart, the plain finish above used the hasher up.
  EXPECT_THROW(h.finish_and_restart(), CoreError);
}

}  // namespace
}  // namespace zelto
