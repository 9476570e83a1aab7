#include "scan/read_around.hpp"

#include <gtest/gtest.h>

#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::MiB;

TEST(Spans, MergeAndRoom) {
  Spans s;
  s.add(1000, 24);
  s.add(1024, 512);  // touches: one run
  s.add(4096, 512);
  s.add(2048, 100);  // out of order
  s.add(5000, 0);    // nothing
  EXPECT_EQ(s.runs(), (std::vector<Extent>{{1000, 536, false}, {2048, 100, false}, {4096, 512, false}}));
  EXPECT_EQ(s.bytes(), 1148u);
  EXPECT_EQ(s.room(0), 1000u);
  EXPECT_EQ(s.room(1000), 0u);
  EXPECT_EQ(s.room(1535), 0u);
  EXPECT_EQ(s.room(1536), 512u);
  EXPECT_EQ(s.room(4608), UINT64_MAX);
}

// A window read around its unreadable sectors: exactly those are left out
// (zero-filled and listed), every other byte is the disk's, and a mostly
// sound window is not read sector by sector.
TEST(ReadAround, LeavesOutExactlyTheUnreadableSectors) {
  struct Case {
    std::string name;
    uint64_t at, len;                                // the read
    std::vector<std::pair<uint64_t, uint64_t>> bad;  // EIO
    std::vector<Extent> want_bad;
    size_t want_got;
  };
  const Case cases[] = {
      {"nothing unreadable", 0, 8 * MiB, {}, {}, 8 * MiB},
      {"one sector", 0, 8 * MiB, {{3 * MiB + 512, 512}}, {{3 * MiB + 512, 512, false}}, 8 * MiB},
      {"one byte of a sector costs the sector", 0, 8 * MiB, {{5 * MiB + 700, 1}}, {{5 * MiB + 512, 512, false}},
       8 * MiB},
      {"adjacent sectors are one run", 0, 8 * MiB, {{MiB, 512}, {MiB + 512, 512}}, {{MiB, 1024, false}}, 8 * MiB},
      {"a band over several 64 KiB steps, off their edges", 0, 8 * MiB, {{MiB + 1536, 300 * 1024}},
       {{MiB + 1536, 300 * 1024, false}}, 8 * MiB},
      {"the whole read", 2 * MiB, MiB, {{0, 16 * MiB}}, {{2 * MiB, MiB, false}}, MiB},
      {"a read off the step edges", 8 * MiB + 512 * 3, 70000, {{8 * MiB + 65536, 512}},
       {{8 * MiB + 65536, 512, false}}, 70000},
      {"a read that ends inside a bad sector counts only its own bytes", 512, 1000, {{1024, 512}},
       {{1024, 488, false}}, 1000},
      {"the source ends inside the read", 15 * MiB, 2 * MiB, {{15 * MiB + 4096, 512}},
       {{15 * MiB + 4096, 512, false}}, MiB},
  };
  const Bytes data = test::random_bytes(16 * MiB, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultySource src(data);
    for (auto [at, len] : c.bad) src.fail_range(at, len);
    Bytes out(c.len, 0xEE);
    Spans bad;
    const AroundRead r = read_around(src, c.at, out, bad);
    EXPECT_FALSE(r.gone);
    EXPECT_EQ(r.got, c.want_got);
    EXPECT_EQ(bad.runs(), c.want_bad);
    Bytes want(data.begin() + static_cast<std::ptrdiff_t>(c.at),
               data.begin() + static_cast<std::ptrdiff_t>(c.at + c.want_got));
    for (const Extent& e : c.want_bad)
      std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(e.offset - c.at), e.len, 0);
    out.resize(r.got);
    EXPECT_TRUE(out == want);
    // A mostly sound read is not done sector by sector (8 MiB are 16,384).
    if (bad.bytes() <= 4096) {
      EXPECT_LT(src.reads(), 400u);
    }
  }
}

TEST(ReadAround, AGoneSourceStopsTheReading) {
  test::FaultySource src(Bytes(8 * MiB, 1));
  src.fail_range(MiB, 512).fail_range(4 * MiB, 512, ENXIO);
  Bytes out(8 * MiB);
  Spans bad;
  const AroundRead r = read_around(src, 0, out, bad);
  EXPECT_TRUE(r.gone);
  EXPECT_LE(r.got, 4 * MiB);
}

// What the probe sees: an unreadable sector reads as the end of the data.
TEST(ReadAroundSource, UnreadableSectorsReadAsTheEnd) {
  const Bytes data = test::random_bytes(4 * MiB, 4);
  test::FaultySource inner(data);
  inner.fail_range(MiB, 512).fail_range(2 * MiB + 700, 1);
  Spans known;
  known.add(MiB, 512);  // found by the carving loop
  const ReadAroundSource view(inner, known);
  EXPECT_EQ(view.size(), inner.size());

  Bytes out(64 * 1024);
  // Up to a known sector: the bytes before it, without touching the disk there.
  EXPECT_EQ(view.read_at(MiB - 100, out), 100u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, data.begin() + MiB - 100));
  const uint64_t reads = inner.reads();
  EXPECT_EQ(view.read_at(MiB + 10, out), 0u);
  EXPECT_EQ(inner.reads(), reads);
  // Past it, as usual.
  EXPECT_EQ(read_full(view, MiB + 512, out), out.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + MiB + 512));

  // An unknown one: the bytes before its sector, and then it is known.
  EXPECT_EQ(read_full(view, 2 * MiB, out), 512u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, data.begin() + 2 * MiB));
  const uint64_t after = inner.reads();
  EXPECT_EQ(view.read_at(2 * MiB + 512, out), 0u);
  EXPECT_EQ(view.read_at(2 * MiB + 100, out), 412u);
  EXPECT_EQ(inner.reads(), after + 1);  // only the 412 bytes were read again

  // A gone source still fails.
  test::FaultySource vanished(data);
  vanished.fail_range(0, 4 * MiB, ENODEV);
  const Spans none;
  const ReadAroundSource gone_view(vanished, none);
  EXPECT_THROW(gone_view.read_at(0, out), CoreError);
}

}  // namespace
}  // namespace zelto
