#pragma once
// A candidate block's own decode, made once and kept: scoring the block
// against another cut, or another picture of the same tables, then decodes
// only the few MCUs before the two decodes fall into step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "defrag/search_state.hpp"

namespace zelto::reassembly {

// How a candidate block's bytes decode on their own, from their first byte
// with nothing buffered: the state after each MCU that took a byte, and the
// first component's coefficients of every MCU. Huffman codes fall back into
// step within a few codes whatever state they are entered in, so a decode of
// the block from any cut soon stands after some MCU in exactly a state
// recorded here; from there on it decodes as this one did, with the DC
// values shifted by the difference of the predictors. Scoring the block
// against the next cut then decodes only those first few MCUs.
struct BlockDecode {
  uint64_t length = 0;  // of the bytes decoded
  struct Step {
    uint32_t pos;     // from the block's first byte
    uint32_t bits;
    uint8_t nbits;
    uint32_t mcus;    // MCUs decoded
    int32_t pred;     // the first component's DC predictor
  };
  std::vector<Step> steps;     // ascending pos
  std::vector<uint32_t> pos_after;  // [k]: position after k MCUs
  std::vector<int32_t> dc;     // per MCU and first-component block
  std::vector<int16_t> ac;     // per MCU and first-component block: coefficients 1-63
  uint32_t mcus = 0;
  bool ended = false;          // stopped on its own (not at the cap): stop, marker, end_pos say how
  DecodeStop stop = DecodeStop::Done;
  uint8_t marker = 0;
  uint64_t end_pos = 0;        // the state's position when it stopped
  uint64_t stop_position = 0;  // where a corrupt stop was found
  uint64_t bytes() const {
    return sizeof(BlockDecode) + steps.size() * sizeof(Step) + pos_after.size() * 4 + dc.size() * 4 + ac.size() * 2;
  }
};

// The candidate blocks' own decodes, by offset, for one picture's tables.
// Only read while candidates are scored on several threads; the decodes
// made meanwhile are added afterwards, in candidate order.
// A picture's own decodes may lie over those of the pictures searched
// before it (`base`, read only, maybe by other searches at the same time):
// both are looked in, the picture's own first, and both count against the
// room.
struct BlockDecodes {
  std::unordered_map<uint64_t, BlockDecode> by_offset;
  uint64_t bytes = 0;
  const BlockDecodes* base = nullptr;
  uint64_t room() const {
    const uint64_t all = bytes + (base ? base->bytes : 0);
    return all < limits::kMaxJpegBlockDecodeCacheBytes ? limits::kMaxJpegBlockDecodeCacheBytes - all : 0;
  }
  const BlockDecode* find(uint64_t offset) const {
    if (auto it = by_offset.find(offset); it != by_offset.end()) return &it->second;
    return base ? base->find(offset) : nullptr;
  }
  void add(uint64_t offset, BlockDecode&& b) {
    if (find(offset)) return;
    bytes += b.bytes();
    by_offset.emplace(offset, std::move(b));
  }
};
// Decodes made by one run of scoring, to be added to the cache.
using NewDecodes = std::vector<std::pair<uint64_t, std::unique_ptr<BlockDecode>>>;

// Buffers the candidates of one run of scoring share.
struct ScoreScratch {
  Joined joined;
  std::vector<int32_t> coefficients;     // the new MCUs' first-component blocks
  std::vector<Tile> fresh;               // MCUs c, c + 1, …
  const BlockDecodes* decodes = nullptr;  // none: every candidate decoded in full
  NewDecodes* made = nullptr;            // where decodes missing from `decodes` go
  std::atomic<uint64_t>* room = nullptr;  // bytes the cache had left for them when the scoring began
};

// What scoring needs of a candidate's decode from the cut.
struct SeamDecode {
  DecodeStop stop = DecodeStop::Done;
  uint8_t marker = 0;
  uint64_t mcus = 0;  // decoded from the seam state on
  uint64_t pos = 0;   // where it stopped
};

// The decode of the prefix's last MCUs and the candidate from the seam state,
// up to MCU c + seam_mcus() − 1, the new MCUs' coefficients into the scratch.
// From the block's own decode where the two fall into step, else in full.
SeamDecode decode_seam(const Search& s, const CutPlan& p, ByteSpan block, uint64_t offset, ScoreScratch& scratch);

}  // namespace zelto::reassembly
