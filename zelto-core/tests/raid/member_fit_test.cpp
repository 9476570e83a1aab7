// A disk without a superblock is taken into an array's empty slot only when
// the array's redundancy says it belongs there: members of consistent RAID
// 5, 6 and 1 arrays made here (parity computed by hand, apart from the
// array source), with one taken out and offered back, in its own slot and
// in another, changed in one block, or replaced by other bytes.
#include <gtest/gtest.h>

#include "raid/member_fit.hpp"
#include "raid/raid_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

constexpr uint64_t kFitChunk = 8 * 1024;
constexpr uint64_t kFitRows = 40;

SourcePtr fit_mem(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }

uint8_t gmul2(uint8_t v) { return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1D : 0)); }

// Members of a consistent array: random data where each row's data chunks
// go, parity (and the RAID 6 syndrome, by Horner's rule) in the rest.
std::vector<Bytes> consistent(RaidLevel level, RaidLayout layout, size_t n) {
  std::vector<Bytes> m(n, Bytes(kFitRows * kFitChunk, 0));
  const size_t data = n - (level == RaidLevel::R6 ? 2 : 1);
  uint64_t seed = 7;
  for (uint64_t row = 0; row < kFitRows; ++row) {
    std::vector<size_t> slots;
    for (size_t i = 0; i < data; ++i) {
      const auto place = raid_data_place(level, layout, n, kFitChunk, (row * data + i) * kFitChunk);
      slots.push_back(place->slot);
      const Bytes b = test::random_bytes(kFitChunk, ++seed);
      std::copy(b.begin(), b.end(), m[place->slot].begin() + static_cast<ptrdiff_t>(row * kFitChunk));
    }
    const auto ps = raid_parity_slots(level, layout, n, row);
    for (uint64_t k = 0; k < kFitChunk; ++k) {
      uint8_t p = 0, q = 0;
      for (size_t i = slots.size(); i-- > 0;) {
        const uint8_t d = m[slots[i]][row * kFitChunk + k];
        p ^= d;
        q = static_cast<uint8_t>(gmul2(q) ^ d);
      }
      m[ps->p][row * kFitChunk + k] = p;
      if (ps->q) m[*ps->q][row * kFitChunk + k] = q;
    }
  }
  return m;
}

RaidParams params_of(const std::vector<Bytes>& m, RaidLevel level, RaidLayout layout, std::vector<size_t> gone) {
  RaidParams p;
  for (size_t i = 0; i < m.size(); ++i) {
    const bool out = std::find(gone.begin(), gone.end(), i) != gone.end();
    p.members.push_back({out ? nullptr : fit_mem(m[i]), 0});
  }
  p.chunk = kFitChunk;
  p.level = level;
  p.layout = layout;
  return p;
}

TEST(MemberFit, RedundancyDecides) {
  for (const auto& [level, n] : {std::pair{RaidLevel::R5, size_t{4}}, std::pair{RaidLevel::R6, size_t{5}}}) {
    SCOPED_TRACE(static_cast<int>(level));
    const std::vector<Bytes> m = consistent(level, RaidLayout::LeftSymmetric, n);
    const RaidParams p = params_of(m, level, RaidLayout::LeftSymmetric, {2});
    EXPECT_TRUE(raid_member_fits(p, 2, fit_mem(m[2])));
    // Another member's bytes, or other bytes altogether.
    EXPECT_FALSE(raid_member_fits(p, 2, fit_mem(m[1])));
    EXPECT_FALSE(raid_member_fits(p, 2, fit_mem(test::random_bytes(m[2].size(), 3))));
    // One block that changed: a member left behind.
    Bytes stale = m[2];
    stale[5 * kFitChunk + 10] ^= 1;
    EXPECT_FALSE(raid_member_fits(p, 2, fit_mem(stale)));
    // A disk smaller than the members would shrink the array.
    EXPECT_FALSE(raid_member_fits(p, 2, fit_mem(Bytes(m[2].begin(), m[2].end() - kFitChunk))));
    // Only an empty slot is filled.
    EXPECT_FALSE(raid_member_fits(p, 1, fit_mem(m[1])));
  }
  // RAID 6 with two slots empty: the rows whose syndrome lies on the other
  // empty slot still add up.
  const std::vector<Bytes> r6 = consistent(RaidLevel::R6, RaidLayout::LeftSymmetric, 5);
  EXPECT_TRUE(raid_member_fits(params_of(r6, RaidLevel::R6, RaidLayout::LeftSymmetric, {1, 3}), 1, fit_mem(r6[1])));
  // Nothing written: nothing proves the disk.
  const std::vector<Bytes> zeros(3, Bytes(kFitRows * kFitChunk, 0));
  EXPECT_FALSE(raid_member_fits(params_of(zeros, RaidLevel::R5, RaidLayout::LeftSymmetric, {0}), 0, fit_mem(zeros[0])));
  // A mirror's copy is the same bytes; a stripe without redundancy proves nothing.
  const Bytes copy = test::random_bytes(kFitRows * kFitChunk, 9);
  RaidParams mirror = params_of({copy, copy}, RaidLevel::R1, RaidLayout::LeftSymmetric, {1});
  EXPECT_TRUE(raid_member_fits(mirror, 1, fit_mem(copy)));
  EXPECT_FALSE(raid_member_fits(mirror, 1, fit_mem(test::random_bytes(copy.size(), 10))));
  RaidParams stripe = params_of({copy, copy}, RaidLevel::R0, RaidLayout::LeftSymmetric, {1});
  EXPECT_FALSE(raid_member_fits(stripe, 1, fit_mem(copy)));
}

}  // namespace
}  // namespace zelto
