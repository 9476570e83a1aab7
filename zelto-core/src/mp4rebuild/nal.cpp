/*
 * Reads H.264 and H.265 parameter sets and the start of H.264 slices, and judges whether bytes
 * look like a NAL unit. The SPS parsers and slice readers first drop the emulation prevention
 * bytes, then pull fields one after another through a `BitReader`. That reader's position is their
 * only shared state, so a field must be consumed in stream order even when its value is not
 * wanted. Data that runs out comes back as an empty optional or false. The parsed H.264 SPS
 * supplies the field widths that slice headers need, so it has to be read before them.
 */
#include "mp4rebuild/nal.hpp"

#include <algorithm>

namespace zelto {

// Bits come out from the highest of each byte down: position 10 is byte 1, shift 5. The position
// moves only on success, so a read at the end fails again when repeated.
std::optional<uint32_t> BitReader::bit() {
  uint64_t byte = pos_ >> 3;
  if (byte >= bytes_.size()) return std::nullopt;
  uint32_t v = (bytes_[byte] >> (7 - (pos_ & 7))) & 1u;
  ++pos_;
  return v;
}

// In a NAL payload, 03 after two zero bytes is an escape, not data: 00 00 03 01 becomes 00 00 01.
// Bit positions in the SPS parsers count the bytes that remain after this.
Bytes strip_emulation_prevention(ByteSpan bytes) {
  Bytes out;
  out.reserve(bytes.size());
  unsigned zeros = 0;
  for (uint8_t b : bytes) {
    if (b == 0x03 && zeros >= 2) {
      // The count restarts after a dropped byte, so 00 00 03 00 00 03 gives four zeros: the second
      // 03 is judged by the two zeros after the first.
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
  // Not initialised: only the first `size` bytes hold data, and `span()` exposes no more than
  // those.
  std::array<uint8_t, kNalHeadBytes> bytes;
  size_t size = 0;
  explicit SmallRbsp(ByteSpan in) {
    unsigned zeros = 0;
    // The limit counts input bytes, before any is dropped, so the output cannot outgrow the array.
    // Dropped bytes make the result shorter than the head.
    for (uint8_t b : in.first(std::min(in.size(), bytes.size()))) {
      if (b == 0x03 && zeros >= 2) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      bytes[size++] = b;
    }
  }
  // Points into this object, which must therefore outlive the span and a reader built on it.
  ByteSpan span() const { return ByteSpan(bytes.data(), size); }
};

}  // namespace

// Reads n bits, highest first; n = 0 gives 0 and consumes nothing. On failure the bits read so far
// stay consumed, so a caller cannot go on from there.
std::optional<uint32_t> read_bits(BitReader& r, unsigned n) {
  // Widths can come from the stream, such as log2_max_frame_num of an SPS, which is not
  // range-checked there. One above 32 fails here instead of losing high bits in the cast.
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
    // A prefix of 32 zeros fails, which keeps the shift in `read_ue` at 31 or less, and stops a
    // long run of zero bytes from being walked to its end.
    if (++zeros >= 32) return std::nullopt;
  }
}

}  // namespace

// Unsigned Exp-Golomb: the bits 00101 have two leading zeros, then the 1, then 01, so the value is
// 4 − 1 + 1 = 4. A lone 1 bit is 0.
std::optional<uint32_t> read_ue(BitReader& r) {
  auto zeros = ue_prefix(r);
  if (!zeros) return std::nullopt;
  auto rest = read_bits(r, *zeros);
  if (!rest) return std::nullopt;
  // 2^zeros − 1 + rest, in 32-bit arithmetic (31 zeros is the longest code).
  return static_cast<uint32_t>((uint32_t{1} << *zeros) - 1u + *rest);
}

// Consumes the same bits as `read_ue` and fails in the same cases. It also serves for signed
// codes, which differ only in how the value is mapped.
bool skip_ue(BitReader& r) {
  auto zeros = ue_prefix(r);
  return zeros && read_bits(r, *zeros).has_value();
}

// Consumes an H.264 scaling list without keeping it. The values still have to be followed, since
// they decide how many codes the list holds: once `next` becomes 0, the remaining entries have no
// code in the stream.
bool skip_scaling_list(BitReader& r, unsigned size) {
  int last = 8, next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      auto k = read_ue(r);
      if (!k) return false;
      // The signed mapping of `read_se`. With last = 8, code 16 means −8, so `next` is 0 and
      // reading stops.
      int64_t delta = (*k & 1) ? (int64_t{*k} + 1) / 2 : -(int64_t{*k} / 2);
      // C++ keeps the sign in a remainder, hence the added 256s: 8 − 10 = −2 becomes 254.
      next = static_cast<int>(((last + delta) % 256 + 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
  return true;
}

namespace {

// The profiles whose SPS carries the chroma format, bit depths and scaling matrices. A profile
// missing here would have those bits read as frame_num and the fields after it, and everything
// behind would be shifted.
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
  // For a 1080-line progressive 4:2:0 picture: (67 + 1) × 16 = 1088 coded lines, less a crop of (0
  // + 4) × 2 = 8, gives 1080.
  uint64_t coded = (count_minus1 + 1) * factor;  // < 2^33 × 32: no 64-bit overflow
  if (coded > UINT32_MAX) return std::nullopt;
  uint64_t crop = (a + b) * unit;  // < 2^33 × 2
  if (crop > coded) return std::nullopt;
  return static_cast<uint32_t>(coded - crop);
}

}  // namespace

// Takes the unit with its one header byte but no length prefix. Reading stops after the VUI
// timing. A unit that ends before that point fails as a whole, even if its size was already known.
std::optional<AvcSpsInfo> parse_avc_sps(ByteSpan unit) {
  if (unit.size() <= 4 || (unit[0] & 0x1F) != 7) return std::nullopt;
  Bytes rbsp = strip_emulation_prevention(unit.subspan(1));
  if (rbsp.size() < 4) return std::nullopt;
  AvcSpsInfo s;
  s.profile_idc = rbsp[0];
  s.constraint_flags = rbsp[1];
  s.level_idc = rbsp[2];
  // Starts behind the three whole bytes taken above: profile, constraint flags and level.
  BitReader r(rbsp, 24);
  auto sps_id = read_ue(r);
  if (!sps_id) return std::nullopt;
  s.sps_id = *sps_id;
  // 4:2:0 is what the standard implies for profiles that do not send the chroma format.
  uint32_t chroma = 1;
  if (avc_high_profile(s.profile_idc)) {
    auto c = read_ue(r);
    if (!c) return std::nullopt;
    chroma = *c;
    if (chroma == 3) {
      auto separate = r.bit();
      if (!separate) return std::nullopt;
      s.separate_colour_plane = *separate != 0;
    }
    auto depth = read_ue(r);
    auto depth_chroma = depth ? read_ue(r) : std::nullopt;
    // `!r.bit()` tests whether the bit exists, not its value, since the result is an optional. The
    // flag is consumed and ignored; the same form is used wherever a value does not matter.
    if (!depth_chroma || !r.bit()) return std::nullopt;
    s.bit_depth_luma = std::min<uint32_t>(*depth, 32) + 8;
    s.bit_depth_chroma = std::min<uint32_t>(*depth_chroma, 32) + 8;
    auto matrix = r.bit();
    if (!matrix) return std::nullopt;
    if (*matrix) {
      // 4:4:4 has six 8×8 lists instead of two. The first six lists are 4×4, with 16 entries, the
      // others have 64.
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
    auto always_zero = r.bit();
    if (!always_zero || !skip_ue(r) || !skip_ue(r)) return std::nullopt;
    s.delta_pic_order_always_zero = *always_zero != 0;
    auto n = read_ue(r);
    if (!n) return std::nullopt;
    for (uint32_t i = 0; i < std::min<uint32_t>(*n, 255); ++i)
      if (!skip_ue(r)) return std::nullopt;
  }
  // The reference frame count and the flag for gaps in frame_num, consumed only to reach the
  // width.
  if (!read_ue(r) || !r.bit()) return std::nullopt;
  auto w = read_ue(r);
  auto h = w ? read_ue(r) : std::nullopt;
  auto fmo = h ? r.bit() : std::nullopt;
  if (!fmo) return std::nullopt;
  s.frame_mbs_only = *fmo != 0;
  s.chroma_format_idc = chroma;
  s.width_mbs = *w + 1;  // 0xFFFFFFFF + 1 wraps; `cropped` below fails it
  s.height_map_units = *h + 1;
  if (!s.frame_mbs_only) {
    auto mbaff = r.bit();
    if (!mbaff) return std::nullopt;
    s.mb_adaptive_frame_field = *mbaff != 0;
  }
  if (!r.bit()) return std::nullopt;  // direct_8x8_inference_flag
  auto crop_flag = r.bit();
  if (!crop_flag) return std::nullopt;
  // In stream order: left, right, top, bottom. They count crop units, not pixels, and stay 0
  // without a crop flag.
  uint32_t crop[4] = {0, 0, 0, 0};
  if (*crop_flag) {
    for (auto& c : crop) {
      auto v = read_ue(r);
      if (!v) return std::nullopt;
      c = *v;
    }
  }
  // Without frame_mbs_only a map unit covers two macroblock rows, so heights double: 34 map units
  // are 34 × 32 = 1088 lines.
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
    // Value 255 means that the aspect ratio follows explicitly, as two 16-bit numbers.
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
    // Both must be non-zero before they count as timing, as a frame rate is a quotient of them.
    s.has_timing = *units != 0 && *scale != 0;
  }
  return s;
}

// Counts the entries the current picture itself may refer to; the others are only kept for later
// pictures. Long-term references are not part of this set.
uint32_t HevcStRps::used_count() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < num_negative; ++i) n += used_neg[i];
  for (uint32_t i = 0; i < num_positive; ++i) n += used_pos[i];
  return n;
}

// Codes 1, 2, 3, 4 stand for 1, −1, 2, −2. The 64-bit step keeps the + 1 from wrapping for large
// codes.
std::optional<int32_t> read_se(BitReader& r) {
  auto k = read_ue(r);
  if (!k) return std::nullopt;
  int64_t v = (*k & 1) ? (int64_t{*k} + 1) / 2 : -(int64_t{*k} / 2);
  return static_cast<int32_t>(v);
}

// Reads one short-term reference picture set, either listed outright or predicted from an earlier
// one in `sets`. An `idx` equal to `num_sets` means the set stands in a slice header, where the
// reference can be chosen; inside the SPS it is the set just before. Each failure leaves the
// reader in mid-set.
std::optional<HevcStRps> read_hevc_st_rps(BitReader& r, size_t idx, size_t num_sets,
                                         const std::vector<HevcStRps>& sets) {
  HevcStRps out;
  bool predicted = false;
  if (idx != 0) {
    auto f = r.bit();
    if (!f) return std::nullopt;
    predicted = *f != 0;
  }
  if (predicted) {
    uint32_t delta_idx = 1;
    if (idx == num_sets) {  // in a slice header
      auto d = read_ue(r);
      if (!d || *d >= idx) return std::nullopt;
      delta_idx = *d + 1;
    }
    // Guards the lookup: the reference must lie before this set and must already have been parsed.
    if (delta_idx > idx || idx - delta_idx >= sets.size()) return std::nullopt;
    const HevcStRps& ref = sets[idx - delta_idx];
    auto sign = r.bit();
    auto abs_minus1 = sign ? read_ue(r) : std::nullopt;
    if (!abs_minus1 || *abs_minus1 > 32767) return std::nullopt;
    const int32_t delta_rps = (*sign ? -1 : 1) * static_cast<int32_t>(*abs_minus1 + 1);
    const uint32_t n = ref.num_negative + ref.num_positive;
    // One flag per reference entry plus one, at index n, for the reference picture itself. A set
    // holds up to 16 entries on each side, so 33 is enough.
    std::array<bool, 33> used{}, use_delta{};
    for (uint32_t j = 0; j <= n; ++j) {
      auto u = r.bit();
      if (!u) return std::nullopt;
      used[j] = *u != 0;
      // The second flag is sent only for unused entries; a used one is kept without it.
      use_delta[j] = true;
      if (!used[j]) {
        auto d = r.bit();
        if (!d) return std::nullopt;
        use_delta[j] = *d != 0;
      }
    }
    // The derivation of the new set from the reference one, in the order
    // the standard gives (negative differences nearest first, then positive).
    auto add = [&](bool negative, int32_t d_poc, bool u) {
      uint32_t& count = negative ? out.num_negative : out.num_positive;
      // Caps each side at 16, the limit the flag arrays above rely on when this set later serves
      // as a reference.
      if (count >= 16) return false;
      (negative ? out.delta_neg : out.delta_pos)[count] = d_poc;
      (negative ? out.used_neg : out.used_pos)[count] = u;
      ++count;
      return true;
    };
    // Example with reference −1 and +1, shift −1 and all entries kept: +1 becomes 0, the current
    // picture, and is dropped; the shift itself adds −1; the old −1 becomes −2. The result is −1,
    // −2. Walking the positive entries backwards is what keeps the nearest first.
    for (int j = static_cast<int>(ref.num_positive) - 1; j >= 0; --j) {
      int32_t d = ref.delta_pos[j] + delta_rps;
      if (d < 0 && use_delta[ref.num_negative + j] && !add(true, d, used[ref.num_negative + j])) return std::nullopt;
    }
    if (delta_rps < 0 && use_delta[n] && !add(true, delta_rps, used[n])) return std::nullopt;
    for (uint32_t j = 0; j < ref.num_negative; ++j) {
      int32_t d = ref.delta_neg[j] + delta_rps;
      if (d < 0 && use_delta[j] && !add(true, d, used[j])) return std::nullopt;
    }
    for (int j = static_cast<int>(ref.num_negative) - 1; j >= 0; --j) {
      int32_t d = ref.delta_neg[j] + delta_rps;
      if (d > 0 && use_delta[j] && !add(false, d, used[j])) return std::nullopt;
    }
    if (delta_rps > 0 && use_delta[n] && !add(false, delta_rps, used[n])) return std::nullopt;
    for (uint32_t j = 0; j < ref.num_positive; ++j) {
      int32_t d = ref.delta_pos[j] + delta_rps;
      if (d > 0 && use_delta[ref.num_negative + j] && !add(false, d, used[ref.num_negative + j])) return std::nullopt;
    }
    return out;
  }
  auto neg = read_ue(r);
  auto pos = neg ? read_ue(r) : std::nullopt;
  // Each count is bounded before the sum is taken, so the sum cannot wrap.
  if (!pos || *neg > 16 || *pos > 16 || *neg + *pos > 16) return std::nullopt;
  out.num_negative = *neg;
  out.num_positive = *pos;
  int32_t poc = 0;
  for (uint32_t i = 0; i < *neg; ++i) {
    auto d = read_ue(r);
    auto u = d ? r.bit() : std::nullopt;
    if (!u || *d > 32767) return std::nullopt;
    // Differences are sent as steps less one from the previous entry: codes 0 and 1 give −1 and
    // then −3.
    poc -= static_cast<int32_t>(*d + 1);
    out.delta_neg[i] = poc;
    out.used_neg[i] = *u != 0;
  }
  poc = 0;
  for (uint32_t i = 0; i < *pos; ++i) {
    auto d = read_ue(r);
    auto u = d ? r.bit() : std::nullopt;
    if (!u || *d > 32767) return std::nullopt;
    poc += static_cast<int32_t>(*d + 1);
    out.delta_pos[i] = poc;
    out.used_pos[i] = *u != 0;
  }
  return out;
}

namespace {

// An H.265 scaling list, consumed.
bool skip_hevc_scaling_list_data(BitReader& r) {
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    // The largest size has only matrices 0 and 3, hence the step of 3.
    for (unsigned matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
      auto mode = r.bit();
      if (!mode) return false;
      if (!*mode) {
        if (!skip_ue(r)) return false;
        continue;
      }
      // 16 coefficients for the smallest size, 64 for the others. Sizes above 1 send a separate DC
      // value first.
      unsigned coefs = std::min(64u, 1u << (4 + (size_id << 1)));
      if (size_id > 1 && !skip_ue(r)) return false;
      for (unsigned i = 0; i < coefs; ++i)
        if (!skip_ue(r)) return false;
    }
  }
  return true;
}

// The H.265 VUI up to its timing; false when it does not parse that far.
bool read_hevc_vui_timing(BitReader& r, HevcSpsInfo& s) {
  auto aspect = r.bit();
  if (!aspect) return false;
  if (*aspect) {
    auto idc = read_bits(r, 8);
    if (!idc || (*idc == 255 && !read_bits(r, 32))) return false;
  }
  auto overscan = r.bit();
  if (!overscan || (*overscan && !r.bit())) return false;
  auto signal = r.bit();
  if (!signal) return false;
  if (*signal) {
    if (!read_bits(r, 4)) return false;
    auto colour = r.bit();
    if (!colour || (*colour && !read_bits(r, 24))) return false;
  }
  auto chroma_loc = r.bit();
  if (!chroma_loc || (*chroma_loc && (!skip_ue(r) || !skip_ue(r)))) return false;
  // neutral_chroma_indication, field_seq, frame_field_info_present
  if (!read_bits(r, 3)) return false;
  auto window = r.bit();
  if (!window) return false;
  if (*window)
    for (int i = 0; i < 4; ++i)
      if (!skip_ue(r)) return false;
  auto timing = r.bit();
  if (!timing) return false;
  if (*timing) {
    auto units = read_bits(r, 32);
    auto scale = units ? read_bits(r, 32) : std::nullopt;
    if (!scale) return false;
    s.num_units_in_tick = *units;
    s.time_scale = *scale;
    s.has_timing = *units != 0 && *scale != 0;
  }
  return true;
}

// The H.265 SPS after the bit depths, up to the VUI timing.
bool read_hevc_sps_rest(BitReader& r, unsigned max_sub_layers_minus1, HevcSpsInfo& s) {
  auto poc_bits = read_ue(r);
  if (!poc_bits || *poc_bits > 12) return false;
  s.log2_max_poc_lsb = *poc_bits + 4;
  auto ordering_all = r.bit();
  if (!ordering_all) return false;
  // Three codes per sub-layer, or a single group when the flag is 0: with max_sub_layers_minus1 =
  // 2 that is three rounds or one.
  for (unsigned i = *ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i)
    if (!skip_ue(r) || !skip_ue(r) || !skip_ue(r)) return false;
  auto min_cb = read_ue(r);
  auto diff_cb = min_cb ? read_ue(r) : std::nullopt;
  // Keeps log2_ctb between 3 and 6, a block of at most 64 samples a side.
  if (!diff_cb || *min_cb > 3 || *diff_cb > 3 || *min_cb + *diff_cb > 3) return false;
  s.log2_ctb = *min_cb + 3 + *diff_cb;
  for (int i = 0; i < 4; ++i)  // transform sizes and hierarchy depths
    if (!skip_ue(r)) return false;
  auto scaling = r.bit();
  if (!scaling) return false;
  if (*scaling) {
    auto present = r.bit();
    if (!present || (*present && !skip_hevc_scaling_list_data(r))) return false;
  }
  auto amp = r.bit();
  auto sao = amp ? r.bit() : std::nullopt;
  auto pcm = sao ? r.bit() : std::nullopt;
  if (!pcm) return false;
  s.sao = *sao != 0;
  // Two 4-bit sample depths, two block size codes and the loop filter flag.
  if (*pcm && (!read_bits(r, 8) || !skip_ue(r) || !skip_ue(r) || !r.bit())) return false;
  auto sets = read_ue(r);
  if (!sets || *sets > 64) return false;
  for (uint32_t i = 0; i < *sets; ++i) {
    // Sets must be appended in stream order, because a predicted set looks up its reference in the
    // same vector.
    auto rps = read_hevc_st_rps(r, i, *sets, s.st_rps);
    if (!rps) return false;
    s.st_rps.push_back(*rps);
  }
  auto lt = r.bit();
  if (!lt) return false;
  s.long_term_refs = *lt != 0;
  if (s.long_term_refs) {
    auto n = read_ue(r);
    if (!n || *n > 32) return false;
    s.num_long_term_sps = *n;
    for (uint32_t i = 0; i < *n; ++i) {
      // The picture order count bits are only stepped over, at the width read earlier in this SPS;
      // what is kept is the flag behind them.
      auto used = read_bits(r, s.log2_max_poc_lsb) ? r.bit() : std::nullopt;
      if (!used) return false;
      s.long_term_used[i] = *used != 0;
    }
  }
  auto tmvp = r.bit();
  if (!tmvp || !r.bit()) return false;  // strong_intra_smoothing
  s.temporal_mvp = *tmvp != 0;
  if (s.coded_width == 0 || s.coded_height == 0) return false;
  // The VUI is optional here: without it the SPS still reads slices.
  auto vui = r.bit();
  // A VUI cut short only costs the timing: has_timing is cleared and the rest of the SPS stays
  // usable.
  if (vui && *vui && !read_hevc_vui_timing(r, s)) s.has_timing = false;
  return true;
}

}  // namespace

// Fails only on what the picture size, chroma format and bit depths need. Trouble after those
// leaves a result with `slice_ready` false.
std::optional<HevcSpsInfo> parse_hevc_sps(ByteSpan unit) {
  if (unit.size() < 8 || (unit[0] & 0x7E) != 0x42) return std::nullopt;
  Bytes rbsp = strip_emulation_prevention(unit.subspan(2));
  if (rbsp.size() < 13) return std::nullopt;
  HevcSpsInfo s;
  unsigned m = (rbsp[0] >> 1) & 7;
  // The 12 bytes behind the first one: 11 of general profile data and the general level, copied
  // unparsed.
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
    // The presence flags are padded to 16 bits when there are sub-layers, so their data starts at
    // 104 + 16 = 120. One sub-layer with both parts ends at 120 + 88 + 8 = 216, byte 27.
    uint64_t pos = 120 + 88ull * profile_present + 8ull * level_present;
    // Each skipped part must be there: the byte before the next position.
    if ((pos + 7) / 8 > rbsp.size()) return std::nullopt;
    r.seek(pos);
  }
  auto sps_id = read_ue(r);
  if (!sps_id) return std::nullopt;
  s.sps_id = *sps_id;
  auto chroma = read_ue(r);
  if (!chroma) return std::nullopt;
  s.chroma_format_idc = *chroma;
  if (*chroma == 3) {
    auto separate = r.bit();
    if (!separate) return std::nullopt;
    s.separate_colour_plane = *separate != 0;
  }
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
  // H.265 sends the size in luma samples, not blocks, and the crop in chroma units: 1088 lines
  // with a bottom crop of 4 in 4:2:0 give 1088 − 8 = 1080.
  uint64_t cx = (crop[0] + crop[1]) * sub_x, cy = (crop[2] + crop[3]) * sub_y;
  if (cx > *w || cy > *h) return std::nullopt;
  s.width = static_cast<uint32_t>(*w - cx);
  s.height = static_cast<uint32_t>(*h - cy);
  auto luma = read_ue(r);
  auto chroma_depth = luma ? read_ue(r) : std::nullopt;
  if (!chroma_depth) return std::nullopt;
  s.luma_bit_depth = *luma + 8;
  s.chroma_bit_depth = *chroma_depth + 8;
  s.coded_width = *w;
  s.coded_height = *h;
  s.slice_ready = read_hevc_sps_rest(r, m, s);
  return s;
}

// `head` starts at the unit's header byte, and only its first kNalHeadBytes are looked at. The SPS
// must be the one the slice belongs to, as it sets the widths of frame_num and the picture order
// count bits and whether field flags exist.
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
  // idr_pic_id is present only in IDR slices and stands before the picture order count.
  if (s.is_idr && !skip_ue(r)) return std::nullopt;
  // Other order count types send no such bits, so has_poc_lsb tells a real 0 from an absent value.
  if (sps.pic_order_cnt_type == 0) {
    auto lsb = read_bits(r, sps.log2_max_poc_lsb);
    if (!lsb) return std::nullopt;
    s.poc_lsb = *lsb;
    s.has_poc_lsb = true;
  }
  return s;
}

namespace {

// Needs a non-empty head, which `nal_is_plausible` checks first. Without an SPS the frame_num test
// is left out.
bool avc_slice_plausible(ByteSpan head, const AvcSpsInfo* sps, size_t pps_count) {
  SmallRbsp rbsp(head.subspan(1));
  BitReader r(rbsp.span());
  auto first_mb = read_ue(r);
  auto slice_type = first_mb ? read_ue(r) : std::nullopt;
  auto pps_id = slice_type ? read_ue(r) : std::nullopt;
  if (!pps_id) return false;
  if (*slice_type > 9 || *pps_id > 255) return false;
  // Identifiers need not be contiguous, so those below 4 pass whatever the count: with two PPS
  // known, 3 passes and 5 does not. A count of 0 turns the test off.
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
    // VPS, SPS and PPS.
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
      // An access unit delimiter is its header and one more byte.
      return length == 2;
    default:
      return true;
  }
}

}  // namespace zelto
