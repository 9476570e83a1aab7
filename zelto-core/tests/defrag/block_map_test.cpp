#include "defrag/block_map.hpp"

#include <gtest/gtest.h>

#include "support/tools.hpp"

namespace zelto {
namespace {

// A block of `distinct` distinct values with no 0xFF at all.
Bytes block_with(unsigned distinct) {
  Bytes b(4096);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 13) % distinct);
  return b;
}

Bytes with_pair(Bytes b, size_t at, uint8_t next) {
  b[at] = 0xFF;
  b[at + 1] = next;
  return b;
}

// A block whose first half repeats one eight-byte word of the values 1 to
// 8, and whose second half holds `others` values from 9 on (no 0xFF).
Bytes repeated_word_then(unsigned others) {
  Bytes b(4096);
  for (size_t i = 0; i < 2048; ++i) b[i] = static_cast<uint8_t>(1 + i % 8);
  for (size_t i = 2048; i < b.size(); ++i) b[i] = static_cast<uint8_t>(9 + i % others);
  return b;
}

bool marks(const Bytes& block) {
  JpegBlockMap map(1 << 20);
  mark_jpeg_blocks(map, 0, block);
  return map.test(0);
}

TEST(JpegBlockMap, BlockTable) {
  const Bytes plain = block_with(200);
  struct Case {
    std::string name;
    Bytes block;
    bool marked;
  };
  const Case cases[] = {
      {"190 distinct values", block_with(190), true},
      {"189 distinct values", block_with(189), false},
      {"FF 12 inside", with_pair(plain, 1000, 0x12), false},
      {"FF 00 inside", with_pair(plain, 1000, 0x00), true},
      {"a restart marker", with_pair(plain, 1000, 0xD5), true},
      {"FF FF", with_pair(plain, 1000, 0xFF), false},
      {"FF D9 with its 0xFF at 4077", with_pair(plain, 4077, 0xD9), false},
      {"FF D9 with its 0xFF at 4078", with_pair(plain, 4078, 0xD9), true},
      {"a 0xFF as the last byte is not looked past", [&] { Bytes b = plain; b[4095] = 0xFF; return b; }(), true},
      {"random bytes", test::random_bytes(4096, 1), false},
      {"zeroed", Bytes(4096), false},
      {"zeroed, then 254 values in the last 256 bytes",
       [] {
         Bytes b(4096);
         for (size_t i = 3840; i < b.size(); ++i) b[i] = static_cast<uint8_t>(1 + i % 254);
         return b;
       }(),
       true},
      // The repeated word's values count with the rest.
      {"a repeated word of 8 values, then 182 more", repeated_word_then(182), true},
      {"a repeated word of 8 values, then 181 more", repeated_word_then(181), false},
  };
  for (const Case& c : cases) EXPECT_EQ(marks(c.block), c.marked) << c.name;
}

TEST(JpegBlockMap, BlocksThatEndAPictureEarlyAreMarkedApart) {
  // The last cluster of a picture: entropy data, its end marker before the
  // block's last bytes, then whatever the cluster held before.
  const auto ending_at = [](Bytes b, size_t at, uint8_t fill) {
    b[at] = 0xFF;
    b[at + 1] = 0xD9;
    for (size_t i = at + 2; i < b.size(); ++i) b[i] = fill;
    return b;
  };
  const Bytes plain = block_with(200);
  Bytes random_tail = test::random_bytes(4096, 7);
  std::copy(plain.begin(), plain.begin() + 1500, random_tail.begin());
  random_tail[1500] = 0xFF;
  random_tail[1501] = 0xD9;
  Bytes few_values = block_with(40);
  struct Case {
    std::string name;
    Bytes block;
    bool entropy, end;
  };
  const Case cases[] = {
      {"end marker at 4077", ending_at(plain, 4077, 0), false, true},
      {"end marker at 1500, zeros after", ending_at(plain, 1500, 0), false, true},
      {"end marker at 1500, random bytes after", random_tail, false, true},
      {"end marker at 256", ending_at(plain, 256, 0), false, true},
      {"end marker at 255: too little before it", ending_at(plain, 255, 0), false, false},
      {"end marker after bytes of few values", ending_at(few_values, 1500, 0), false, false},
      {"end marker after an invalid pair", ending_at(with_pair(plain, 700, 0x12), 1500, 0), false, false},
      {"end marker at 4078: an entropy block", ending_at(plain, 4078, 0), true, false},
  };
  for (const Case& c : cases) {
    JpegBlockMap map(1 << 20);
    mark_jpeg_blocks(map, 0, c.block);
    EXPECT_EQ(map.test(0), c.entropy) << c.name;
    EXPECT_EQ(map.test_end(0), c.end) << c.name;
  }
  // Random data seldom looks like either.
  const Bytes noise = test::random_bytes(4096 * 2048, 3);
  JpegBlockMap map(noise.size());
  mark_jpeg_blocks(map, 0, noise);
  uint64_t ends = 0;
  for (uint64_t k = 0; k < 2048; ++k) ends += map.test_end(k) + map.test(k);
  EXPECT_LE(ends, 8u);
}

TEST(JpegBlockMap, OnlyWholeBlocksOfTheWindowAreExamined) {
  // Three good blocks on the disk at 0, 4096 and 8192; a window from 512 to
  // 12288 + 100 examines only the blocks at 4096 and 8192.
  Bytes disk;
  for (int i = 0; i < 4; ++i) {
    const Bytes b = block_with(200);
    disk.insert(disk.end(), b.begin(), b.end());
  }
  JpegBlockMap map(disk.size());
  mark_jpeg_blocks(map, 512, ByteSpan(disk).subspan(512, 12288 + 100 - 512));
  EXPECT_FALSE(map.test(0));
  EXPECT_TRUE(map.test(1));
  EXPECT_TRUE(map.test(2));
  EXPECT_FALSE(map.test(3));
}

TEST(JpegBlockMap, HugeSourcesCostNothingUntilWritten) {
  // 128 TiB: 512 MiB of words, mapped only where a bit is set.
  JpegBlockMap map(128ull << 40);
  EXPECT_EQ(map.word_count(), (128ull << 40 >> 18) + 1);
  const uint64_t last = ((128ull << 40) >> 12) - 1;
  map.set(last);
  EXPECT_TRUE(map.test(last));
  EXPECT_FALSE(map.test(last - 1));
  // A block whose word lies outside the map is neither set nor tested.
  map.set(uint64_t{1} << 60);
  EXPECT_FALSE(map.test(uint64_t{1} << 60));
}

}  // namespace
}  // namespace zelto
