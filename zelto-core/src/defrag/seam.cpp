#include "defrag/seam.hpp"

#include <algorithm>

namespace zelto::reassembly {

uint64_t left_edge_difference(const Tile& left, const Tile& cur) {
  uint64_t d = 0;
  for (uint32_t r = 0; r < cur.height; ++r) d += static_cast<uint64_t>(std::abs(cur.at(r, 0) - left.at(r, left.width - 1)));
  return d;
}
uint64_t top_edge_difference(const Tile& up, const Tile& cur) {
  uint64_t d = 0;
  for (uint32_t x = 0; x < cur.width; ++x) d += static_cast<uint64_t>(std::abs(cur.at(0, x) - up.at(up.height - 1, x)));
  return d;
}

namespace {

// How much neighbouring tiles of the picture differ across their shared
// edge, on average: what a right seam should look like. On pictures with
// hard edges or fine texture a true seam differs as much as any other tile
// edge, and a wrong, smoother candidate would otherwise beat it.
EdgeDifference edge_difference(const JpegHeader& h, const SeamCanvas& canvas) {
  uint64_t diff_h = 0, n_h = 0, diff_v = 0, n_v = 0;
  // The last row of MCUs before the cut.
  const uint32_t from = std::max(canvas.first, canvas.painted + 1 > h.mcus_across ? canvas.painted + 1 - h.mcus_across : 0);
  for (uint32_t m = from; m < canvas.painted; ++m) {
    const Tile& cur = canvas.tiles[m - canvas.first];
    if (cur.pixels.empty()) continue;
    if (m > from && m % h.mcus_across != 0) {
      const Tile& left = canvas.tiles[m - 1 - canvas.first];
      if (!left.pixels.empty() && left.height == cur.height) {
        diff_h += left_edge_difference(left, cur);
        n_h += cur.height;
      }
    }
    // Block rows inside a tall MCU meet like MCU rows do.
    for (uint32_t r = 8; r < cur.height; r += 8) {
      for (uint32_t x = 0; x < cur.width; ++x) diff_v += static_cast<uint64_t>(std::abs(cur.at(r, x) - cur.at(r - 1, x)));
      n_v += cur.width;
    }
  }
  EdgeDifference e;
  e.across = n_h ? static_cast<double>(diff_h) / static_cast<double>(n_h) : 0.0;
  e.down = n_v ? static_cast<double>(diff_v) / static_cast<double>(n_v) : e.across;
  return e;
}

// MCUs of the cut's row before the cut that show how it meets the row above.
constexpr uint32_t kMinRowEdgeMcus = 4;
// A row edge this many times the picture's tile edges, and this much more
// per pixel, is the edge of a band.
constexpr double kSharpRowEdgeFactor = 3.0;
constexpr double kSharpRowEdgeSlack = 8.0;

// Whether the cut's MCU row, left of the cut, meets the row above far more
// sharply than the picture's tiles meet elsewhere: a band or bar edge runs
// along it, and the right piece will meet the row above as badly as any.
bool sharp_row_edge(const JpegHeader& h, const CutPlan& p) {
  const uint32_t across = h.mcus_across;
  const uint32_t col = p.c % across;
  if (col < kMinRowEdgeMcus || p.c < across + col || p.c - col - across < p.canvas.first) return false;
  uint64_t diff = 0, n = 0;
  for (uint32_t m = p.c - col; m < p.c; ++m) {
    const Tile& cur = p.canvas.tiles[m - p.canvas.first];
    const Tile& up = p.canvas.tiles[m - across - p.canvas.first];
    if (cur.pixels.empty() || up.pixels.empty() || up.width != cur.width) return false;
    diff += top_edge_difference(up, cur);
    n += cur.width;
  }
  return static_cast<double>(diff) / static_cast<double>(n) > kSharpRowEdgeFactor * p.edge.down + kSharpRowEdgeSlack;
}

void sum_canvas(SeamCanvas& canvas) {
  canvas.sums.resize(canvas.tiles.size());
  for (size_t i = 0; i < canvas.tiles.size(); ++i) canvas.sums[i] = pixel_sum(canvas.tiles[i]);
}

}  // namespace

TileRoll::TileRoll(const Search& s, OwnDecode* own)
    : s_(s), ring_(size_t{2} * s.h.mcus_across + 1), sums_(ring_.size()), own_(own) {}

bool TileRoll::reach(uint32_t first, uint32_t end) {
  if (end <= first) return true;
  if (end - first > ring_.size()) return false;
  // Decoding on would overwrite tiles still needed, or has passed them:
  // start again from the checkpoint nearest the first.
  if (!started_ || first < kept_from_ || (state_.mcu > first && state_.mcu - first > ring_.size()) ||
      (state_.mcu < first && first - state_.mcu > ring_.size())) {
    const DecoderState* from = last_checkpoint_up_to_mcu(s_.cps, first);
    state_ = from && from->pos <= s_.assembled.size() ? *from : initial_state(s_.h);
    whole_mcus_ = true;
    kept_from_ = first;
    started_ = true;
  }
  if (state_.mcu >= end) return true;
  const uint32_t keep_from = std::max(kept_from_, first);
  if (own_ && whole_mcus_) {
    own_->start_at(state_);
    if (own_->reach(end)) {
      for (uint32_t m = std::max(keep_from, state_.mcu); m < end; ++m) {
        ring_[m % ring_.size()] = own_->tile(m);
        sums_[m % sums_.size()] = own_->sum(m);
      }
      const DecoderState& to = own_->state_at(end);
      if (s_.work) s_.work->add(to.pos > state_.pos ? to.pos - state_.pos : 0);
      s_.count_tiles(end - state_.mcu);
      state_ = to;
      if (state_.mcu > ring_.size()) kept_from_ = std::max(kept_from_, state_.mcu - static_cast<uint32_t>(ring_.size()));
      return true;
    }
  }
  const McuCallback paint = [&](uint32_t m, const int32_t* blocks, size_t n) {
    if (m < keep_from) return;
    Tile& t = ring_[m % ring_.size()];
    render_mcu_tile_into(s_.h, blocks, n, t);
    sums_[m % sums_.size()] = pixel_sum(t);
  };
  const McuScan m = decode_counted(s_, s_.assembled, state_, end - state_.mcu, 0, &paint);
  s_.count_tiles(m.dc.size());
  state_ = m.state;
  whole_mcus_ = m.stop == DecodeStop::Done;
  // Tiles below end − ring size are gone now.
  if (state_.mcu > ring_.size()) kept_from_ = std::max(kept_from_, state_.mcu - static_cast<uint32_t>(ring_.size()));
  return state_.mcu >= end;
}

std::optional<CutPlan> plan_cut(const Search& s, int pass, uint64_t rel, TileRoll* roll) {
  CutPlan p;
  // A cut past the bytes read so far (a bound another file's run sets may
  // lie beyond them) has nothing to decode up to.
  if (rel > s.assembled.size() || s.frag_start > s.assembled.size() - rel) return std::nullopt;
  p.bcut = s.frag_start + rel;
  p.dcut = s.frag_disk + rel;
  if (const DecoderState* cp = last_checkpoint_at_or_before(s.cps, p.bcut)) p.resume = *cp;
  else if (pass == 0) p.resume = initial_state(s.h);
  else return std::nullopt;
  const ByteSpan prefix(s.assembled.data(), p.bcut);
  // Bytes per MCU of the picture so far, and how many MCUs lie before the cut,
  // decoded on from the checkpoint (it resumes exactly, so this is what a
  // decode from the start would give).
  const McuScan rest = decode_counted(s, prefix, p.resume, kAllMcus, 1);
  p.c = rest.state.mcu;
  // A state whose reader met the cut would hold other bits with bytes
  // behind it.
  p.seam_from = p.resume;
  for (const DecoderState& cp : rest.checkpoints)
    if (cp.pos + 2 <= p.bcut) p.seam_from = cp;
  const double used = static_cast<double>(rest.state.pos - s.h.entropy_start);
  p.bpm = std::max(0.5, used / std::max<double>(static_cast<double>(p.c), 1.0));
  // The canvas: MCUs c + 1 − 2 × across … c − 1.
  const uint32_t across = s.h.mcus_across;
  p.canvas.painted = p.c;
  p.canvas.first = p.c + 1 > 2 * across ? p.c + 1 - 2 * across : 0;
  const DecoderState* from = last_checkpoint_up_to_mcu(s.cps, p.canvas.first);
  DecoderState start = from && from->pos <= p.bcut ? *from : initial_state(s.h);
  if (start.pos > p.bcut) start = initial_state(s.h);
  p.canvas.tiles.resize(p.c - p.canvas.first);
  SeamCanvas& canvas = p.canvas;
  if (roll && roll->reach(canvas.first, canvas.painted)) {
    canvas.sums.resize(canvas.tiles.size());
    for (uint32_t m = canvas.first; m < canvas.painted; ++m) {
      canvas.tiles[m - canvas.first] = roll->at(m);
      canvas.sums[m - canvas.first] = roll->sum_at(m);
    }
    p.edge = edge_difference(s.h, p.canvas);
    p.sharp_row = sharp_row_edge(s.h, p);
    return p;
  }
  const McuCallback paint = [&](uint32_t m, const int32_t* blocks, size_t n) {
    if (m >= canvas.first && m < canvas.painted) canvas.tiles[m - canvas.first] = render_mcu_tile(s.h, blocks, n);
  };
  if (p.c > start.mcu) s.count_tiles(decode_counted(s, prefix, start, p.c - start.mcu, 0, &paint).dc.size());
  sum_canvas(canvas);
  p.edge = edge_difference(s.h, p.canvas);
  p.sharp_row = sharp_row_edge(s.h, p);
  return p;
}

constexpr uint64_t kMinComparisons = 40;
// MCUs of the cut's row, and of the row below, that tell the level of a
// candidate apart each on its own.
constexpr uint32_t kLevelRowMcus = 16;
constexpr uint32_t kMinLevelMcus = 4;
// How far the level told by DC coefficients alone may fall below the one
// the pixels give (the clamping of extreme pixels pulls a block's mean
// toward the middle): a candidate is passed over on it only beyond this.
constexpr double kDcLevelSlack = 6.0;

namespace {

// A zeroed cluster behind the candidate's first is no picture's data
// (unless the tables code flat blocks as zero bits), yet the decoder runs
// on through it, and its flat grey MCUs would be judged as the piece's: a
// piece of one cluster in front of a zeroed run, as a file system leaves
// one in a hole, is judged on its own cluster.
ByteSpan judged_bytes(const Search& s, ByteSpan block) {
  if (block.size() >= 2 * kJpegBlock) {
    const ByteSpan second = block.subspan(kJpegBlock, kJpegBlock);
    if (std::all_of(second.begin(), second.end(), [](uint8_t b) { return b == 0; }) &&
        !zero_bits_code_flat_blocks(s.h))
      return block.first(kJpegBlock);
  }
  return block;
}

// A decode that stopped inside the candidate on bytes that are no JPEG data.
bool stopped_on_foreign_bytes(const SeamDecode& t) {
  return t.stop == DecodeStop::Corrupt || (t.stop == DecodeStop::Marker && t.marker != 0xD9);
}

// The new MCUs of a candidate as decoded from the cut (MCUs c, c + 1, …):
// their coefficients, turned into tiles only when the candidate gets that far.
struct DecodedMcus {
  const Search& s;
  const std::vector<int32_t>& coefs;
  std::vector<Tile>& fresh;
  size_t per_mcu() const { return size_t{s.h.comps[0].h} * s.h.comps[0].v * 64; }
  const std::vector<int32_t>* coefficients() const { return &coefs; }
  void render(size_t count) {
    fresh.resize(count);
    for (size_t i = 0; i < count; ++i)
      render_mcu_tile_into(s.h, coefs.data() + i * per_mcu(), per_mcu() / 64, fresh[i]);
  }
  const Tile* tile(size_t i) const { return i < fresh.size() ? &fresh[i] : nullptr; }
  uint64_t sum(size_t i) const { return pixel_sum(fresh[i]); }
};

// ... or the piece's own MCUs, already rendered by its own decode.
struct OwnMcus {
  const OwnDecode& own;
  uint32_t c;
  size_t count = 0;
  const std::vector<int32_t>* coefficients() const { return nullptr; }
  void render(size_t n) { count = n; }
  const Tile* tile(size_t i) const { return i < count ? &own.tile(c + static_cast<uint32_t>(i)) : nullptr; }
  uint64_t sum(size_t i) const { return own.sum(c + static_cast<uint32_t>(i)); }
};

// The score of a candidate whose decode from the seam state gave `t` and
// `count` new MCUs (`mcus`), as score_candidate describes it.
template <class NewMcus>
std::optional<double> score_decoded(const Search& s, const CutPlan& p, const SeamDecode& t, size_t count,
                                    NewMcus& mcus, double enough, Continuity* continuity) {
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  const size_t per_mcu = size_t{s.h.comps[0].h} * s.h.comps[0].v * 64;
  const int64_t new_mcus = static_cast<int64_t>(t.mcus) - static_cast<int64_t>(before);
  const int64_t new_bytes = static_cast<int64_t>(t.pos) - static_cast<int64_t>(p.bcut);
  double penalty = 0;
  if (new_bytes > 0 && new_mcus > 4)
    penalty = 20 * std::fabs(std::log(static_cast<double>(new_bytes) / static_cast<double>(new_mcus) / p.bpm));
  // The pixel terms only add to the rate penalty: a candidate that spends
  // bytes too unlike the picture needs no IDCT.
  if (penalty > enough) return std::nullopt;
  const uint32_t across = s.h.mcus_across;
  const uint32_t seam_end = p.c + seam_mcus(s.h);
  // The level of the new MCUs against the MCUs right above them. A block of
  // another picture decodes with that picture's DC differences on top of this
  // picture's predictor, so its whole run sits brighter or darker than the
  // picture; averaged over many MCUs this holds on textures where pixel
  // edges say nothing. The shift is the same in the cut's row and in the
  // row below, so where the cut's row holds enough new MCUs to tell it on
  // its own, each row is measured apart and the smaller counts: the row
  // below may begin a band of the picture (a bar, a stripe, a horizon) that
  // the right piece shows as much as any. `sum_new(j)`: the pixel sum of new
  // MCU j (none past the new MCUs).
  const auto level_of = [&](const auto& sum_new) {
    struct Level {
      double sum_new = 0, sum_above = 0;
      uint64_t pixels = 0;
      uint32_t mcus = 0;
      double value() const { return pixels ? std::fabs(sum_new - sum_above) / static_cast<double>(pixels) : 0.0; }
    };
    Level rows[2];
    for (uint32_t jx = std::max(p.c, across); jx < seam_end; ++jx) {
      const std::optional<double> cur = sum_new(jx);
      if (!cur) break;
      const uint32_t above = jx - across;
      // The row above the new MCUs only (MCU c's own is one more row up).
      if (above + across <= p.c || above < p.canvas.first || above >= p.canvas.painted) continue;
      if (p.sharp_row && jx / across == p.c / across) continue;
      const Tile& up = p.canvas.tiles[above - p.canvas.first];
      if (up.pixels.empty() || up.pixels.size() != size_t{s.h.comps[0].h} * s.h.comps[0].v * 64) continue;
      Level& l = rows[jx / across == p.c / across ? 0 : 1];
      l.sum_new += *cur;
      l.sum_above += static_cast<double>(p.canvas.sums[above - p.canvas.first]);
      l.pixels += up.pixels.size();
      ++l.mcus;
    }
    if (rows[0].mcus >= kLevelRowMcus && rows[1].mcus >= kMinLevelMcus) return std::min(rows[0].value(), rows[1].value());
    Level all = rows[0];
    all.sum_new += rows[1].sum_new;
    all.sum_above += rows[1].sum_above;
    all.pixels += rows[1].pixels;
    return all.value();
  };
  // The level from the DC coefficients alone first: a block's pixels average
  // 128 plus its dequantised DC over 8 (up to the clamping of its extreme
  // pixels), and most wrong candidates sit too far off to rank: they need
  // no IDCT either.
  if (enough != HUGE_VAL && mcus.coefficients()) {
    const std::vector<int32_t>& coefs = *mcus.coefficients();
    const uint32_t q0 = s.h.quant[s.h.comps[0].quant & 3][0];
    const size_t blocks = per_mcu / 64;
    const double level = level_of([&](uint32_t j) -> std::optional<double> {
      if (j < p.c || j - p.c >= count) return std::nullopt;
      double sum = 0;
      for (size_t b = 0; b < blocks; ++b) {
        const double mean = 128.0 + static_cast<double>(coefs[(j - p.c) * per_mcu + b * 64]) * q0 / 8.0;
        sum += 64.0 * std::clamp(mean, 0.0, 255.0);
      }
      return sum;
    });
    if (penalty + level - kDcLevelSlack > enough) return std::nullopt;
  }
  mcus.render(count);
  s.count_tiles(count);
  const auto tile = [&](uint32_t m) -> const Tile* {
    if (m < p.canvas.painted) {
      if (m < p.canvas.first) return nullptr;
      const Tile& t0 = p.canvas.tiles[m - p.canvas.first];
      return t0.pixels.empty() ? nullptr : &t0;
    }
    return mcus.tile(m - p.c);
  };
  if (continuity) *continuity = continues_at(s.h, tile, p.c);
  uint64_t diff_h = 0, n_h = 0, diff_v = 0, n_v = 0;
  for (uint32_t jx = p.c + 1; jx < seam_end; ++jx) {
    const Tile* cur = tile(jx);
    if (!cur) break;
    if (jx % across != 0)
      if (const Tile* left = tile(jx - 1)) {
        diff_h += left_edge_difference(*left, *cur);
        n_h += cur->height;
      }
    // Across a band's edge the row above says nothing.
    if (jx >= across && !(p.sharp_row && jx / across == p.c / across))
      if (const Tile* up = tile(jx - across)) {
        diff_v += top_edge_difference(*up, *cur);
        n_v += cur->width;
      }
  }
  const uint64_t comparisons = n_h + n_v;
  if (comparisons < kMinComparisons) return std::nullopt;
  const double level = level_of([&](uint32_t j) -> std::optional<double> {
    if (!tile(j)) return std::nullopt;
    return static_cast<double>(mcus.sum(j - p.c));
  });
  // How far the seam's edges are from the picture's own edges, weighted by
  // how many pixels each direction compared.
  const double seam =
      (std::fabs(static_cast<double>(diff_h) - p.edge.across * static_cast<double>(n_h)) +
       std::fabs(static_cast<double>(diff_v) - p.edge.down * static_cast<double>(n_v))) /
      static_cast<double>(comparisons);
  return seam + level + penalty;
}

}  // namespace

std::optional<double> score_candidate(const Search& s, const CutPlan& p, ByteSpan block, uint64_t offset,
                                      ScoreScratch& scratch, double enough, Continuity* continuity) {
  if (continuity) *continuity = Continuity::Unknown;
  block = judged_bytes(s, block);
  join_into(scratch.joined, s.assembled, p.seam_from.pos, p.bcut, block);
  // The coefficients are kept while decoding and only turned into pixels
  // when the candidate decodes at all: most wrong blocks fail within a few
  // MCUs and cost no IDCT.
  const SeamDecode t = decode_seam(s, p, block, offset, scratch);
  if (stopped_on_foreign_bytes(t)) {
    // A piece of one cluster followed by bytes that are not this picture's
    // (another file, random data) stops the decode in the cluster after
    // it: the cluster alone goes on with the picture as far as it reaches.
    if (block.size() > kJpegBlock && t.pos >= p.bcut + kJpegBlock)
      return score_candidate(s, p, block.first(kJpegBlock), offset, scratch, enough, continuity);
    return std::nullopt;
  }
  DecodedMcus mcus{s, scratch.coefficients, scratch.fresh};
  return score_decoded(s, p, t, scratch.coefficients.size() / mcus.per_mcu(), mcus, enough, continuity);
}

std::optional<double> score_own_bytes(const Search& s, const CutPlan& p, uint64_t length, OwnDecode& own,
                                      ScoreScratch& scratch) {
  const ByteSpan block = judged_bytes(s, ByteSpan(s.assembled.data() + p.bcut, length));
  const uint64_t end = p.bcut + block.size();
  const uint32_t before = p.c > p.seam_from.mcu ? p.c - p.seam_from.mcu : 0;
  const uint64_t limit = std::min<uint64_t>(uint64_t{p.seam_from.mcu} + before + seam_mcus(s.h), s.h.total_mcus());
  own.start_at(p.seam_from);
  const SeamDecode t = own.decode_to(p.seam_from, limit, end);
  const uint64_t done = uint64_t{p.seam_from.mcu} + t.mcus;
  const size_t count = done > p.c ? static_cast<size_t>(done - p.c) : 0;
  // Every MCU the shorter decode completes, the piece's own decode
  // completes too; were one missing, the candidate's way gives the score.
  if (!stopped_on_foreign_bytes(t) && !own.reach(static_cast<uint32_t>(done)))
    return score_candidate(s, p, block, p.dcut, scratch);
  if (s.work) s.work->add(t.pos > p.seam_from.pos ? t.pos - p.seam_from.pos : 0);
  if (stopped_on_foreign_bytes(t)) {
    if (block.size() > kJpegBlock && t.pos >= p.bcut + kJpegBlock) return score_own_bytes(s, p, kJpegBlock, own, scratch);
    return std::nullopt;
  }
  OwnMcus mcus{own, p.c};
  return score_decoded(s, p, t, count, mcus, HUGE_VAL, nullptr);
}

}  // namespace zelto::reassembly
