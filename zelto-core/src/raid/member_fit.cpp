#include "raid/member_fit.hpp"

#include <algorithm>
#include <cstring>

#include "raid/parity.hpp"

namespace zelto {
namespace {

// Rows sampled: the first ones, where a small or new volume keeps its data,
// then as many spread evenly over the rest of the member.
constexpr uint64_t kFirstRows = 32;
constexpr uint64_t kSpreadRows = 32;
// Blocks read in one row (at the start of each quarter of its chunk).
constexpr uint64_t kBlocksPerRow = 4;
constexpr size_t kBlock = 4096;
// Written blocks that must add up before the disk is taken.
constexpr uint64_t kLeastBlocks = 9;

// `out.size()` bytes of a member at `at` past its data offset; false when
// they cannot all be read.
bool read_block(const RaidMember& m, uint64_t at, std::span<uint8_t> out) {
  const auto from = checked_add(at, m.data_offset);
  if (!from) return false;
  try {
    return read_full(*m.source, *from, out) == out.size();
  } catch (const CoreError&) {
    return false;
  }
}

}  // namespace

bool raid_member_fits(const RaidParams& params, size_t slot, const SourcePtr& disk) {
  const size_t n = params.members.size();
  if (!disk || slot >= n || params.members[slot].source) return false;
  const auto present = std::find_if(params.members.begin(), params.members.end(),
                                    [](const RaidMember& m) { return m.source != nullptr; });
  if (present == params.members.end()) return false;
  // The member's bytes, as the others': a disk that holds fewer would
  // shrink the whole array.
  uint64_t member = UINT64_MAX;
  for (const RaidMember& m : params.members)
    if (m.source) member = std::min(member, m.source->size() > m.data_offset ? m.source->size() - m.data_offset : 0);
  if (params.member_limit != 0) member = std::min(member, params.member_limit);
  const RaidMember candidate{disk, present->data_offset};
  if (disk->size() < candidate.data_offset || disk->size() - candidate.data_offset < member) return false;

  const bool mirror = params.level == RaidLevel::R1;
  if (!mirror && !raid_parity_slots(params.level, params.layout, n, 0)) return false;
  const uint64_t unit = mirror ? std::max<uint64_t>(params.chunk, 64 * 1024) : params.chunk;
  if (unit < kBlock) return false;
  const uint64_t rows = member / unit;
  std::vector<uint64_t> sampled;
  for (uint64_t r = 0; r < std::min(rows, kFirstRows); ++r) sampled.push_back(r);
  if (rows > kFirstRows) {
    for (uint64_t i = 1; i <= kSpreadRows; ++i) sampled.push_back(kFirstRows + (rows - kFirstRows) * i / (kSpreadRows + 1));
  }
  Bytes acc(kBlock), block(kBlock);
  uint64_t written = 0;
  for (const uint64_t row : sampled) {
    // The slots whose blocks must add up in this row: all but the
    // syndrome, every one present (the disk in the empty slot).
    std::vector<const RaidMember*> slots;
    if (mirror) {
      slots = {&*present, &candidate};
    } else {
      const std::optional<RaidParitySlots> ps = raid_parity_slots(params.level, params.layout, n, row);
      bool complete = true;
      for (size_t s = 0; s < n && complete; ++s) {
        if (ps->q && *ps->q == s) continue;
        if (s == slot) slots.push_back(&candidate);
        else if (params.members[s].source) slots.push_back(&params.members[s]);
        else complete = false;
      }
      if (!complete) continue;
    }
    for (uint64_t k = 0; k < kBlocksPerRow; ++k) {
      const uint64_t at = row * unit + k * (unit / kBlocksPerRow) / kBlock * kBlock;
      std::fill(acc.begin(), acc.end(), uint8_t{0});
      bool any = false;
      for (const RaidMember* m : slots) {
        if (!read_block(*m, at, block)) return false;
        any = any || std::any_of(block.begin(), block.end(), [](uint8_t b) { return b != 0; });
        if (mirror && m == &candidate) {
          if (std::memcmp(acc.data(), block.data(), kBlock) != 0) return false;
        } else if (mirror) {
          std::memcpy(acc.data(), block.data(), kBlock);
        } else {
          raid::xor_into(acc.data(), block.data(), kBlock);
        }
      }
      if (!any) continue;
      ++written;
      if (!mirror && std::any_of(acc.begin(), acc.end(), [](uint8_t b) { return b != 0; })) return false;
    }
  }
  return written >= kLeastBlocks;
}

}  // namespace zelto
