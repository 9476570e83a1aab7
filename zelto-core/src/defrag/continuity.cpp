#include "defrag/continuity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zelto::reassembly {

std::optional<EdgeStep> step_below(const Tile& up, const Tile& cur) {
  if (up.width != cur.width || up.width < 4 || up.height < 8 || cur.height < 8 ||
      up.pixels.size() < size_t{up.width} * up.height || cur.pixels.size() < size_t{cur.width} * cur.height)
    return std::nullopt;
  // Sums of four rows of four pixels: the two bands above the edge and the
  // two below it.
  const auto band = [](const Tile& t, uint32_t row, uint32_t col) {
    int sum = 0;
    for (uint32_t r = row; r < row + 4; ++r)
      for (uint32_t c = col; c < col + 4; ++c) sum += t.at(r, c);
    return sum;
  };
  int across = 0, inside = 0;
  const uint32_t cells = up.width / 4;
  for (uint32_t x = 0; x + 4 <= up.width; x += 4) {
    const int a2 = band(up, up.height - 8, x), a1 = band(up, up.height - 4, x);
    const int b1 = band(cur, 0, x), b2 = band(cur, 4, x);
    across += std::abs(a1 - b1);
    inside += std::abs(a2 - a1) + std::abs(b1 - b2);
  }
  // Sums of 16 pixels: a mean step is the sum over 16 cells.
  EdgeStep s;
  s.within = static_cast<float>(inside) / (32.0f * static_cast<float>(cells));
  s.excess = static_cast<float>(across) / (16.0f * static_cast<float>(cells)) - s.within;
  return s;
}

namespace {

// A run breaks away when its median step stands this far above the
// picture's own: at least kMinStep grey levels, and kWithinShare of the
// steps inside the picture's own rows there (grain and fine texture make
// every step larger, a seam's too).
constexpr float kMinStep = 4.0f;
constexpr float kWithinShare = 1.0f;

float median_of(std::vector<float>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

Continuity judge_steps(const std::vector<EdgeStep>& run, const std::vector<EdgeStep>& own) {
  if (run.size() < kMinContinuitySteps || own.size() < kMinContinuitySteps) return Continuity::Unknown;
  std::vector<float> v;
  for (const EdgeStep& s : run) v.push_back(s.excess);
  const float run_excess = median_of(v);
  v.clear();
  for (const EdgeStep& s : own) v.push_back(s.excess);
  const float own_excess = median_of(v);
  v.clear();
  for (const EdgeStep& s : own) v.push_back(s.within);
  const float own_within = median_of(v);
  return run_excess > own_excess + std::max(kMinStep, kWithinShare * own_within) ? Continuity::Breaks
                                                                                 : Continuity::Continues;
}

uint32_t continuity_reach(const JpegHeader& h) { return h.mcus_across + kContinuityMcus; }

Continuity continues_at(const JpegHeader& h, const TileAt& tile, uint32_t c) {
  const uint32_t across = h.mcus_across;
  if (across == 0 || c < across) return Continuity::Unknown;
  const uint32_t col = c % across, row_start = c - col;
  const auto steps = [&](uint32_t from, uint32_t to) {
    std::vector<EdgeStep> out;
    for (uint32_t t = std::max(from, across); t < to; ++t)
      if (const Tile* cur = tile(t))
        if (const Tile* up = tile(t - across))
          if (const std::optional<EdgeStep> e = step_below(*up, *cur)) out.push_back(*e);
    return out;
  };
  // The seam's row right of it, and the next row's start, whose MCUs above
  // are the picture's own left of the seam.
  const std::vector<EdgeStep> right = steps(c, c + std::min(kContinuityMcus, across - col));
  const std::vector<EdgeStep> below = steps(row_start + across, row_start + across + std::min(col, kContinuityMcus));
  // The picture's own: its MCUs just before the seam on the seam's row, or
  // where too few lie there, those of the row above.
  std::vector<EdgeStep> own = steps(c - std::min(col, kContinuityOwnMcus), c);
  if (own.size() < kMinContinuitySteps) own = steps(c - across, c - across + kContinuityMcus);
  const Continuity a = judge_steps(right, own), b = judge_steps(below, own);
  if (a == Continuity::Unknown && b == Continuity::Unknown) return Continuity::Unknown;
  if (a == Continuity::Continues || b == Continuity::Continues) return Continuity::Continues;
  if (a == Continuity::Breaks && b == Continuity::Breaks) return Continuity::Breaks;
  return Continuity::Unknown;  // one run alone breaks away: a band edge, or a seam near a row's end
}

namespace {

// The DC test's window: its answer lies up to this many MCUs after where
// the picture's bytes end, or before.
constexpr uint32_t kDcAround = 24;

// The picture's tiles rendered in order from one MCU on, the last rows
// kept: as many as continues_at needs around the MCU it is asked about.
class TileWalk {
 public:
  TileWalk(const JpegHeader& h, ByteSpan data, const std::vector<DecoderState>& checkpoints, uint32_t first)
      : h_(h), data_(data), first_(first), ring_(size_t{2} * h.mcus_across + 2 * kContinuityOwnMcus + kContinuityMcus) {
    state_ = initial_state(h);
    for (const DecoderState& cp : checkpoints) {
      if (cp.mcu > first) break;
      state_ = cp;
    }
  }
  // Decodes on until the tiles below `upto` are rendered (or the bytes end).
  void reach(uint32_t upto) {
    if (ended_ || state_.mcu >= upto) return;
    const McuCallback cb = [&](uint32_t m, const int32_t* blocks, size_t n) {
      if (m >= first_) render_mcu_tile_into(h_, blocks, n, ring_[m % ring_.size()]);
    };
    const McuScan m = decode_mcus(h_, data_, state_, upto - state_.mcu, 0, &cb);
    state_ = m.state;
    if (m.stop != DecodeStop::Done || state_.mcu < upto) ended_ = true;
  }
  const Tile* at(uint32_t m) const {
    if (m < first_ || m >= state_.mcu || state_.mcu - m > ring_.size()) return nullptr;
    const Tile& t = ring_[m % ring_.size()];
    return t.pixels.empty() ? nullptr : &t;
  }
  uint32_t next() const { return state_.mcu; }

 private:
  const JpegHeader& h_;
  ByteSpan data_;
  uint32_t first_;
  DecoderState state_;
  bool ended_ = false;
  std::vector<Tile> ring_;
};

}  // namespace

std::optional<uint32_t> confirmed_dc_break(const JpegHeader& h, ByteSpan data,
                                           const std::vector<DecoderState>& checkpoints,
                                           const std::vector<int32_t>& dc) {
  const uint32_t across = h.mcus_across;
  const uint32_t decoded = static_cast<uint32_t>(dc.size());
  if (across == 0) return std::nullopt;
  const uint32_t behind = across + kContinuityOwnMcus;  // MCUs before one that continues_at looks at
  std::optional<TileWalk> walk;
  uint32_t examined = 0;  // MCUs before this one were looked at already
  return find_dc_break(h, dc, [&](uint32_t m) {
    const uint32_t lo = std::max({examined, m > across + kDcAround ? m - across - kDcAround : 0u, across});
    const uint32_t hi = std::min(m + kDcAround, decoded);
    // Nothing to look at: the answer stands, unless an earlier answer's
    // MCUs around it went on with the picture.
    if (lo >= hi) return examined == 0;
    const uint32_t from = lo > behind ? lo - behind : 0;
    if (!walk || from > walk->next()) walk.emplace(h, data, checkpoints, from);
    bool goes_on = false;
    for (uint32_t k = lo; k < hi; ++k) {
      walk->reach(std::min(k + continuity_reach(h), decoded));
      const Continuity c = continues_at(h, [&](uint32_t t) { return walk->at(t); }, k);
      if (c == Continuity::Breaks) return true;
      goes_on = goes_on || c == Continuity::Continues;
    }
    examined = hi;
    // Where nothing could be told, the answer stands as it did.
    return !goes_on;
  });
}

}  // namespace zelto::reassembly
