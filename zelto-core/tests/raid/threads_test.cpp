// Many threads reading one degraded array at once get what one thread gets.
#include <gtest/gtest.h>

#include <thread>

#include "raid/raid_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

TEST(RaidThreads, EightReadersOfADegradedRaid6) {
  // Members are random: what matters is that every thread rebuilds the same
  // bytes as a single reader, through both parity paths.
  const uint64_t chunk = 16 * 1024;
  RaidParams p;
  for (int i = 0; i < 6; ++i) p.members.push_back({std::make_shared<MemorySource>(test::random_bytes(64 * chunk, i)), 0});
  p.members[1].source = nullptr;
  p.members[4].source = nullptr;
  p.chunk = chunk;
  p.level = RaidLevel::R6;
  p.layout = RaidLayout::LeftSymmetric;
  auto built = raid_source_new(p);
  ASSERT_TRUE(std::holds_alternative<RaidSourcePtr>(built));
  const RaidSourcePtr raid = std::get<RaidSourcePtr>(built);
  const Bytes expected = read_range(*raid, 0, raid->size());
  ASSERT_EQ(expected.size(), raid->size());

  std::vector<Bytes> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      Bytes all(raid->size());
      // Each thread reads in its own piece size, so pieces and chunks meet
      // differently.
      const size_t piece = 5000 + 7919 * t;
      for (uint64_t off = 0; off < all.size(); off += piece) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, all.size() - off));
        try {
          raid->read_at(off, std::span(all.data() + off, n));
        } catch (...) {
          all.clear();
          break;
        }
      }
      got[t] = std::move(all);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_TRUE(got[t] == expected) << "thread " << t;
}

}  // namespace
}  // namespace zelto
