// The H.264/H.265 bitstream readers: emulation prevention, Exp-Golomb codes,
// the SPS parsers (sizes, crops, timing, overflow) and the plausibility test,
// on units written bit by bit.

#include "mp4rebuild/nal.hpp"

#include <gtest/gtest.h>

#include "mp4rebuild/video_builder.hpp"

namespace zelto {
namespace {

using test::AvcSliceParams;
using test::AvcSpsParams;
using test::BitWriter;

// Feeds hand-built bit strings and units to the bitstream readers, from the lowest layer up: byte
// unescaping, single codes and bit reads, then the SPS and slice header parsers, and last the
// plausibility test that judges a unit by its first bytes and declared length. BitWriter and the
// test builders make the input, so each expected value follows from the fields written. Marker
// bits placed behind a field show that a reader stopped at the right bit, and cut units check that
// short input yields no result instead of an overrun.
TEST(EmulationPrevention, DropsOnlyTheByteAfterTwoZeros) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 0, 3}, {0, 0, 0}},
      {{0, 3}, {0, 3}},
      {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},  // the zero count restarts after a dropped byte
      {{0, 0, 3}, {0, 0}},        // a final 03 after two zeros goes too
      {{}, {}},
  };
  // A third zero does not end the run: in 0, 0, 0, 3 the 03 still follows two zeros and is
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(strip_emulation_prevention(c.in), c.out);
}

TEST(ExpGolomb, DecodesUpTo31LeadingZerosAndFailsAt32) {
  BitWriter w;
  // With 31 leading zeros the value is 2^31 - 1 plus the 31-bit suffix, here 5, which still fits
  // in 32 bits.
  w.bits(0, 31).bit(1).bits(5, 31);
  BitReader r(w.bytes());
  auto v = read_ue(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0x7FFFFFFFu + 5u);

  BitWriter z;
  // Enough bits follow the 32 zeros to complete the code, so the failure comes from the zero count
  // and not from the end of the data. Reading and skipping must refuse alike.
  z.bits(0, 32).bit(1).bits(0, 32);
  BitReader r2(z.bytes());
  EXPECT_FALSE(read_ue(r2));
  BitReader r3(z.bytes());
  EXPECT_FALSE(skip_ue(r3));

  BitWriter small;
  small.ue(0).ue(1).ue(2).ue(254);
  BitReader r4(small.bytes());
  EXPECT_EQ(read_ue(r4), 0u);
  EXPECT_EQ(read_ue(r4), 1u);
  // Skipping has to use up the whole code for 2, the three bits 011, or the 254 behind it would be
  // misread.
  EXPECT_TRUE(skip_ue(r4));
  EXPECT_EQ(read_ue(r4), 254u);
}

TEST(BitReads, StopAtTheEnd) {
  Bytes b = {0xA5};
  BitReader r(b);
  // Asking for no bits succeeds with 0 and leaves the position alone, as the next read still gets
  // the top half of 0xA5.
  EXPECT_EQ(read_bits(r, 0), 0u);
  EXPECT_EQ(read_bits(r, 4), 0xAu);
  // Four bits remain and five are asked for: the read fails and gives no partial value. A new
  // reader is used afterwards, so nothing here depends on the position after a failure.
  EXPECT_FALSE(read_bits(r, 5));
  BitReader r2(b);
  EXPECT_EQ(read_bits(r2, 8), 0xA5u);
  EXPECT_FALSE(read_bits(r2, 1));
}

TEST(ScalingList, ConsumesDeltasUntilNextIsZero) {
  // First delta −8 makes next 0: the remaining entries read nothing.
  BitWriter w;
  // A list starts from the value 8, so 8 - 8 = 0 ends the reading after one code, although 16
  // entries were asked for. The three marker bits must then come next.
  w.se(-8).bits(0b101, 3);
  BitReader r(w.bytes());
  ASSERT_TRUE(skip_scaling_list(r, 16));
  EXPECT_EQ(read_bits(r, 3), 0b101u);
  // 16 deltas of 0 read 16 one-bit codes.
  BitWriter all;
  for (int i = 0; i < 64; ++i) all.se(0);
  all.bits(0b11, 2);
  // A delta of 0 is coded as a single 1 bit, so 64 entries use 64 bits and leave the reader at the
  // two marker bits.
  BitReader r2(all.bytes());
  ASSERT_TRUE(skip_scaling_list(r2, 64));
  EXPECT_EQ(read_bits(r2, 2), 0b11u);
  // Eight zero bits hold no complete code, so the first delta already fails.
  const Bytes zero = {0x00};
  BitReader r3(zero);
  EXPECT_FALSE(skip_scaling_list(r3, 16));
}

TEST(AvcSps, SizesCropsAndTiming) {
  struct Case {
    const char* what;
    AvcSpsParams p;
    bool ok;
    uint32_t width, height;
    bool has_timing;
  };
  AvcSpsParams hd;
  hd.profile_idc = 100;
  // 120 × 16 = 1920 wide and 68 × 16 = 1088 high. The bottom crop counts in units of 2 rows for
  // progressive 4:2:0, so 4 takes off 8 rows and leaves 1080.
  hd.width_mbs = 120;
  hd.height_map_units = 68;
  hd.crop_bottom = 4;
  AvcSpsParams no_vui = hd;
  no_vui.vui = false;
  AvcSpsParams no_timing = hd;
  no_timing.timing = false;
  AvcSpsParams zero_tick = hd;
  // A zero tick would mean dividing by zero in a frame rate, so the SPS is accepted but reported
  // as having no timing.
  zero_tick.num_units_in_tick = 0;
  AvcSpsParams ends = hd;
  ends.stop_after_crop = true;
  // A bottom crop whose code ends the fields on a byte boundary.
  for (ends.crop_bottom = 1; test::avc_sps(ends).empty(); ++ends.crop_bottom) {
  }
  AvcSpsParams big_crop = hd;
  big_crop.crop_bottom = 545;  // 1088 rows, 1090 cropped
  AvcSpsParams fields = hd;
  fields.frame_mbs_only = false;
  // Interlaced map units count twice: 34 × 2 × 16 = 1088 rows, less 2 × 4 cropped, gives the same
  // 1080.
  fields.height_map_units = 34;
  fields.crop_bottom = 2;  // unit y is 4 for interlaced 4:2:0
  AvcSpsParams poc1 = hd;
  poc1.poc_type = 2;
  // A width of 2^28 macroblocks is 2^32 pixels: wraps to 0 in 32 bits.
  AvcSpsParams wrap = hd;
  wrap.width_mbs = 1u << 28;
  wrap.crop_bottom = 0;
  AvcSpsParams wrap_small = hd;
  // In 32-bit arithmetic this would pass for an ordinary 640-pixel picture, so the size has to be
  // checked before it wraps. The crop is 0 to keep it out of the refusal.
  wrap_small.width_mbs = (1u << 28) + 40;  // wraps to 640
  wrap_small.crop_bottom = 0;
  Case cases[] = {
      {"1080 coded as 1088", hd, true, 1920, 1080, true},
      {"no VUI", no_vui, true, 1920, 1080, false},
      {"VUI without timing", no_timing, true, 1920, 1080, false},
      {"zero tick", zero_tick, true, 1920, 1080, false},
      {"no byte for the VUI flag", ends, false, 0, 0, false},
      {"crop larger than the picture", big_crop, false, 0, 0, false},
      {"interlaced", fields, true, 1920, 1080, true},
      {"poc type 2", poc1, true, 1920, 1080, true},
      {"width wraps to 0", wrap, false, 0, 0, false},
      {"width wraps to a small size", wrap_small, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = parse_avc_sps(test::avc_sps(c.p));
    ASSERT_EQ(s.has_value(), c.ok);
    if (!s) continue;
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->has_timing, c.has_timing);
    EXPECT_EQ(s->frame_mbs_only, c.p.frame_mbs_only);
    EXPECT_EQ(s->pic_order_cnt_type, c.p.poc_type);
    // The order count length is present in the SPS for type 0 alone; for other types the field
    // must stay 0.
    EXPECT_EQ(s->log2_max_poc_lsb, c.p.poc_type == 0 ? c.p.log2_max_poc_lsb : 0u);
    EXPECT_EQ(s->profile_idc, c.p.profile_idc);
    if (c.has_timing) {
      EXPECT_EQ(s->time_scale, 60000u);
      EXPECT_EQ(s->num_units_in_tick, 1001u);
    }
  }
}

TEST(AvcSps, RejectsOtherUnitsAndTruncation) {
  Bytes sps = test::avc_sps({});
  ASSERT_TRUE(parse_avc_sps(sps));
  Bytes pps = test::avc_pps();
  EXPECT_FALSE(parse_avc_sps(pps));
  // The first byte does name an SPS, so it is the length that gets this unit refused.
  EXPECT_FALSE(parse_avc_sps(Bytes{0x67, 66, 0, 40}));  // 4 bytes: too short
  // Every truncation fails or still parses; none reads past its bytes.
  for (size_t n = 0; n < sps.size(); ++n) (void)parse_avc_sps(ByteSpan(sps).first(n));
}

// An H.265 SPS with `sub_layers` sub-layers whose profiles and levels are
// all present.
Bytes hevc_sps(unsigned sub_layers, uint32_t w, uint32_t h, uint32_t crop_bottom, uint32_t luma_minus8) {
  BitWriter b;
  b.bits(0, 4).bits(sub_layers, 3).bit(1);
  // 8 + 32 + 48 + 8 bits make the 12 general bytes that parse_hevc_sps returns as
  // profile_tier_level; the last one is the level, 93.
  b.bits(0x01, 8).bits(0x60000000, 32).bits(0x900000000000ull, 48).bits(93, 8);  // general part
  for (unsigned i = 0; i < sub_layers; ++i) b.bit(1).bit(1);
  // Once there are sub-layers, their flag pairs are filled up to eight: two sub-layers write 4
  // flag bits and 12 bits of padding.
  if (sub_layers > 0)
    for (unsigned i = sub_layers; i < 8; ++i) b.bits(0, 2);
  // H.265 puts each sub-layer's level right after its profile. Writing the profiles first gives
  // the same bits because they are zeros; other values would have to be interleaved.
  for (unsigned i = 0; i < sub_layers; ++i) b.bits(0, 32).bits(0, 32).bits(0, 24);  // 88 bits of profile
  for (unsigned i = 0; i < sub_layers; ++i) b.bits(0, 8);                           // level
  b.ue(0).ue(1).ue(w).ue(h).bit(crop_bottom != 0);
  // The crops go left, right, top, bottom, in units of 2 rows for 4:2:0: a bottom crop of 4 turns
  // 1088 into 1080.
  if (crop_bottom) b.ue(0).ue(0).ue(0).ue(crop_bottom);
  b.ue(luma_minus8).ue(luma_minus8).ue(4).trailing();
  return test::nal({0x42, 0x01}, b);
}

TEST(HevcSps, SizesAndSubLayers) {
  auto s0 = parse_hevc_sps(hevc_sps(0, 1920, 1088, 4, 0));
  ASSERT_TRUE(s0);
  EXPECT_EQ(s0->width, 1920u);
  EXPECT_EQ(s0->height, 1080u);
  EXPECT_EQ(s0->luma_bit_depth, 8u);
  EXPECT_EQ(s0->chroma_format_idc, 1u);
  EXPECT_EQ(s0->profile_tier_level[0], 0x01);
  EXPECT_EQ(s0->profile_tier_level[11], 93);
  // The parser must step over 16 bits of flags and padding and 2 × 96 bits of sub-layer data to
  // find these sizes; one bit off and they come out wrong.
  auto s2 = parse_hevc_sps(hevc_sps(2, 640, 360, 0, 2));
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->width, 640u);
  EXPECT_EQ(s2->height, 360u);
  EXPECT_EQ(s2->luma_bit_depth, 10u);
  // 5 × 2 = 10 rows cropped from a height of 8.
  EXPECT_FALSE(parse_hevc_sps(hevc_sps(0, 64, 8, 5, 0)));  // crop below zero
  Bytes good = hevc_sps(2, 640, 360, 0, 0);
  // Too short for the general part, or cut inside the fields read: nothing.
  for (size_t n = 0; n < 16; ++n) EXPECT_FALSE(parse_hevc_sps(ByteSpan(good).first(n))) << n;
  for (size_t n = 16; n < good.size(); ++n) (void)parse_hevc_sps(ByteSpan(good).first(n));
  Bytes not_sps = good;
  not_sps[0] = 0x40;  // VPS
  EXPECT_FALSE(parse_hevc_sps(not_sps));
}

TEST(AvcSliceHeader, ReadsPictureFields) {
  AvcSpsInfo sps;
  // These lengths tell the parser how many bits frame_num and the order count take, so they must
  // match what the slice builder writes. Four bits hold frame numbers up to 15, enough for the 9
  // below.
  sps.log2_max_frame_num = 4;
  sps.pic_order_cnt_type = 0;
  sps.log2_max_poc_lsb = 8;
  sps.frame_mbs_only = true;
  AvcSliceParams p;
  p.idr = true;
  p.slice_type = 7;
  p.poc_lsb = 6;
  auto s = parse_avc_slice_header(test::avc_slice(p), sps);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_idr);
  EXPECT_TRUE(s->first_mb_is_zero);
  EXPECT_TRUE(s->has_poc_lsb);
  EXPECT_EQ(s->poc_lsb, 6u);
  p.idr = false;
  p.first_mb = 120;
  p.frame_num = 9;
  s = parse_avc_slice_header(test::avc_slice(p), sps);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->first_mb_is_zero);
  EXPECT_EQ(s->frame_num, 9u);
  // Type 2 streams carry no order count in their slice headers, so none may be reported, even
  // though p.poc_lsb is still 6.
  sps.pic_order_cnt_type = 2;
  s = parse_avc_slice_header(test::avc_slice(p), sps);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_poc_lsb);
  EXPECT_FALSE(parse_avc_slice_header(Bytes{0x41}, sps));
}

TEST(NalPlausible, Table) {
  AvcSpsInfo sps;
  sps.log2_max_frame_num = 4;
  auto slice = [](AvcSliceParams p) { return test::avc_slice(p); };
  AvcSliceParams idr_p;
  idr_p.idr = true;
  idr_p.slice_type = 0;
  AvcSliceParams idr_i = idr_p;
  idr_i.slice_type = 7;
  // An IDR picture's frame_num must be 0, but the field's length comes from the SPS. The table
  // therefore expects 3 to be refused with an SPS and let through without one.
  AvcSliceParams idr_fn3 = idr_i;
  idr_fn3.frame_num = 3;
  AvcSliceParams far = {};
  far.first_mb = 9000;
  AvcSliceParams ok = {};
  ok.first_mb = 8191;
  struct Case {
    const char* what;
    bool hevc;
    Bytes head;
    // The declared length is separate from the bytes in head, so a one-byte head can stand for a
    // unit of 301 bytes, and the size limits are tested without building such units.
    uint64_t length;
    const AvcSpsInfo* sps;
    size_t pps;
    bool plausible;
  } cases[] = {
      {"IDR with a P slice", false, slice(idr_p), 20, nullptr, 0, false},
      {"IDR with an I slice", false, slice(idr_i), 20, nullptr, 0, true},
      {"IDR frame_num 3 under an SPS", false, slice(idr_fn3), 20, &sps, 0, false},
      {"IDR frame_num 3 without an SPS", false, slice(idr_fn3), 20, nullptr, 0, true},
      {"first_mb 9000", false, slice(far), 20, nullptr, 0, false},
      {"first_mb 8191", false, slice(ok), 20, nullptr, 0, true},
      {"SEI of 1 byte", false, {0x06}, 1, nullptr, 0, false},
      {"SEI of 2 bytes", false, {0x06, 0x05}, 2, nullptr, 0, true},
      {"SPS of 301 bytes", false, {0x67}, 301, nullptr, 0, false},
      {"PPS of 300 bytes", false, {0x68}, 300, nullptr, 0, true},
      {"AUD of 2", false, {0x09, 0xF0}, 2, nullptr, 0, true},
      {"AUD of 3", false, {0x09, 0xF0}, 3, nullptr, 0, false},
      {"filler", false, {0x0C}, 9, nullptr, 0, true},
      {"H.265 AUD of 7", true, {0x46, 0x01}, 7, nullptr, 0, false},
      {"H.265 AUD of 3", true, {0x46, 0x01}, 3, nullptr, 0, true},
      {"H.265 VPS of 1001", true, {0x40, 0x01}, 1001, nullptr, 0, false},
      {"H.265 VPS of 1000", true, {0x40, 0x01}, 1000, nullptr, 0, true},
      {"H.265 slice", true, {0x02, 0x01}, 70000, nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The head is cut to kNalHeadBytes, so the verdict on a long slice rests on its first bytes
    // and on the length passed beside them.
    ByteSpan head = ByteSpan(c.head).first(std::min<size_t>(c.head.size(), kNalHeadBytes));
    EXPECT_EQ(nal_is_plausible(c.hevc, head, c.length, c.sps, c.pps), c.plausible);
  }
  // A PPS id of 4 or more must be below the count collected; 0 to 3 pass.
  BitWriter w;
  // First macroblock 0, slice type 0 and PPS id 5. With 2 sets collected the id is out of range
  // and with 6 it is valid; a count of 0 means none are known yet, and the id is not held against
  // the unit.
  w.ue(0).ue(0).ue(5).bits(0, 8);
  Bytes pps5 = test::nal({0x41}, w);
  EXPECT_FALSE(nal_is_plausible(false, pps5, 20, nullptr, 2));
  EXPECT_TRUE(nal_is_plausible(false, pps5, 20, nullptr, 6));
  EXPECT_TRUE(nal_is_plausible(false, pps5, 20, nullptr, 0));
}

}  // namespace
}  // namespace zelto
