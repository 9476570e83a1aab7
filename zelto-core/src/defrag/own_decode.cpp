#include "defrag/own_decode.hpp"

#include <algorithm>

namespace zelto::reassembly {
namespace {

// MCUs decoded on at a time: the boundaries a cluster apart need a few
// dozen more each.
constexpr uint32_t kDecodeOnMcus = 32;

}  // namespace

void OwnDecode::start_at(const DecoderState& from) {
  if (holds(from.mcu) && state_at(from.mcu) == from) return;
  while (!tiles_.empty()) {
    spare_.push_back(std::move(tiles_.back()));
    tiles_.pop_back();
  }
  states_.assign(1, from);
  sums_.clear();
  first_ = from.mcu;
  stopped_ = false;
}

bool OwnDecode::decode_on(uint32_t mcus) {
  if (stopped_ || states_.empty()) return false;
  const uint32_t at = first_ + static_cast<uint32_t>(tiles_.size());
  const McuCallback paint = [&](uint32_t, const int32_t* blocks, size_t n) {
    Tile t;
    if (!spare_.empty()) {
      t = std::move(spare_.back());
      spare_.pop_back();
    }
    render_mcu_tile_into(s_.h, blocks, n, t);
    sums_.push_back(pixel_sum(t));
    tiles_.push_back(std::move(t));
  };
  const McuScan m = decode_mcus(s_.h, s_.assembled, states_.back(), mcus, kCheckpointEveryMcu, &paint);
  states_.insert(states_.end(), m.checkpoints.begin(), m.checkpoints.end());
  // A stop ends what can be known: the decode's state there is no MCU's.
  if (m.stop != DecodeStop::Done || m.dc.empty()) stopped_ = true;
  return first_ + tiles_.size() > at;
}

bool OwnDecode::reach(uint32_t end) {
  while (!states_.empty() && first_ + states_.size() - 1 < end)
    if (!decode_on(std::min(end - (first_ + static_cast<uint32_t>(states_.size()) - 1), kDecodeOnMcus))) return false;
  return !states_.empty();
}

SeamDecode OwnDecode::decode_to(const DecoderState& from, uint64_t limit, uint64_t end_pos) {
  // A state whose reader took bytes to within two of the end might differ
  // (the shorter decode's reads stop there); one before that is the same.
  const auto sound = [end_pos](const DecoderState& st) { return st.pos + 2 <= end_pos; };
  while (first_ + states_.size() - 1 < limit && sound(states_.back()) && decode_on(kDecodeOnMcus)) {
  }
  // The last state held up to `limit` that the shorter decode passes too.
  uint32_t k = std::min<uint64_t>(limit, first_ + states_.size() - 1) - first_;
  while (k > from.mcu - first_ && !sound(states_[k])) --k;
  const DecoderState& at = states_[k];
  SeamDecode d;
  if (at.mcu >= limit || at.mcu >= s_.h.total_mcus()) {
    d.stop = DecodeStop::Done;
    d.mcus = at.mcu - from.mcu;
    d.pos = at.pos;
    return d;
  }
  const McuScan tail = decode_mcus(s_.h, ByteSpan(s_.assembled.data(), end_pos), at,
                                   static_cast<uint32_t>(limit - at.mcu), 0, nullptr);
  d.stop = tail.stop;
  d.marker = tail.marker;
  d.mcus = at.mcu - from.mcu + tail.dc.size();
  d.pos = tail.state.pos;
  return d;
}

void OwnDecode::drop_before(uint32_t m) {
  while (states_.size() > 1 && first_ < m && !tiles_.empty()) {
    states_.pop_front();
    sums_.pop_front();
    spare_.push_back(std::move(tiles_.front()));
    tiles_.pop_front();
    ++first_;
  }
}

}  // namespace zelto::reassembly
