#include "defrag/block_decode.hpp"

#include <array>

namespace zelto::reassembly {
namespace {

// MCUs a block's own decode goes through: a cut's decode falls into step
// within the first few, and needs seam_mcus() after that.
constexpr uint32_t kBlockDecodeMcusBeyondSeam = 12;
// MCUs of a cut's decode of a block looked at for the step, in two goes.
constexpr uint32_t kStepInMcus = 16;
constexpr std::array<uint32_t, 2> kStepChunks = {4, kStepInMcus - 4};

BlockDecode decode_block_from(const Search& s, ByteSpan block, uint64_t start) {
  const JpegHeader& h = s.h;
  BlockDecode b;
  b.length = block.size();
  const size_t nb = size_t{h.comps[0].h} * h.comps[0].v;
  const McuCallback keep = [&](uint32_t, const int32_t* blocks, size_t n) {
    for (size_t i = 0; i < nb; ++i) {
      const int32_t* c = i < n ? blocks + i * 64 : nullptr;
      b.dc.push_back(c ? c[0] : 0);
      for (size_t k = 1; k < 64; ++k) b.ac.push_back(c ? static_cast<int16_t>(c[k]) : int16_t{0});
    }
  };
  DecoderState from;
  from.pos = start;
  const McuScan m = decode_counted(s, block, from, seam_mcus(h) + kBlockDecodeMcusBeyondSeam, 1, &keep);
  b.mcus = m.state.mcu;
  b.pos_after.assign(size_t{b.mcus} + 1, static_cast<uint32_t>(start));
  for (const DecoderState& cp : m.checkpoints) {
    b.steps.push_back(BlockDecode::Step{static_cast<uint32_t>(cp.pos), cp.bits, static_cast<uint8_t>(cp.nbits), cp.mcu,
                                        cp.pred[0]});
    if (cp.mcu <= b.mcus) b.pos_after[cp.mcu] = static_cast<uint32_t>(cp.pos);
  }
  for (size_t k = 1; k < b.pos_after.size(); ++k) b.pos_after[k] = std::max(b.pos_after[k], b.pos_after[k - 1]);
  b.ended = m.stop != DecodeStop::Done;
  b.stop = m.stop;
  b.marker = m.marker;
  b.end_pos = m.state.pos;
  b.stop_position = m.stop_position;
  return b;
}

// Entered in the middle of a code, a block's own decode now and then fails
// within a few MCUs where a decode from a cut, entered with other bits,
// goes on through the block; the codes then never fall into step with it.
// It is started again from the byte after where it failed (in the first
// half of the block, a few times at most), and the last one is kept.
constexpr int kBlockDecodeRestarts = 8;
BlockDecode decode_block(const Search& s, ByteSpan block) {
  BlockDecode b = decode_block_from(s, block, 0);
  for (int k = 0; k < kBlockDecodeRestarts && b.stop == DecodeStop::Corrupt && b.stop_position < block.size() / 2; ++k)
    b = decode_block_from(s, block, b.stop_position + 1);
  return b;
}

// The block's own decode: from the cache, or made now when the cache had
// room when the scoring began; none when not. Whether it has room still is
// not asked: which thread scored first must not decide which decodes are
// kept (one kept makes later scoring count less work against the budget).
// Those made are kept afterwards, in candidate order, while there is room.
const BlockDecode* own_decode(const Search& s, uint64_t offset, ByteSpan block, ScoreScratch& scratch) {
  if (!scratch.decodes) return nullptr;
  if (const BlockDecode* kept = scratch.decodes->find(offset)) return kept->length == block.size() ? kept : nullptr;
  if (!scratch.made || !scratch.room || scratch.room->load(std::memory_order_relaxed) == 0) return nullptr;
  scratch.made->emplace_back(offset, std::make_unique<BlockDecode>(decode_block(s, block)));
  return scratch.made->back().second.get();
}

}  // namespace

SeamDecode decode_seam(const Search& s, const CutPlan& p, ByteSpan block, uint64_t offset, ScoreScratch& scratch) {
  const Joined& j = scratch.joined;
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  const uint32_t max = before + seam_mcus(s.h);
  const size_t nb = size_t{s.h.comps[0].h} * s.h.comps[0].v;
  const size_t per_mcu = nb * 64;
  std::vector<int32_t>& coefs = scratch.coefficients;
  coefs.clear();
  const McuCallback collect = [&](uint32_t m, const int32_t* blocks, size_t n) {
    if (m >= p.c && n * 64 == per_mcu) coefs.insert(coefs.end(), blocks, blocks + per_mcu);
  };
  const auto outcome = [&](const McuScan& t) {
    return SeamDecode{t.stop, t.marker, t.dc.size(), t.state.pos};
  };
  const BlockDecode* own = s.h.restart_interval == 0 ? own_decode(s, offset, block, scratch) : nullptr;
  if (!own || max <= kStepInMcus) return outcome(decode_joined(s, j, p.seam_from, max, 0, &collect));
  const uint64_t total = s.h.total_mcus();
  const uint64_t limit = std::min<uint64_t>(uint64_t{p.seam_from.mcu} + max, total);  // the MCU count it stops at
  // Looked at after a few MCUs, and again after a few more: most decodes
  // are in step after two or three.
  DecoderState from = p.seam_from;
  uint64_t decoded = 0;
  for (const uint32_t chunk : kStepChunks) {
    const McuScan t = decode_joined(s, j, from, chunk, 1, &collect);
    decoded += t.dc.size();
    if (t.stop != DecodeStop::Done || t.state.mcu >= limit) {
      SeamDecode d = outcome(t);
      d.mcus = decoded;
      return d;
    }
    from = t.state;
    bool behind = false;
    for (const DecoderState& cp : t.checkpoints) {
      // Bits held then must all come from the block.
      if (cp.pos < p.bcut + kOwnStateFrom || cp.pos + 2 > j.full_length) continue;
      const uint64_t rel = cp.pos - p.bcut;
      auto it = std::lower_bound(own->steps.begin(), own->steps.end(), rel,
                                 [](const BlockDecode::Step& st, uint64_t v) { return st.pos < v; });
      if (it == own->steps.end() || it->pos != rel || it->nbits != cp.nbits) continue;
      const uint32_t mask = cp.nbits >= 32 ? 0xFFFFFFFFu : (1u << cp.nbits) - 1;
      if (((it->bits ^ cp.bits) & mask) != 0) continue;
      // In step: MCU q of this decode is MCU q − shift of the block's own.
      const uint64_t from_own = it->mcus;
      // Modulo 2^64: every count it gives below is one of this decode's.
      const uint64_t shift = uint64_t{cp.mcu} - from_own;
      const uint64_t need_own = limit - cp.mcu + from_own;  // own MCU count this decode ends at, if nothing stops it
      SeamDecode d;
      uint64_t own_end = 0;
      if (own->mcus >= need_own) {
        own_end = need_own;
        d.stop = DecodeStop::Done;
        d.pos = p.bcut + own->pos_after[need_own];
      } else if (own->ended) {
        own_end = own->mcus;
        d.stop = own->stop;
        d.marker = own->marker;
        d.pos = p.bcut + own->end_pos;
      } else {
        behind = true;  // the block's own decode ends before this one would
        break;
      }
      d.mcus = own_end + shift - p.seam_from.mcu;
      // Coefficients: those decoded here before the step, then the block's own.
      const size_t kept = cp.mcu > p.c ? size_t{cp.mcu - p.c} * per_mcu : 0;
      // The block's own MCUs from the one that is MCU c of this decode.
      const uint64_t first_own = std::min<uint64_t>(own_end, from_own + (cp.mcu < p.c ? p.c - cp.mcu : 0));
      coefs.resize(kept + static_cast<size_t>(own_end > first_own ? own_end - first_own : 0) * per_mcu);
      int32_t* out = coefs.data() + kept;
      const uint32_t delta = static_cast<uint32_t>(cp.pred[0]) - static_cast<uint32_t>(it->pred);
      for (uint64_t k = first_own; k < own_end; ++k)
        for (size_t b = 0; b < nb; ++b, out += 64) {
          const size_t at = static_cast<size_t>(k) * nb + b;
          out[0] = static_cast<int32_t>(static_cast<uint32_t>(own->dc[at]) + delta);
          const int16_t* ac = own->ac.data() + at * 63;
          for (size_t i = 0; i < 63; ++i) out[i + 1] = ac[i];
        }
      return d;
    }
    if (behind) break;
  }
  // Not in step within the first MCUs: decode on from where it stands.
  const McuScan rest = decode_joined(s, j, from, static_cast<uint32_t>(limit - from.mcu), 0, &collect);
  SeamDecode d = outcome(rest);
  d.mcus += decoded;
  return d;
}

}  // namespace zelto::reassembly
