// Fitting and turning pictures.

#include <algorithm>
#include <cmath>
#include <vector>

#include "thumb/thumbnail.hpp"

namespace zelto {

namespace {

// The weights of one output sample: first source index and normalised
// weights of the contiguous run that contributes.
struct Taps {
  // w[k] belongs to source index first + k, so the run may hold inner zeros but no gaps.
  uint32_t first = 0;
  std::vector<float> w;
};

// For each output sample, weighs the source samples under a triangle centred on it. With src 4 and
// dst 2, the ratio and support are 2 and sample 0 has its centre at 0.5; indices 0, 1 and 2 get
// 0.75, 0.75 and 0.25, which are divided by their sum 1.75.
std::vector<Taps> triangle_taps(uint32_t src, uint32_t dst) {
  std::vector<Taps> out(dst);
  const double ratio = static_cast<double>(src) / dst;
  // When shrinking, the triangle widens with the ratio so that no source sample is skipped; the
  // floor of 1 keeps it reaching a neighbour at ratios below 1.
  const double support = std::max(1.0, ratio);
  for (uint32_t x = 0; x < dst; ++x) {
    // Maps pixel centres, not corners, onto each other; without the two halves the picture would
    // shift.
    const double c = (x + 0.5) * ratio - 0.5;
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(c - support)));
    const int64_t hi = std::min<int64_t>(src - 1, static_cast<int64_t>(std::ceil(c + support)));
    Taps& t = out[x];
    double sum = 0;
    std::vector<double> w;
    int64_t first = -1;
    for (int64_t j = lo; j <= hi; ++j) {
      const double d = std::fabs(j - c);
      if (d >= support) {
        // A zero after the run has begun holds its place, so later weights keep their index;
        // trailing ones are trimmed below.
        if (first >= 0) w.push_back(0);
        continue;
      }
      if (first < 0) first = j;
      const double v = 1 - d / support;
      w.push_back(v);
      sum += v;
    }
    while (!w.empty() && w.back() == 0) w.pop_back();
    if (first < 0 || sum <= 0) {
      // Cannot happen for src >= 1 (the nearest index is always within the
      // support), kept so that a weightless sample still reads something.
      t.first = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(std::lround(c)), 0, src - 1));
      t.w = {1.0f};
      continue;
    }
    t.first = static_cast<uint32_t>(first);
    t.w.reserve(w.size());
    // Dividing by the sum keeps flat areas at their brightness, also at the borders, where part of
    // the triangle is cut off.
    for (double v : w) t.w.push_back(static_cast<float>(v / sum));
  }
  return out;
}

}  // namespace

RgbPicture resize_to_fit(const RgbPicture& p, uint32_t size) {
  const uint32_t w = p.width, h = p.height;
  if (w == 0 || h == 0 || size >= std::max(w, h)) return p;
  uint32_t tw, th;
  if (w < h) {
    // The product is taken in 64 bits before dividing, and a very thin picture keeps at least one
    // pixel: 10 x 10000 at size 256 gives width 0, raised to 1.
    tw = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{size} * w / h));
    th = size;
  } else {
    tw = size;
    th = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{size} * h / w));
  }
  // Vertical pass into floats (w x th), then horizontal into bytes.
  const auto vt = triangle_taps(h, th);
  // Floats keep the fractions between the passes, so rounding happens once, at the end.
  std::vector<float> mid(size_t{w} * th * 3, 0.0f);
  const size_t row = size_t{w} * 3;
  for (uint32_t y = 0; y < th; ++y) {
    float* out = mid.data() + y * row;
    const Taps& t = vt[y];
    for (size_t k = 0; k < t.w.size(); ++k) {
      const uint8_t* in = p.rgb.data() + (t.first + k) * row;
      const float wk = t.w[k];
      // One weight holds for a whole source row, so the samples are added without regard to pixels
      // or channels.
      for (size_t i = 0; i < row; ++i) out[i] += wk * in[i];
    }
  }
  const auto ht = triangle_taps(w, tw);
  RgbPicture r;
  r.width = tw;
  r.height = th;
  r.rgb.resize(size_t{tw} * th * 3);
  for (uint32_t y = 0; y < th; ++y) {
    const float* in = mid.data() + y * row;
    uint8_t* out = r.rgb.data() + size_t{y} * tw * 3;
    for (uint32_t x = 0; x < tw; ++x) {
      const Taps& t = ht[x];
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < t.w.size(); ++k) {
        const float* s = in + (t.first + k) * 3;
        acc[0] += t.w[k] * s[0];
        acc[1] += t.w[k] * s[1];
        acc[2] += t.w[k] * s[2];
      }
      // Float error can push a sum slightly past the byte range, and casting such a value would be
      // undefined.
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<uint8_t>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
    }
  }
  return r;
}

RgbPicture apply_orientation(RgbPicture p, uint16_t o) {
  if (o < 2 || o > 8 || p.width == 0 || p.height == 0) return p;
  const uint32_t w = p.width, h = p.height;
  // Codes 5 to 8 include a quarter turn, so x then runs below h and y below w, which keeps the
  // subtractions below from wrapping.
  const bool swap = o >= 5;
  RgbPicture r;
  r.width = swap ? h : w;
  r.height = swap ? w : h;
  r.rgb.resize(p.rgb.size());
  // For every output pixel, the source pixel it shows.
  for (uint32_t y = 0; y < r.height; ++y) {
    for (uint32_t x = 0; x < r.width; ++x) {
      uint32_t sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; break;                       // mirror left-right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;       // 180
        case 4: sy = h - 1 - y; break;                       // mirror top-bottom
        case 5: sx = y; sy = x; break;                       // 90 cw, then mirror
        case 6: sx = y; sy = h - 1 - x; break;               // 90 cw
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;       // 270 cw, then mirror
        case 8: sx = w - 1 - y; sy = x; break;               // 270 cw
        default: break;
      }
      // With code 6 and a 3 x 2 source, output (0, 0) reads source (0, 1): the bottom-left pixel
      // moves to the top left.
      const uint8_t* s = p.rgb.data() + (size_t{sy} * w + sx) * 3;
      uint8_t* d = r.rgb.data() + (size_t{y} * r.width + x) * 3;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return r;
}

}  // namespace zelto
