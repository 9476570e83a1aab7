/*
 * Checks fixed-width reads in both byte orders, sub-spans, overflow-checked arithmetic, hex
 * conversion and a cursor, mostly over one small shared buffer. Out of range, the plain reads
 * throw CoreError while the try_ forms return an empty optional.
 */
#include "source/binary.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zelto {
namespace {

// Each value is its offset plus one, so an expected result shows which bytes were read and in what
// order.
const Bytes kBuf = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(Binary, EndianReads) {
  EXPECT_EQ(u8(kBuf, 8), 0x09);
  EXPECT_EQ(le16(kBuf, 0), 0x0201);
  EXPECT_EQ(be16(kBuf, 0), 0x0102);
  EXPECT_EQ(le24(kBuf, 1), 0x040302u);
  EXPECT_EQ(be24(kBuf, 1), 0x020304u);
  EXPECT_EQ(le32(kBuf, 5), 0x09080706u);
  EXPECT_EQ(be32(kBuf, 0), 0x01020304u);
  EXPECT_EQ(le48(kBuf, 0), 0x060504030201ull);
  EXPECT_EQ(le64(kBuf, 1), 0x0908070605040302ull);
  EXPECT_EQ(be64(kBuf, 0), 0x0102030405060708ull);
}

TEST(Binary, OutOfRangeReadsFailOrAnswerNothing) {
  struct Case {
    const char* name;
    uint64_t off;
    size_t width;
  };
  // The last two cases wrap: ~0 - 2 plus 4 is 1 in 64 bits, which a bounds check on offset + width
  // would accept.
  Case cases[] = {
      {"last byte plus one", 9, 1},  {"16 across end", 8, 2},         {"32 across end", 6, 4},
      {"64 across end", 2, 8},       {"huge offset", ~0ull - 2, 4},    {"offset near wrap", ~0ull, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From 16 bits up, the throwing and try_ reads use opposite byte orders, so both orders meet
    // the bounds check.
    switch (c.width) {
      case 1:
        EXPECT_THROW(u8(kBuf, c.off), CoreError);
        EXPECT_FALSE(try_u8(kBuf, c.off));
        break;
      case 2:
        EXPECT_THROW(le16(kBuf, c.off), CoreError);
        EXPECT_FALSE(try_be16(kBuf, c.off));
        break;
      case 4:
        EXPECT_THROW(le32(kBuf, c.off), CoreError);
        EXPECT_FALSE(try_be32(kBuf, c.off));
        break;
      case 8:
        EXPECT_THROW(be64(kBuf, c.off), CoreError);
        EXPECT_FALSE(try_le64(kBuf, c.off));
        break;
    }
  }
  try {
    le32(kBuf, 7);
  } catch (const CoreError& e) {
    EXPECT_EQ(e.io_error()->kind, IoKind::InvalidData);
  }
  EXPECT_EQ(try_le32(Bytes{}, 0), std::nullopt);
}

TEST(Binary, SubSpansAndMagic) {
  // An empty span starting exactly at the end is valid.
  EXPECT_EQ(sub(kBuf, 9, 0).size(), 0u);
  EXPECT_EQ(sub(kBuf, 2, 3)[0], 0x03);
  EXPECT_THROW(sub(kBuf, 8, 2), CoreError);
  // Offset 1 plus length ~0 wraps to 0, so the length must be compared with what remains.
  EXPECT_FALSE(try_sub(kBuf, 1, ~0ull));
  EXPECT_TRUE(bytes_at(kBuf, 1, Bytes{2, 3}));
  // The first byte matches but the second lies past the end: the answer is false, not an
  // exception.
  EXPECT_FALSE(bytes_at(kBuf, 8, Bytes{9, 0}));
  EXPECT_TRUE(bytes_at(Bytes{'N', 'T', 'F', 'S'}, 0, "NTFS"));
}

TEST(Binary, CheckedArithmetic) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(checked_add(max - 1, 1), max);
  EXPECT_EQ(checked_add(max, 1), std::nullopt);
  // The product 2^63 still fits; doubling it to 2^64 on the next line is the first power of two
  // that does not.
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_mul(0, max), 0u);
}

TEST(Binary, Hex) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0x0f, 0xff}), "00ab0fff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_decode("00AbfF"), (Bytes{0x00, 0xab, 0xff}));
  // An odd digit count is refused as a whole, with no partial bytes returned.
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Binary, CursorAdvancesAndStopsAtTheEnd) {
  Cursor c(kBuf);
  EXPECT_EQ(c.le16(), 0x0201);
  EXPECT_EQ(c.be32(), 0x03040506u);
  EXPECT_EQ(c.remaining(), 3u);
  EXPECT_THROW(c.le32(), CoreError);
  EXPECT_EQ(c.pos(), 6u);  // a failed read does not move
  EXPECT_EQ(c.bytes(3).size(), 3u);
  // Two, four and three bytes have used up all nine, so even one more fails.
  EXPECT_THROW(c.skip(1), CoreError);
}

}  // namespace
}  // namespace zelto
