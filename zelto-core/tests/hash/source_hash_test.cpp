#include "hash/source_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/block_pass.hpp"

#include "support/tools.hpp"

namespace zelto {
namespace {

std::string first_word(const std::string& out) { return out.substr(0, out.find(' ')); }

struct HeldHelpers {
  explicit HeldHelpers(bool held) { hold_helper_threads(held); }
  ~HeldHelpers() { hold_helper_threads(false); }
};

// The digests of a whole source equal coreutils' whatever the block (one
// that does not divide the size, one past it) and whether the helper threads
// run or only the caller does; progress is told once per block, in order,
// ending at the size.
TEST(HashWholeSource, EqualsCoreutilsWithHelpersFreeOrHeld) {
  for (const auto& tool : {"md5sum", "sha1sum", "sha256sum"}) test::require_tool(tool);
  test::TempDir dir;
  Bytes data = test::random_bytes(3 * 1024 * 1024 + 777, 83);
  std::fill(data.begin() + 1024 * 1024, data.begin() + 2 * 1024 * 1024, uint8_t{0});
  const auto path = dir / "data";
  test::write_file(path, data);
  const HashDigests want{first_word(test::run("md5sum '" + path.string() + "'")),
                         first_word(test::run("sha1sum '" + path.string() + "'")),
                         first_word(test::run("sha256sum '" + path.string() + "'"))};
  const MemorySource source(data);
  for (bool held : {false, true}) {
    for (size_t block : {size_t{256 * 1024 + 3}, size_t{8 * 1024 * 1024}}) {
      SCOPED_TRACE(std::string(held ? "helpers held" : "helpers free") + ", block " + std::to_string(block));
      HeldHelpers hold(held);
      std::vector<uint64_t> told;
      const auto got = hash_whole_source(source, block, nullptr, [&](uint64_t done) { told.push_back(done); });
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
      ASSERT_EQ(told.size(), (data.size() + block - 1) / block);
      for (size_t i = 0; i + 1 < told.size(); ++i) EXPECT_EQ(told[i], (i + 1) * block);
      EXPECT_EQ(told.back(), data.size());
    }
  }
}

// A stop asked before block k ends the pass with no digests and progress told
// for exactly the k blocks before it.
TEST(HashWholeSource, AStopEndsThePassWithNoDigests) {
  const MemorySource source(test::random_bytes(10 * 65536, 5));
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "helpers held" : "helpers free");
    HeldHelpers hold(held);
    size_t asked = 0;
    std::vector<uint64_t> told;
    const auto got = hash_whole_source(
        source, 65536, [&] { return ++asked > 4; }, [&](uint64_t done) { told.push_back(done); });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(told, (std::vector<uint64_t>{65536, 2 * 65536, 3 * 65536, 4 * 65536}));
  }
}

}  // namespace
}  // namespace zelto
