// The array source against the geometry rules, hand-built members showing one
// rule each. Whole images striped by an outside striper are compared in
// striper_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "raid/raid_source.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::error_of;
using test::random_bytes;

constexpr uint64_t kKiB = 1024;

SourcePtr raid_source_mem(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }

RaidSourcePtr build(RaidParams p) {
  auto r = raid_source_new(std::move(p));
  if (auto* text = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *text;
    return nullptr;
  }
  return std::get<RaidSourcePtr>(r);
}

std::string refusal(RaidParams p) {
  auto r = raid_source_new(std::move(p));
  auto* text = std::get_if<std::string>(&r);
  return text ? *text : std::string("(built)");
}

Bytes read_all(const ByteSource& s, uint64_t off, uint64_t len) { return read_range(s, off, len); }

Bytes slice(const Bytes& b, uint64_t off, uint64_t len) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(off), b.begin() + static_cast<ptrdiff_t>(off + len));
}

Bytes xor_of(const Bytes& a, const Bytes& b) {
  Bytes r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
  return r;
}

TEST(RaidSource, Raid5LeftSymmetricPlacesChunksAndParity) {
  const uint64_t chunk = 64 * kKiB;
  std::vector<Bytes> m = {random_bytes(4 * chunk, 1), random_bytes(4 * chunk, 2), random_bytes(4 * chunk, 3)};
  RaidParams p;
  for (auto& b : m) p.members.push_back({raid_source_mem(b), 0});
  p.chunk = chunk;
  p.level = RaidLevel::R5;
  p.layout = RaidLayout::LeftSymmetric;
  auto raid = build(p);
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->size(), 8 * chunk);
  EXPECT_EQ(read_all(*raid, 0, chunk), slice(m[0], 0, chunk));
  EXPECT_EQ(read_all(*raid, chunk, chunk), slice(m[1], 0, chunk));
  // Stripe 1: parity on member 1, data index 0 on member 2.
  EXPECT_EQ(read_all(*raid, 2 * chunk, chunk), slice(m[2], chunk, chunk));

  // Member 1 missing: logical chunk 1 is member 0 XOR member 2.
  p.members[1].source = nullptr;
  auto degraded = build(p);
  ASSERT_TRUE(degraded);
  EXPECT_EQ(read_all(*degraded, chunk + 100, 1000), slice(xor_of(m[0], m[2]), 100, 1000));
  p.members[2].source = nullptr;
  EXPECT_EQ(refusal(p), "faltam 2 membro(s); RAID 5 tolera no máximo 1");
}

TEST(RaidSource, ConstructionRefusals) {
  struct Case {
    RaidLevel level;
    size_t members;
    uint64_t chunk;
    uint32_t near, far;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RaidLevel::R5, 0, 4096, 0, 0, "RAID sem membros"},
      {RaidLevel::R5, 2, 4096, 0, 0, "poucos membros para o nível"},
      {RaidLevel::R4, 2, 4096, 0, 0, "poucos membros para o nível"},
      {RaidLevel::R6, 3, 4096, 0, 0, "poucos membros para o nível"},
      {RaidLevel::R10, 1, 4096, 2, 1, "parâmetros de RAID 10 inválidos"},
      {RaidLevel::R10, 3, 4096, 2, 2, "parâmetros de RAID 10 inválidos"},
      {RaidLevel::R0, 2, 0, 0, 0, kRaidChunkZeroText},
      {RaidLevel::R5, 3, 0, 0, 0, kRaidChunkZeroText},
      {RaidLevel::R6, 4, 0, 0, 0, kRaidChunkZeroText},
      {RaidLevel::R10, 2, 0, 2, 1, kRaidChunkZeroText},
  };
  for (const auto& c : cases) {
    RaidParams p;
    for (size_t i = 0; i < c.members; ++i) p.members.push_back({raid_source_mem(Bytes(8192, 1)), 0});
    p.level = c.level;
    p.chunk = c.chunk;
    p.near = c.near;
    p.far = c.far;
    EXPECT_EQ(refusal(p), c.text) << raid_level_label(c.level) << " with " << c.members;
  }
}

TEST(RaidSource, Raid1ChunkZeroStillReads) {
  Bytes a = random_bytes(10000, 7);
  RaidParams p;
  p.members = {{raid_source_mem(a), 0}, {raid_source_mem(a), 0}};
  p.level = RaidLevel::R1;
  auto raid = build(p);
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->size(), 9728u);
  EXPECT_EQ(read_all(*raid, 0, 9728), slice(a, 0, 9728));
}

TEST(RaidSource, Raid1FallsBackToTheNextReadableCopy) {
  Bytes a = random_bytes(64 * kKiB, 9);
  auto bad = std::make_shared<test::FaultySource>(a);
  bad->fail_range(0, a.size());
  RaidParams p;
  p.members = {{bad, 0}, {raid_source_mem(a), 0}};
  p.level = RaidLevel::R1;
  p.chunk = 4096;
  auto raid = build(p);
  ASSERT_TRUE(raid);
  EXPECT_EQ(read_all(*raid, 100, 20000), slice(a, 100, 20000));
  auto bad2 = std::make_shared<test::FaultySource>(a);
  bad2->fail_range(0, a.size());
  p.members[1].source = bad2;
  auto none = build(p);
  ASSERT_TRUE(none);
  EXPECT_EQ(error_of([&] { read_all(*none, 0, 10); }), "erro de E/S: nenhuma cópia legível");
}

TEST(RaidSource, ShortMemberAndLimit) {
  RaidParams p;
  p.members = {{raid_source_mem(random_bytes(100000, 1)), 0}, {raid_source_mem(random_bytes(50000, 2)), 0}};
  p.level = RaidLevel::R0;
  p.chunk = 4096;
  auto raid = build(p);
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->member_size(), 49152u);
  EXPECT_EQ(raid->size(), 2 * 49152u);

  // A limit below the usable size wins, rounded down to the chunk.
  p.member_limit = 30000;
  auto limited = build(p);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->member_size(), 28672u);
}

TEST(RaidSource, LinearConcatenatesMembers) {
  Bytes a = random_bytes(10 * kKiB, 1), b = random_bytes(20 * kKiB, 2);
  RaidParams p;
  p.members = {{raid_source_mem(a), 0}, {raid_source_mem(b), 0}};
  p.level = RaidLevel::Linear;
  auto raid = build(p);
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->size(), 30 * kKiB);
  Bytes first(1);
  ASSERT_EQ(raid->read_at(10 * kKiB, first), 1u);
  EXPECT_EQ(first[0], b[0]);
  Bytes across(2048);
  ASSERT_EQ(raid->read_at(10 * kKiB - 1024, across), 2048u);
  EXPECT_EQ(slice(across, 0, 1024), slice(a, 10 * kKiB - 1024, 1024));
  EXPECT_EQ(slice(across, 1024, 1024), slice(b, 0, 1024));
}

TEST(RaidSource, Raid10NearCopies) {
  const uint64_t chunk = 4096;
  Bytes a = random_bytes(8 * chunk, 3);
  RaidParams p;
  p.members = {{raid_source_mem(a), 0}, {raid_source_mem(a), 0}};
  p.level = RaidLevel::R10;
  p.chunk = chunk;
  p.near = 2;
  p.far = 1;
  auto two = build(p);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 8 * chunk);
  EXPECT_EQ(read_all(*two, 0, 8 * chunk), a);

  // Four members, near 2: logical chunk 1 lies on members 2 and 3 of row 0.
  Bytes m01 = random_bytes(8 * chunk, 4), m23 = random_bytes(8 * chunk, 5);
  p.members = {{raid_source_mem(m01), 0}, {raid_source_mem(m01), 0}, {nullptr, 0}, {raid_source_mem(m23), 0}};
  auto four = build(p);
  ASSERT_TRUE(four);
  EXPECT_EQ(read_all(*four, chunk, chunk), slice(m23, 0, chunk));
  p.members = {{raid_source_mem(m01), 0}, {raid_source_mem(m01), 0}, {nullptr, 0}, {nullptr, 0}};
  auto lost = build(p);
  ASSERT_TRUE(lost);
  EXPECT_EQ(error_of([&] { read_all(*lost, chunk, 10); }), "erro de E/S: cópias ausentes");
}

TEST(RaidSource, GfInverse) {
  EXPECT_EQ(gf256_inv(0), 0);
  for (unsigned x = 1; x < 256; ++x) EXPECT_EQ(gf256_mul(static_cast<uint8_t>(x), gf256_inv(static_cast<uint8_t>(x))), 1) << x;
}


// Where discovery says each byte of an array is kept is where the array
// reads it from: every 512 bytes of arrays of every striped level and
// parity layout, against the members themselves. The parity slots of each
// row are the ones no data index lands on.
TEST(RaidSource, DataPlaceIsWhereTheArrayReads) {
  const uint64_t chunk = 4 * kKiB;
  const struct {
    RaidLevel level;
    size_t n;
    size_t parity;  // slots per row holding no data
  } shapes[] = {{RaidLevel::R0, 3, 0}, {RaidLevel::R4, 4, 1}, {RaidLevel::R5, 4, 1}, {RaidLevel::R6, 5, 2}};
  for (const auto& shape : shapes) {
    for (int l = 0; l < 6; ++l) {
      const auto layout = static_cast<RaidLayout>(l);
      SCOPED_TRACE(std::to_string(static_cast<int>(shape.level)) + " layout " + std::to_string(l));
      std::vector<Bytes> m;
      RaidParams p;
      for (size_t i = 0; i < shape.n; ++i) {
        m.push_back(random_bytes(12 * chunk, 100 + i));
        p.members.push_back({raid_source_mem(m.back()), 0});
      }
      p.chunk = chunk;
      p.level = shape.level;
      p.layout = layout;
      const auto raid = build(p);
      ASSERT_TRUE(raid);
      for (uint64_t off = 0; off < raid->size(); off += 512) {
        const auto place = raid_data_place(shape.level, layout, shape.n, chunk, off);
        ASSERT_TRUE(place) << off;
        ASSERT_LT(place->slot, shape.n);
        ASSERT_EQ(read_all(*raid, off, 512), slice(m[place->slot], place->member_offset, 512)) << off;
      }
      const size_t data = shape.n - shape.parity;
      for (uint64_t row = 0; row < 12; ++row) {
        std::vector<bool> used(shape.n, false);
        for (uint64_t i = 0; i < data; ++i)
          used[raid_data_place(shape.level, layout, shape.n, chunk, (row * data + i) * chunk)->slot] = true;
        const auto ps = raid_parity_slots(shape.level, layout, shape.n, row);
        if (shape.parity == 0) {
          EXPECT_FALSE(ps);
          continue;
        }
        ASSERT_TRUE(ps);
        EXPECT_FALSE(used[ps->p]) << row;
        EXPECT_EQ(ps->q.has_value(), shape.parity == 2);
        if (ps->q) EXPECT_FALSE(used[*ps->q]) << row;
      }
    }
  }
    // Levels without one place per byte, a chunk of 0, too few slots.
  EXPECT_FALSE(raid_data_place(RaidLevel::R1, RaidLayout::LeftSymmetric, 2, chunk, 0));
  EXPECT_FALSE(raid_data_place(RaidLevel::R10, RaidLayout::LeftSymmetric, 4, chunk, 0));
  EXPECT_FALSE(raid_data_place(RaidLevel::R5, RaidLayout::LeftSymmetric, 3, 0, 0));
  EXPECT_FALSE(raid_data_place(RaidLevel::R6, RaidLayout::LeftSymmetric, 3, chunk, 0));
}

// Random parameters, hostile data offsets and odd chunks: construction either
// refuses or builds, and reads answer bytes or a read error, never a crash
// or a division by zero (the sanitizers watch).
TEST(RaidSource, RandomParametersNeverCrash) {
  std::mt19937_64 rng(47);
  const std::vector<uint64_t> chunks = {0, 1, 511, 512, 4096, 65536, 3, 1ull << 40, UINT64_MAX};
  const std::vector<uint64_t> offsets = {0, 1, 4096, 1ull << 62, UINT64_MAX};
  for (int round = 0; round < 400; ++round) {
    RaidParams p;
    const size_t n = rng() % 7;
    for (size_t i = 0; i < n; ++i) {
      const bool missing = rng() % 5 == 0;
      p.members.push_back({missing ? nullptr : raid_source_mem(random_bytes(1000 + rng() % 40000, rng())),
                           rng() % 4 == 0 ? offsets[rng() % offsets.size()] : 0});
    }
    p.chunk = chunks[rng() % chunks.size()];
    p.member_limit = rng() % 3 == 0 ? rng() % 50000 : 0;
    p.near = static_cast<uint32_t>(rng() % 4);
    p.far = static_cast<uint32_t>(rng() % 4);
    p.offset_layout = rng() % 2;
    p.layout = static_cast<RaidLayout>(rng() % 6);
    p.level = static_cast<RaidLevel>(rng() % 7);
    auto r = raid_source_new(p);
    auto* raid = std::get_if<RaidSourcePtr>(&r);
    if (!raid) continue;
    for (int k = 0; k < 4; ++k) {
      const uint64_t size = (*raid)->size();
      const uint64_t at = size == 0 ? 0 : rng() % (size + 100);
      Bytes buf(rng() % 70000);
      try {
        const size_t got = (*raid)->read_at(at, buf);
        EXPECT_LE(got, buf.size());
      } catch (const CoreError&) {
      }
    }
  }
}

}  // namespace
}  // namespace zelto
