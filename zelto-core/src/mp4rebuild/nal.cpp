#include "mp4rebuild/nal.hpp"

#include <algorithm>

namespace zelto {

std::optional<uint32_t> BitReader::bit() {
  uint64_t byte = pos_ >> 3;
  if (byte >= bytes_.size()) return std::nullopt;
  uint32_t v = (bytes_[byte] >> (7 - (pos_ & 7))) & 1u;
  ++pos_;
  return v;
}

Bytes strip_emulation_prevention(ByteSpan bytes) {
  Bytes out;
  out.reserve(bytes.size());
  unsigned zeros = 0;
  for (uint8_t b : bytes) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

namespace {

// The head of a slice unit (at most 48 bytes) without its emulation
// prevention, in a buffer of the caller's: no allocation per unit, the walk
// tests millions of them.
struct SmallRbsp {
  std::array<uint8_t, kNalHeadBytes> bytes;
  size_t size = 0;
  explicit SmallRbsp(ByteSpan in) {
    unsigned zeros = 0;
    for (uint8_t b : in.first(std::min(in.size(), bytes.size()))) {
      if (b == 0x03 && zeros >= 2) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      bytes[size++] = b;
    }
  }
  ByteSpan span() const { return ByteSpan(bytes.data(), size); }
};

}  // namespace

std::optional<uint32_t> read_bits(BitReader& r, unsigned n) {
  if (n > 32) return std::nullopt;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    auto b = r.bit();
    if (!b) return std::nullopt;
    v = (v << 1) | *b;
  }
  return static_cast<uint32_t>(v);
}

namespace {

// The number of leading zeros of an Exp-Golomb code, with its 1 bit consumed.
std::optional<unsigned> ue_prefix(BitReader& r) {
  unsigned zeros = 0;
  for (;;) {
    auto b = r.bit();
    if (!b) return std::nullopt;
    if (*b) return zeros;
    if (++zeros >= 32) return std::nullopt;
  }
}

}  // namespace

std::optional<uint32_t> read_ue(BitReader& r) {
  auto zeros = ue_prefix(r);
  if (!zeros) return std::nullopt;
  auto rest = read_bits(r, *zeros);
  if (!rest) return std::nullopt;
  // 2^zeros − 1 + rest, in 32-bit arithmetic (31 zeros is the longest code).
  return static_cast<uint32_t>((uint32_t{1} << *zeros) - 1u + *rest);
}

bool skip_ue(BitReader& r) {
  auto zeros = ue_prefix(r);
  return zeros && read_bits(r, *zeros).has_value();
}

bool skip_scaling_list(BitReader& r, unsigned size) {
  int last = 8, next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      auto k = read_ue(r);
      if (!k) return false;
      int64_t delta = (*k & 1) ? (int64_t{*k} + 1) / 2 : -(int64_t{*k} / 2);
      next = static_cast<int>(((last + delta) % 256 + 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
  return true;
}

namespace {

bool avc_high_profile(uint8_t p) {
  switch (p) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

// (coded − (a + b) × unit) in 32 bits, failing on any overflow or a result
// below zero. The coded size itself is (count + 1) × factor and must fit too:
// a wrapped size would pass the crop test and give a small bogus picture.
std::optional<uint32_t> cropped(uint64_t count_minus1, uint64_t factor, uint64_t a, uint64_t b, uint64_t unit) {
  uint64_t coded = (count_minus1 + 1) * factor;  // < 2^33 × 32: no 64-bit overflow
  if (coded > UINT32_MAX) return std::nullopt;
  uint64_t crop = (a + b) * unit;  // < 2^33 × 2
  if (crop > coded) return std::nullopt;
  return static_cast<uint32_t>(coded - crop);
}

}  // namespace

std::optional<AvcSpsInfo> parse_avc_sps(ByteSpan unit) {
  if (unit.size() <= 4 || (unit[0] & 0x1F) != 7) return std::nullopt;
  Bytes rbsp = strip_emulation_prevention(unit.subspan(1));
  if (rbsp.size() < 4) return std::nullopt;
  AvcSpsInfo s;
  s.profile_idc = rbsp[0];
  s.constraint_flags = rbsp[1];
  s.level_idc = rbsp[2];
  BitReader r(rbsp, 24);
  if (!skip_ue(r)) return std::nullopt;
  uint32_t chroma = 1;
  if (avc_high_profile(s.profile_idc)) {
    auto c = read_ue(r);
    if (!c) return std::nullopt;
    chroma = *c;
    if (chroma == 3 && !r.bit()) return std::nullopt;
    if (!read_ue(r) || !read_ue(r) || !r.bit()) return std::nullopt;
    auto matrix = r.bit();
    if (!matrix) return std::nullopt;
    if (*matrix) {
      unsigned lists = chroma == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        auto present = r.bit();
        if (!present) return std::nullopt;
        if (*present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  auto frame_num = read_ue(r);
  if (!frame_num) return std::nullopt;
  s.log2_max_frame_num = *frame_num + 4;
  auto poc_type = read_ue(r);
  if (!poc_type) return std::nullopt;
  s.pic_order_cnt_type = *poc_type;
  if (*poc_type == 0) {
    auto lsb = read_ue(r);
    if (!lsb) return std::nullopt;
    s.log2_max_poc_lsb = *lsb + 4;
  } else if (*poc_type == 1) {
    if (!r.bit() || !skip_ue(r) || !skip_ue(r)) return std::nullopt;
    auto n = read_ue(r);
    if (!n) return std::nullopt;
    for (uint32_t i = 0; i < std::min<uint32_t>(*n, 255); ++i)
      if (!skip_ue(r)) return std::nullopt;
  }
  if (!read_ue(r) || !r.bit()) return std::nullopt;
  auto w = read_ue(r);
  auto h = w ? read_ue(r) : std::nullopt;
  auto fmo = h ? r.bit() : std::nullopt;
  if (!fmo) return std::nullopt;
  s.frame_mbs_only = *fmo != 0;
  if (!s.frame_mbs_only && !r.bit()) return std::nullopt;
  if (!r.bit()) return std::nullopt;  // direct_8x8_inference_flag
  auto crop_flag = r.bit();
  if (!crop_flag) return std::nullopt;
  uint32_t crop[4] = {0, 0, 0, 0};
  if (*crop_flag) {
    for (auto& c : crop) {
      auto v = read_ue(r);
      if (!v) return std::nullopt;
      c = *v;
    }
  }
  uint64_t fields = s.frame_mbs_only ? 1 : 2;
  uint64_t unit_x = 1, unit_y = 3 - fields;  // 2 − frame_mbs_only
  if (chroma == 1) {
    unit_x = 2;
    unit_y = 2 * fields;
  } else if (chroma == 2) {
    unit_x = 2;
  }
  auto width = cropped(*w, 16, crop[0], crop[1], unit_x);
  auto height = cropped(*h, fields * 16, crop[2], crop[3], unit_y);
  if (!width || !height) return std::nullopt;
  s.width = *width;
  s.height = *height;

  auto vui = r.bit();
  if (!vui) return std::nullopt;
  if (!*vui) return s;
  auto aspect = r.bit();
  if (!aspect) return std::nullopt;
  if (*aspect) {
    auto idc = read_bits(r, 8);
    if (!idc || (*idc == 255 && !read_bits(r, 32))) return std::nullopt;
  }
  auto overscan = r.bit();
  if (!overscan || (*overscan && !r.bit())) return std::nullopt;
  auto signal = r.bit();
  if (!signal) return std::nullopt;
  if (*signal) {
    if (!read_bits(r, 4)) return std::nullopt;
    auto colour = r.bit();
    if (!colour || (*colour && !read_bits(r, 24))) return std::nullopt;
  }
  auto chroma_loc = r.bit();
  if (!chroma_loc || (*chroma_loc && (!read_ue(r) || !read_ue(r)))) return std::nullopt;
  auto timing = r.bit();
  if (!timing) return std::nullopt;
  if (*timing) {
    auto units = read_bits(r, 32);
    auto scale = units ? read_bits(r, 32) : std::nullopt;
    if (!scale) return std::nullopt;
    s.num_units_in_tick = *units;
    s.time_scale = *scale;
    s.has_timing = *units != 0 && *scale != 0;
  }
  return s;
}

std::optional<HevcSpsInfo> parse_hevc_sps(ByteSpan unit) {
  if (unit.size() < 8 || (unit[0] & 0x7E) != 0x42) return std::nullopt;
  Bytes rbsp = strip_emulation_prevention(unit.subspan(2));
  if (rbsp.size() < 13) return std::nullopt;
  HevcSpsInfo s;
  unsigned m = (rbsp[0] >> 1) & 7;
  std::copy(rbsp.begin() + 1, rbsp.begin() + 13, s.profile_tier_level.begin());
  BitReader r(rbsp, 104);
  if (m > 0) {
    unsigned profile_present = 0, level_present = 0;
    for (unsigned i = 0; i < m; ++i) {
      auto p = r.bit();
      auto l = p ? r.bit() : std::nullopt;
      if (!l) return std::nullopt;
      profile_present += *p;
      level_present += *l;
    }
    uint64_t pos = 120 + 88ull * profile_present + 8ull * level_present;
    // Each skipped part must be there: the byte before the next position.
    if ((pos + 7) / 8 > rbsp.size()) return std::nullopt;
    r.seek(pos);
  }
  if (!skip_ue(r)) return std::nullopt;
  auto chroma = read_ue(r);
  if (!chroma) return std::nullopt;
  s.chroma_format_idc = *chroma;
  if (*chroma == 3 && !r.bit()) return std::nullopt;
  auto w = read_ue(r);
  auto h = w ? read_ue(r) : std::nullopt;
  auto window = h ? r.bit() : std::nullopt;
  if (!window) return std::nullopt;
  uint64_t crop[4] = {0, 0, 0, 0};
  if (*window) {
    for (auto& c : crop) {
      auto v = read_ue(r);
      if (!v) return std::nullopt;
      c = *v;
    }
  }
  uint64_t sub_x = 1, sub_y = 1;
  if (*chroma == 1) {
    sub_x = 2;
    sub_y = 2;
  } else if (*chroma == 2) {
    sub_x = 2;
  }
  uint64_t cx = (crop[0] + crop[1]) * sub_x, cy = (crop[2] + crop[3]) * sub_y;
  if (cx > *w || cy > *h) return std::nullopt;
  s.width = static_cast<uint32_t>(*w - cx);
  s.height = static_cast<uint32_t>(*h - cy);
  auto luma = read_ue(r);
  auto chroma_depth = luma ? read_ue(r) : std::nullopt;
  if (!chroma_depth) return std::nullopt;
  s.luma_bit_depth = *luma + 8;
  s.chroma_bit_depth = *chroma_depth + 8;
  return s;
}

std::optional<SliceInfo> parse_avc_slice_header(ByteSpan head, const AvcSpsInfo& sps) {
  if (head.empty()) return std::nullopt;
  SmallRbsp rbsp(head.subspan(1));
  BitReader r(rbsp.span());
  SliceInfo s;
  s.is_idr = (head[0] & 0x1F) == 5;
  auto first_mb = read_ue(r);
  if (!first_mb) return std::nullopt;
  s.first_mb_is_zero = *first_mb == 0;
  if (!skip_ue(r) || !skip_ue(r)) return std::nullopt;
  auto frame_num = read_bits(r, sps.log2_max_frame_num);
  if (!frame_num) return std::nullopt;
  s.frame_num = *frame_num;
  if (!sps.frame_mbs_only) {
    auto field = r.bit();
    if (!field) return std::nullopt;
    if (*field) {
      auto bottom = r.bit();
      if (!bottom) return std::nullopt;
      s.bottom_field = *bottom != 0;
    }
  }
  if (s.is_idr && !skip_ue(r)) return std::nullopt;
  if (sps.pic_order_cnt_type == 0) {
    auto lsb = read_bits(r, sps.log2_max_poc_lsb);
    if (!lsb) return std::nullopt;
    s.poc_lsb = *lsb;
    s.has_poc_lsb = true;
  }
  return s;
}

namespace {

bool avc_slice_plausible(ByteSpan head, const AvcSpsInfo* sps, size_t pps_count) {
  SmallRbsp rbsp(head.subspan(1));
  BitReader r(rbsp.span());
  auto first_mb = read_ue(r);
  auto slice_type = first_mb ? read_ue(r) : std::nullopt;
  auto pps_id = slice_type ? read_ue(r) : std::nullopt;
  if (!pps_id) return false;
  if (*slice_type > 9 || *pps_id > 255) return false;
  if (pps_count > 0 && *pps_id >= 4 && *pps_id >= pps_count) return false;
  if (*first_mb >= 8192) return false;
  if ((head[0] & 0x1F) == 5) {
    uint32_t t = *slice_type;
    if (t != 2 && t != 4 && t != 7 && t != 9) return false;
    if (sps) {
      // Unreadable frame_num bits do not count against the unit.
      auto frame_num = read_bits(r, sps->log2_max_frame_num);
      if (frame_num && *frame_num != 0) return false;
    }
  }
  return true;
}

}  // namespace

bool nal_is_plausible(bool is_hevc, ByteSpan head, uint64_t length, const AvcSpsInfo* sps, size_t pps_count) {
  if (head.empty()) return false;
  if (is_hevc) {
    unsigned t = (head[0] >> 1) & 0x3F;
    if (t == 35) return length < 5;
    if (t >= 32 && t <= 34) return length >= 4 && length <= 1000;
    return true;
  }
  unsigned t = head[0] & 0x1F;
  switch (t) {
    case 1: case 2: case 5:
      return avc_slice_plausible(head, sps, pps_count);
    case 6:
      return length >= 2;
    case 7:
      return length >= 4 && length <= 300;
    case 8:
      return length >= 2 && length <= 300;
    case 9:
      return length == 2;
    default:
      return true;
  }
}

}  // namespace zelto
