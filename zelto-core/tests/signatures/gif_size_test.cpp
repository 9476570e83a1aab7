#include <gtest/gtest.h>

#include "signatures/leading_formats.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST(GifSize, BlockWalkTable) {
  const Bytes file = gif_file(300);
  const size_t n = file.size();
  // Layout: 13 header, 12 global table, 8 extension at 25, image at 33
  // (10 descriptor, 6 local table, 1 code size, sub-blocks 256 + 46, 0),
  // trailer at n - 1.
  Bytes other = file;
  other[33] = 0x2D;
  Bytes no_table = gif_file(10);
  no_table[10] = 0x00;  // no global table: the 12 table bytes are read as blocks
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"complete, junk after it", concat({file, random_bytes(50, 1)}), 8ull << 30,
       "gif " + std::to_string(n) + " high"},
      {"cut at a block boundary", cut(file, 33), 8ull << 30, "gif 33 low"},
      {"cut before the trailer", cut(file, n - 1), 8ull << 30, "gif " + std::to_string(n - 1) + " low"},
      {"cut inside an image descriptor", cut(file, 40), 8ull << 30, "gif 40 low"},
      {"cut inside a sub-block chain", cut(file, 100), 8ull << 30, "none"},
      {"cut inside the extension's chain", cut(file, 28), 8ull << 30, "none"},
      {"any other block introducer", other, 8ull << 30, "none"},
      {"global table flag read from byte 10", no_table, 8ull << 30, "none"},
      {"largest size 0", file, 0, "none"},
      {"largest size caps the bytes read", file, 33, "gif 33 low"},
      {"fewer than 13 bytes", cut(file, 12), 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_gif(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

// A GIF larger than the first read is walked to its trailer, and one that
// never closes is answered as cut at 16 MiB.
TEST(GifSize, LargeAndUnclosedGifs) {
  const Bytes big = gif_file(3u << 20);
  EXPECT_EQ(describe(size_gif(MemorySource(concat({big, Bytes{1, 2, 3}})), 0, 8ull << 30)),
            "gif " + std::to_string(big.size()) + " high");
  Bytes open = gif_file(20u << 20);
  open.resize(open.size() - 2);  // no end of chain, no trailer
  EXPECT_EQ(describe(size_gif(MemorySource(open), 0, 8ull << 30)), "none");
  // Blocks that reach exactly 16 MiB and go on: answered as cut there.
  const size_t cap = 16u << 20;
  Bytes exact = gif_file(4);  // the image's codes alone
  exact.pop_back();
  const auto comment = [&](size_t k) {
    exact.insert(exact.end(), {0x21, 0xFE, static_cast<uint8_t>(k)});
    exact.insert(exact.end(), k, 'x');
    exact.push_back(0);
  };
  while (cap - exact.size() > 263) comment(255);
  if (cap - exact.size() > 259) comment(100);
  comment(cap - exact.size() - 4);
  ASSERT_EQ(exact.size(), cap);
  comment(10);
  exact.push_back(0x3B);
  EXPECT_EQ(describe(size_gif(MemorySource(exact), 0, 8ull << 30)), "gif 16777216 low");
}

TEST(GifSize, ReadErrorGivesNoMatch) {
  const Bytes file = gif_file(300);
  FaultySource src(file);
  src.fail_range(200, 1);
  EXPECT_EQ(describe(size_gif(src, 0, 8ull << 30)), "none");
}

}  // namespace
}  // namespace zelto::test
