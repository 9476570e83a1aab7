#include "compress/lzo.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "limits.hpp"
#include "support/lzo_builder.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::BtrfsLzoBuilder;
using test::lzo_literal_stream;
using test::LzoStream;

Bytes lzo_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// One stream

TEST(Lzo1x, HandBuiltStreams) {
  const Bytes abcd = lzo_bytes("abcd");
  const Bytes big = test::random_bytes(16400, 7);  // enough history for far matches
  struct Case {
    std::string name;
    Bytes stream;
    uint64_t bound;
    std::optional<Bytes> want;  // nullopt: the stream must fail
  };
  const std::vector<Case> cases = {
      {"empty stream", {}, 100, std::nullopt},
      {"only the end instruction", LzoStream().eos().bytes(), 100, Bytes{}},
      {"first byte 18 is one literal", LzoStream().first_literals(lzo_bytes("x")).eos().bytes(), 100, lzo_bytes("x")},
      {"first byte 17 is an ordinary instruction", {17, 0, 0, 'z'}, 100, Bytes{}},
      {"bytes after the end are ignored", cat(LzoStream().first_literals(lzo_bytes("abc")).eos().bytes(), lzo_bytes("garbage")),
       100, lzo_bytes("abc")},
      {"no end instruction", LzoStream().first_literals(lzo_bytes("abc")).bytes(), 100, std::nullopt},
      {"end instruction cut short", cat(LzoStream().first_literals(lzo_bytes("abc")).bytes(), {17, 0}), 100,
       std::nullopt},
      {"literal run at the start", LzoStream().literals(lzo_bytes("0123456789")).eos().bytes(), 100, lzo_bytes("0123456789")},
      {"long literal run with a length extension", LzoStream().literals(repeat('q', 600)).eos().bytes(), 600,
       repeat('q', 600)},
      {"first-byte literal run longer than the stream", {17 + 10, 'a', 'b'}, 100, std::nullopt},
      {"near match of distance 1 repeats the last byte",
       LzoStream().first_literals(abcd).m2(1, 8, 0).eos().bytes(), 100, lzo_bytes("abcddddddddd")},
      {"overlapping match of distance 3 repeats a pattern",
       LzoStream().first_literals(abcd).m3(3, 40, 0).eos().bytes(), 100,
       cat(abcd, lzo_bytes("bcdbcdbcdbcdbcdbcdbcdbcdbcdbcdbcdbcdbcdb"))},
      {"match as far back as the stream begins", LzoStream().first_literals(abcd).m2(4, 4, 0).eos().bytes(), 100,
       lzo_bytes("abcdabcd")},
      {"match reaching before the first byte", LzoStream().first_literals(abcd).m2(5, 3, 0).eos().bytes(), 100,
       std::nullopt},
      {"far match with nothing produced", LzoStream().m4(16385, 3, 0).eos().bytes(), 100, std::nullopt},
      {"trailing literals after a match",
       LzoStream().first_literals(abcd).m2(2, 3, 2).trailing(lzo_bytes("XY")).eos().bytes(), 100, lzo_bytes("abcdcdcXY")},
      {"trailing literals missing from the stream", cat(LzoStream().first_literals(abcd).m2(2, 3, 2).bytes(), lzo_bytes("X")),
       100, std::nullopt},
      {"2-byte match after trailing literals",
       LzoStream().first_literals(lzo_bytes("ab")).m1_near(2, 1).trailing(lzo_bytes("c")).m1_near(1, 0).eos().bytes(), 100,
       lzo_bytes("ababccc")},
      {"3-byte far match after a literal run",
       LzoStream().literals(Bytes(big.begin(), big.begin() + 2100)).m1_far(2100, 0).eos().bytes(), 3000,
       cat(Bytes(big.begin(), big.begin() + 2100), Bytes(big.begin(), big.begin() + 3))},
      {"M3 with a length extension", LzoStream().first_literals(lzo_bytes("ab")).m3(2, 300, 0).eos().bytes(), 400,
       cat(lzo_bytes("ab"), [] {
         Bytes r;
         for (int i = 0; i < 150; ++i) r.insert(r.end(), {'a', 'b'});
         return r;
       }())},
      {"far match (M4) with a length extension", LzoStream().literals(big).m4(16390, 500, 0).eos().bytes(), 17000,
       cat(big, Bytes(big.begin() + 10, big.begin() + 510))},
      {"far match reaching before the first byte", LzoStream().literals(big).m4(16401, 3, 0).eos().bytes(), 17000,
       std::nullopt},
      {"distance byte missing", cat(LzoStream().first_literals(abcd).bytes(), {0x40}), 100, std::nullopt},
      {"length extension runs to the end", cat(LzoStream().first_literals(abcd).bytes(), {32, 0, 0, 0}), 100,
       std::nullopt},
      {"length extension of the end instruction", cat(LzoStream().first_literals(abcd).bytes(), {16, 0, 3, 0, 0}),
       100, abcd},
      {"end instruction with trailing-literal bits set", cat(LzoStream().first_literals(abcd).bytes(), {17, 3, 0}),
       100, abcd},
      {"far-match opcode with bit 3 set is no end", cat(LzoStream().first_literals(abcd).bytes(), {25, 0, 0}), 100,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = lzo1x_decompress(c.stream, c.bound);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Lzo1x, OutputLimitIsBoundPlus4096) {
  // One literal then a run: 1 + run bytes in all.
  auto stream = [](size_t total) { return LzoStream().first_literals(lzo_bytes("r")).m3(1, total - 1, 0).eos().bytes(); };
  struct Case {
    const char* name;
    uint64_t bound;
    size_t total;
    bool ok;
  };
  const Case cases[] = {
      {"exactly bound", 100, 100, true},
      {"bound plus 4096", 100, 4196, true},
      {"one byte more", 100, 4197, false},
      {"page bound, two pages", 4096, 8192, true},
      {"page bound, one byte more", 4096, 8193, false},
      {"zero bound", 0, 4096, true},
      {"zero bound, one byte more", 0, 4097, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = lzo1x_decompress(stream(c.total), c.bound);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, repeat('r', c.total));
    }
  }
  // The slack also holds for a literal run that overshoots in one instruction.
  EXPECT_FALSE(lzo1x_decompress(lzo_literal_stream(repeat('l', 4197)), 100));
  EXPECT_TRUE(lzo1x_decompress(lzo_literal_stream(repeat('l', 4196)), 100));
}

TEST(Lzo1x, HostileLengthsFailWithoutAllocating) {
  // A length extension of a million zero bytes asks for ~255 MB of output.
  Bytes s = LzoStream().first_literals(lzo_bytes("a")).bytes();
  s.push_back(32);
  s.insert(s.end(), 1'000'000, 0);
  s.insert(s.end(), {1, 0, 0});
  s.insert(s.end(), {17, 0, 0});
  EXPECT_FALSE(lzo1x_decompress(s, limits::kMaxPackedPiece));
  // A bound above the largest piece is itself a damaged length.
  EXPECT_FALSE(lzo1x_decompress(LzoStream().eos().bytes(), limits::kMaxPackedPiece + 1));
  EXPECT_FALSE(lzo1x_decompress(LzoStream().eos().bytes(), UINT64_MAX));
}

// ---------------------------------------------------------------------------
// Blocks written by lzop

struct Input {
  std::string name;
  Bytes data;
  int shrinks_from = 0;  // lowest level whose output has compressed blocks; 0 = none
};

std::vector<Input> lzop_inputs() {
  Bytes pattern;
  for (int i = 0; i < 300000; ++i) pattern.push_back(static_cast<uint8_t>("0123456789abcdefghij"[i % 20]));
  Bytes mixed = test::text_bytes(100000, 5);
  const Bytes rnd = test::random_bytes(40000, 6);
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());
  mixed.insert(mixed.end(), 70000, 0);
  return {
      {"one byte", lzo_bytes("x")},
      {"short text", lzo_bytes("hello hello hello hello world\n"), 9},
      {"text over several blocks", test::text_bytes(600000, 1), 1},
      {"random", test::random_bytes(100000, 2)},
      {"zeros", repeat(0, 300000), 1},
      {"one byte repeated", repeat(0xa5, 70000), 1},
      {"short pattern", pattern, 1},
      // Only the thorough level finds matches this far back in random data.
      {"repeats beyond 16 KiB", test::far_repeat_bytes(200000, 3), 9},
      {"text, random and zeros", mixed, 1},
  };
}

TEST(Lzo1x, DecodesBlocksWrittenByLzop) {
  ASSERT_NO_FATAL_FAILURE(test::require_tool("lzop"));
  for (int level : {1, 3, 9}) {
    for (const auto& in : lzop_inputs()) {
      SCOPED_TRACE(in.name + ", level " + std::to_string(level));
      const auto blocks = test::parse_lzop(test::run_lzop({in.data}, level));
      ASSERT_FALSE(blocks.empty());
      Bytes all;
      size_t compressed = 0;
      for (const auto& b : blocks) {
        ASSERT_TRUE(b.has_adler);
        if (b.stored) {
          all.insert(all.end(), b.data.begin(), b.data.end());
          continue;
        }
        ++compressed;
        const auto got = lzo1x_decompress(b.data, b.ulen);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), b.ulen);
        // The block's own checksum confirms the parse and the decode.
        EXPECT_EQ(adler32(1, got->data(), static_cast<uInt>(got->size())), b.adler);
        all.insert(all.end(), got->begin(), got->end());
      }
      EXPECT_EQ(all, in.data);
      if (in.shrinks_from != 0 && level >= in.shrinks_from) {
        EXPECT_GT(compressed, 0u);
      }
    }
  }
}

TEST(Lzo1x, EveryTruncationOfAnLzopBlockFails) {
  ASSERT_NO_FATAL_FAILURE(test::require_tool("lzop"));
  for (const auto& in : {test::text_bytes(20000, 9), test::far_repeat_bytes(60000, 4)}) {
    const auto blocks = test::parse_lzop(test::run_lzop({in}, 9));
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_FALSE(blocks[0].stored);
    const Bytes& s = blocks[0].data;
    // Decoding is deterministic, so a prefix decodes like the whole stream
    // until it runs out, and it always lacks the end instruction.
    for (size_t cut = 0; cut < s.size(); cut += cut < 64 ? 1 : 97) {
      SCOPED_TRACE(cut);
      EXPECT_FALSE(lzo1x_decompress(ByteSpan(s).first(cut), in.size()));
    }
    EXPECT_FALSE(lzo1x_decompress(ByteSpan(s).first(s.size() - 1), in.size()));
    // A bound too small for the block fails too (beyond the 4096 slack).
    EXPECT_FALSE(lzo1x_decompress(s, in.size() - 4097));
    EXPECT_TRUE(lzo1x_decompress(s, in.size() - 4096));
  }
}

TEST(Lzo1x, FlippedBytesNeverEscapeTheBuffers) {
  ASSERT_NO_FATAL_FAILURE(test::require_tool("lzop"));
  const Bytes in = test::text_bytes(30000, 11);
  const auto blocks = test::parse_lzop(test::run_lzop({in}, 1));
  ASSERT_EQ(blocks.size(), 1u);
  // Under the sanitizers, any damage must end as a value or a failure, and a
  // value never exceeds the bound plus the slack.
  for (size_t i = 0; i < blocks[0].data.size(); i += 7) {
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      Bytes s = blocks[0].data;
      s[i] ^= x;
      const auto got = lzo1x_decompress(s, in.size());
      if (got) {
        EXPECT_LE(got->size(), in.size() + kLzoSlack);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The Btrfs container

// A stream that yields n copies of b, built from one literal and one run.
Bytes run_stream(uint8_t b, size_t n) {
  if (n == 1) return LzoStream().first_literals(Bytes{b}).eos().bytes();
  return LzoStream().first_literals(Bytes{b}).m3(1, n - 1, 0).eos().bytes();
}

// Garbage: a far match with no history.
const Bytes kBadStream = {0x20 | 5, 0x04, 0x00, 17, 0, 0};

TEST(BtrfsLzo, ContainerRules) {
  const Bytes page_a = run_stream('a', 4096);
  const Bytes page_b = run_stream('b', 4096);
  // A first segment padded after its end instruction so that the next header
  // would begin at the given position.
  auto lead_to = [&](size_t header_pos) {
    Bytes s = page_a;
    s.resize(header_pos - 8, 0xee);
    return s;
  };
  struct Case {
    std::string name;
    Bytes stored;
    uint64_t expected;
    std::optional<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}, 100, std::nullopt},
      {"three bytes", {9, 0, 0}, 100, std::nullopt},
      {"four bytes", {200, 0, 0, 0}, 100, Bytes{}},
      {"seven bytes", {200, 0, 0, 0, 1, 2, 3}, 100, Bytes{}},
      {"total length 7 hides the segments", BtrfsLzoBuilder().segment(page_a).build(7), 4096, Bytes{}},
      {"total length 0", BtrfsLzoBuilder().segment(page_a).build(0), 4096, Bytes{}},
      {"expected 0 decodes nothing", BtrfsLzoBuilder().segment(kBadStream).build(), 0, Bytes{}},
      {"one page", BtrfsLzoBuilder().segment(page_a).build(), 4096, repeat('a', 4096)},
      {"two pages", BtrfsLzoBuilder().segment(page_a).segment(page_b).build(), 8192,
       cat(repeat('a', 4096), repeat('b', 4096))},
      {"header at 4093 moves to the next page",
       BtrfsLzoBuilder().pad_byte(0x7f).segment(lead_to(4093)).segment(page_b).build(), 8192,
       cat(repeat('a', 4096), repeat('b', 4096))},
      {"header at 4095 moves to the next page",
       BtrfsLzoBuilder().pad_byte(0x7f).segment(lead_to(4095)).segment(page_b).build(), 8192,
       cat(repeat('a', 4096), repeat('b', 4096))},
      {"header at 4092 is read in place",
       BtrfsLzoBuilder().pad_byte(0x7f).segment(lead_to(4092)).segment(page_b).build(), 8192,
       cat(repeat('a', 4096), repeat('b', 4096))},
      {"zero-length segment fails", BtrfsLzoBuilder().segment(page_a).segment({}).build(), 8192, std::nullopt},
      {"damaged segment fails the whole container", BtrfsLzoBuilder().segment(page_a).segment(kBadStream).build(),
       8192, std::nullopt},
      {"back-references stay inside their segment",
       BtrfsLzoBuilder().segment(page_a).segment(LzoStream().first_literals(lzo_bytes("x")).m3(100, 3, 0).eos().bytes()).build(),
       8192,
       std::nullopt},
      {"segments after the expected length are not decoded",
       BtrfsLzoBuilder().segment(page_a).segment(kBadStream).build(), 4096, repeat('a', 4096)},
      {"segment past the stored bytes fails after good ones",
       [&] {
         Bytes c = BtrfsLzoBuilder().segment(page_a).segment(page_b).build();
         c.pop_back();
         return c;
       }(),
       8192, std::nullopt},
      {"segment past the total length but inside the stored bytes is decoded",
       BtrfsLzoBuilder().segment(page_a).segment(page_b).build(4 + 4 + static_cast<uint32_t>(page_a.size()) + 4),
       8192, cat(repeat('a', 4096), repeat('b', 4096))},
      {"header that does not fit below the total length is not read",
       BtrfsLzoBuilder().segment(page_a).segment(page_b).build(4 + 4 + static_cast<uint32_t>(page_a.size()) + 3),
       8192, repeat('a', 4096)},
      {"total length above the stored bytes", BtrfsLzoBuilder().segment(page_a).build(0xffffffff), 8192,
       repeat('a', 4096)},
      {"short result when the headers run out", BtrfsLzoBuilder().segment(page_a).build(), 100000,
       repeat('a', 4096)},
      {"last segment kept whole past expected", BtrfsLzoBuilder().segment(page_a).segment(page_b).build(), 5000,
       cat(repeat('a', 4096), repeat('b', 4096))},
      // A segment holds one page, however much or little is asked for: one
      // that inflates further is damage, so a short read and a long read of
      // the same extent agree on it.
      {"a segment past one page fails", BtrfsLzoBuilder().segment(run_stream('c', 4097)).build(), 100000,
       std::nullopt},
      {"a segment past one page fails for a short read too",
       BtrfsLzoBuilder().segment(run_stream('c', 4097)).build(), 10, std::nullopt},
      {"a later segment past one page fails",
       BtrfsLzoBuilder().segment(page_a).segment(run_stream('d', 4096 + 1)).build(), 4096 + 1, std::nullopt},
      {"the last page is kept whole past a short expected length",
       BtrfsLzoBuilder().segment(page_a).segment(page_b).build(), 4096 + 1,
       cat(repeat('a', 4096), repeat('b', 4096))},
      {"bytes after a segment's end instruction are ignored",
       BtrfsLzoBuilder().segment(cat(page_a, lzo_bytes("junk"))).build(), 4096, repeat('a', 4096)},
      {"expected above the largest piece",
       BtrfsLzoBuilder().segment(page_a).build(), limits::kMaxPackedPiece + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = btrfs_lzo_decode(c.stored, c.expected);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(BtrfsLzo, HeaderPositionsAroundThePageEnd) {
  // The second header lands at every position from 4088 to 4100 past the
  // start; the pad bytes are garbage, so a misplaced header read fails.
  const Bytes page_b = run_stream('b', 4096);
  for (size_t at = 4088; at <= 4100; ++at) {
    SCOPED_TRACE(at);
    Bytes first = run_stream('a', 4096);
    first.resize(at - 8, 0xee);
    const Bytes c = BtrfsLzoBuilder().pad_byte(0xd3).segment(first).segment(page_b).build();
    const size_t header = at % 4096 > 4092 ? 4096 : at;
    EXPECT_EQ(c[header], page_b.size() & 0xff);
    const auto got = btrfs_lzo_decode(c, 8192);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, cat(repeat('a', 4096), repeat('b', 4096)));
  }
}

TEST(BtrfsLzo, DecodesContainersOfLzopPages) {
  ASSERT_NO_FATAL_FAILURE(test::require_tool("lzop"));
  // 40 pages as Btrfs lays them: each page its own stream. lzop keeps
  // incompressible pages as they are, which is no stream; those become
  // literal-only streams, as an LZO compressor also writes them.
  Bytes data = test::text_bytes(20 * 4096, 21);
  const Bytes rnd = test::random_bytes(6 * 4096, 22);
  data.insert(data.end(), rnd.begin(), rnd.end());
  const Bytes far = test::far_repeat_bytes(10 * 4096, 23);
  data.insert(data.end(), far.begin(), far.end());
  data.insert(data.end(), 4 * 4096 - 1000, 0);  // a short last page
  std::vector<Bytes> pages;
  for (size_t off = 0; off < data.size(); off += 4096)
    pages.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                       data.begin() + static_cast<std::ptrdiff_t>(std::min(off + 4096, data.size())));

  for (int level : {1, 9}) {
    SCOPED_TRACE(level);
    const auto blocks = test::parse_lzop(test::run_lzop(pages, level));
    ASSERT_EQ(blocks.size(), pages.size());
    BtrfsLzoBuilder b;
    bool crossed = false;
    for (const auto& blk : blocks) {
      Bytes stream = blk.stored ? lzo_literal_stream(blk.data) : blk.data;
      // Once, lengthen a segment past its end instruction so that the next
      // header would straddle a page boundary.
      if (!crossed && !blk.stored && b.position() > 3 * 4096) {
        const size_t next = b.position() + 4 + stream.size();
        const size_t to_edge = (4096 + 4094 - next % 4096) % 4096;
        stream.insert(stream.end(), to_edge, 0x99);
        crossed = true;
      }
      b.segment(stream);
    }
    ASSERT_TRUE(crossed);
    const Bytes c = b.build();
    const auto got = btrfs_lzo_decode(c, data.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, data);
    // Asking for less stops at the page that reaches it.
    const auto part = btrfs_lzo_decode(c, 3 * 4096 + 1);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part, Bytes(data.begin(), data.begin() + 4 * 4096));
  }
}

TEST(BtrfsLzo, TruncatedAndDamagedContainersFailCleanly) {
  Bytes data = test::text_bytes(8 * 4096, 31);
  BtrfsLzoBuilder b;
  for (size_t off = 0; off < data.size(); off += 4096)
    b.segment(lzo_literal_stream(ByteSpan(data).subspan(off, 4096)));
  const Bytes c = b.build();
  ASSERT_EQ(btrfs_lzo_decode(c, data.size()), data);
  for (size_t cut = 0; cut < c.size(); cut += 113) {
    SCOPED_TRACE(cut);
    const auto got = btrfs_lzo_decode(ByteSpan(c).first(cut), data.size());
    if (got) {
      // Only a cut between segments can succeed, with whole pages.
      EXPECT_EQ(got->size() % 4096, 0u);
      EXPECT_EQ(*got, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got->size())));
    }
  }
  // Hostile segment lengths.
  for (uint32_t len : {0xffffffffu, 0x80000000u, static_cast<uint32_t>(c.size())}) {
    SCOPED_TRACE(len);
    Bytes bad = c;
    for (int i = 0; i < 4; ++i) bad[4 + i] = static_cast<uint8_t>(len >> (8 * i));
    EXPECT_FALSE(btrfs_lzo_decode(bad, data.size()));
  }
  // Garbage of every length up to two pages never escapes the expected size.
  const Bytes junk = test::random_bytes(8200, 33);
  for (size_t n = 0; n < junk.size(); n += 37) {
    const auto got = btrfs_lzo_decode(ByteSpan(junk).first(n), 4096);
    if (got) {
      EXPECT_LE(got->size(), 4096 + kLzoSlack);
    }
  }
}


TEST(BtrfsLzo, StoredBytesCutByTheEndOfTheSourceKeepTheWholePages) {
  const Bytes data = test::text_bytes(8 * 4096, 34);
  BtrfsLzoBuilder b;
  for (size_t off = 0; off < data.size(); off += 4096)
    b.segment(lzo_literal_stream(ByteSpan(data).subspan(off, 4096)));
  const Bytes c = b.build();
  for (size_t cut = 0; cut <= c.size(); cut += 97) {
    SCOPED_TRACE(cut);
    const auto got = btrfs_lzo_decode(ByteSpan(c).first(cut), data.size(), true);
    // Every cut decodes: the pages whose segments are whole, in order.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size() % 4096, 0u);
    EXPECT_EQ(*got, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got->size())));
    // Roughly a page per segment's worth of stored bytes survives.
    EXPECT_GE(got->size() + 4096 + 8, cut > 8 ? (cut - 8) / 4100 * 4096 : 0);
  }
  EXPECT_EQ(btrfs_lzo_decode(c, data.size(), true), data);
  // A segment that does not decode is still a failure.
  const Bytes bad = BtrfsLzoBuilder().segment(Bytes{0x20 | 5, 0x04, 0x00, 17, 0, 0}).build();
  EXPECT_FALSE(btrfs_lzo_decode(bad, 4096, true));
  // A hostile expected length too.
  EXPECT_FALSE(btrfs_lzo_decode(c, limits::kMaxPackedPiece + 1, true));
}

}  // namespace
}  // namespace zelto
