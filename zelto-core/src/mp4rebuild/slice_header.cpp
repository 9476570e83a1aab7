/*
 * Turns the first bytes of an H.264 or H.265 slice unit into facts about its picture, and refuses
 * any header that cannot be read in full under the given parameter sets. ParamSets parses the SPS
 * and PPS units once and is then searched by id; read_slice_header checks the unit's type, strips
 * emulation prevention and hands a bit reader to avc_slice or hevc_slice. These follow slice to
 * PPS to SPS, because the width and presence of most later fields depend on both. Fields have no
 * markers, so each must be consumed in exact bitstream order even when its value is dropped. A
 * failed read or a value out of range ends the parse with nullopt, which makes a successful parse
 * evidence that the sets fit the stream.
 */
#include "mp4rebuild/slice_header.hpp"

#include <algorithm>

namespace zelto {
namespace slice_detail {

// The bytes after a unit's header without emulation prevention, at most
// `cap` of them.
Bytes payload_rbsp(ByteSpan unit, size_t header_bytes, size_t cap) {
  if (unit.size() <= header_bytes) return {};
  ByteSpan body = unit.subspan(header_bytes);
  // The cap counts bytes before stripping, so the result can be shorter than cap even when the
  // unit is longer.
  return strip_emulation_prevention(body.first(std::min(body.size(), cap)));
}

// Most slice headers end within their first bytes; the rest are read only
// for one that runs past them (many entry points).
constexpr size_t kQuickHeaderBytes = 128;

// Ceil(Log2(n)) for n ≥ 1.
unsigned ceil_log2(uint64_t n) {
  // For n = 5 the powers 1, 2 and 4 fall short and 8 does not, giving 3; for n = 1 the loop never
  // runs and the field is 0 bits wide.
  unsigned bits = 0;
  while ((uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// Reads an unsigned Exp-Golomb value and accepts it up to and including max. On failure out keeps
// its old value, but the reader has moved, so callers give up rather than retry.
bool ue_upto(BitReader& r, uint32_t max, uint32_t& out) {
  auto v = read_ue(r);
  if (!v || *v > max) return false;
  out = *v;
  return true;
}

// Signed counterpart of ue_upto, both bounds inclusive. Without out, the value is range-checked
// and dropped.
bool se_within(BitReader& r, int32_t lo, int32_t hi, int32_t* out = nullptr) {
  auto v = read_se(r);
  if (!v || *v < lo || *v > hi) return false;
  if (out) *out = *v;
  return true;
}

// Tells a missing bit (false returned) from a zero bit (out false). Elsewhere a bare !r.bit()
// tests only that a bit was there, whatever its value.
bool flag(BitReader& r, bool& out) {
  auto b = r.bit();
  if (!b) return false;
  out = *b != 0;
  return true;
}

// ---- H.264 ----

std::optional<SliceFacts> avc_slice(BitReader& r, const Bytes& rbsp, uint8_t header, bool whole,
                                    const ParamSets& sets) {
  // Fields are read up to the start of the slice data; the idr and reference facts come from the
  // unit's header byte. For 0x65 the low five bits give type 5 (IDR) and the 0x60 bits are set
  // (reference); 0x01 is a non-IDR, non-reference slice.
  SliceFacts f;
  const unsigned type = header & 0x1F;
  f.idr = type == 5;
  f.reference = (header & 0x60) != 0;
  uint32_t first_mb = 0, slice_type = 0, pps_id = 0;
  if (!ue_upto(r, UINT32_MAX, first_mb) || !ue_upto(r, 9, slice_type) || !ue_upto(r, 255, pps_id))
    return std::nullopt;
  // The three fields above are coded the same way under any parameter sets; everything after them
  // needs the PPS and the SPS it names, so an unknown id ends the parse.
  const AvcPpsInfo* pps = sets.avc_pps(pps_id);
  if (!pps) return std::nullopt;
  const AvcSpsInfo* sps = sets.avc_sps(pps->sps_id);
  if (!sps) return std::nullopt;
  const uint32_t st = slice_type % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  f.slice_type = st;
  f.first_in_picture = first_mb == 0;
  f.first_mb = first_mb;
  f.pps_id = pps_id;
  // An IDR picture refers to no other picture, so a P, B or SP type here means the bytes were
  // misread or the sets are wrong.
  if (f.idr && st != 2 && st != 4) return std::nullopt;
  if (sps->separate_colour_plane && !read_bits(r, 2)) return std::nullopt;
  auto frame_num = read_bits(r, sps->log2_max_frame_num);
  if (!frame_num) return std::nullopt;
  f.frame_num = *frame_num;
  // A field of 4 bits gives a modulus of 16. Shifting a 32-bit value by 32 is undefined, hence the
  // saturated case.
  f.max_frame_num = sps->log2_max_frame_num >= 32 ? UINT32_MAX : (uint32_t{1} << sps->log2_max_frame_num);
  if (f.idr && f.frame_num != 0) return std::nullopt;
  bool field = false;
  if (!sps->frame_mbs_only) {
    if (!flag(r, field)) return std::nullopt;
    // bottom_field_flag is present only for field pictures; it is consumed to keep the reader in
    // step.
    if (field && !r.bit()) return std::nullopt;
  }
  f.field_pic = field;
  // The slice must start inside the picture.
  const uint64_t height_mbs = uint64_t{sps->height_map_units} * (sps->frame_mbs_only ? 1 : 2) / (field ? 2 : 1);
  // With 120 macroblocks per row and 34 map units in an interlaced stream, a frame has 68 rows and
  // 8160 macroblocks, a field 34 rows and 4080.
  const uint64_t pic_mbs = uint64_t{sps->width_mbs} * height_mbs;
  const bool mbaff = sps->mb_adaptive_frame_field && !field;
  // In an MBAFF frame first_mb counts macroblock pairs, so it is doubled: of 8160 macroblocks,
  // 4079 gives 8158 and passes, 4080 gives 8160 and is refused.
  if (uint64_t{first_mb} * (mbaff ? 2 : 1) >= pic_mbs) return std::nullopt;
  // idr_pic_id, coded in IDR slices alone.
  if (f.idr && !skip_ue(r)) return std::nullopt;
  // Type 0 codes the low bits of the picture order count, which are kept; type 1 codes deltas,
  // which are skipped; type 2 has no field here. The second delta exists only for frames, since a
  // field has no bottom field of its own to offset.
  if (sps->pic_order_cnt_type == 0) {
    auto lsb = read_bits(r, sps->log2_max_poc_lsb);
    if (!lsb) return std::nullopt;
    f.has_poc_lsb = true;
    f.poc_lsb = *lsb;
    f.max_poc_lsb = sps->log2_max_poc_lsb >= 32 ? UINT32_MAX : (uint32_t{1} << sps->log2_max_poc_lsb);
    if (pps->bottom_field_pic_order && !field && !read_se(r)) return std::nullopt;
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero) {
    if (!read_se(r)) return std::nullopt;
    if (pps->bottom_field_pic_order && !field && !read_se(r)) return std::nullopt;
  }
  uint32_t ignored = 0;
  if (pps->redundant_pic_cnt && !ue_upto(r, 127, ignored)) return std::nullopt;
  if (st == 1 && !r.bit()) return std::nullopt;  // direct_spatial_mv_pred_flag
  // These are reference counts minus one, so a value of 2 means three entries and later loops run
  // to i <= refs[list].
  std::array<uint32_t, 2> refs = pps->num_ref_idx_default;
  const uint32_t max_refs = field ? 31 : 15;
  if (st == 0 || st == 1 || st == 3) {
    bool override = false;
    if (!flag(r, override)) return std::nullopt;
    if (override) {
      if (!ue_upto(r, max_refs, refs[0])) return std::nullopt;
      if (st == 1 && !ue_upto(r, max_refs, refs[1])) return std::nullopt;
    }
    // Without an override the PPS defaults stand, and those may go up to 31, which is valid for
    // fields but too many for a frame.
    if (refs[0] > max_refs || (st == 1 && refs[1] > max_refs)) return std::nullopt;
  }
  // ref_pic_list_modification (types 20 and 21, the MVC one, never reach here).
  for (int list = 0; list < 2; ++list) {
    if (list == 0 && (st == 2 || st == 4)) continue;
    if (list == 1 && st != 1) continue;
    bool modify = false;
    if (!flag(r, modify)) return std::nullopt;
    if (!modify) continue;
    for (unsigned k = 0;; ++k) {
      uint32_t idc = 0;
      // Up to max_refs + 1 changes plus the closing 3 are allowed: for a frame, k runs from 0 to
      // 16 and a seventeenth change is refused. The bound also stops garbage from looping for
      // long.
      if (k > max_refs + 1 || !ue_upto(r, 3, idc)) return std::nullopt;
      if (idc == 3) break;
      if (!skip_ue(r)) return std::nullopt;
    }
  }
  const bool chroma = !sps->separate_colour_plane && sps->chroma_format_idc != 0;
  // An explicit weight table is coded for P and SP slices under weighted_pred and for B slices
  // when the bipred mode is 1; mode 2 derives its weights and codes none.
  if ((pps->weighted_pred && (st == 0 || st == 3)) || (pps->weighted_bipred_idc == 1 && st == 1)) {
    if (!ue_upto(r, 7, ignored) || (chroma && !ue_upto(r, 7, ignored))) return std::nullopt;
    for (int list = 0; list < (st == 1 ? 2 : 1); ++list) {
      // Each entry is a luma flag with its weight and offset, then a chroma flag with two such
      // pairs. The entry count comes from refs, so a wrong count above would shift everything
      // after this table.
      for (uint32_t i = 0; i <= refs[list]; ++i) {
        bool luma_weight = false, chroma_weight = false;
        if (!flag(r, luma_weight)) return std::nullopt;
        if (luma_weight && (!se_within(r, -128, 127) || !se_within(r, -128, 127))) return std::nullopt;
        if (!chroma) continue;
        if (!flag(r, chroma_weight)) return std::nullopt;
        if (chroma_weight)
          for (int j = 0; j < 4; ++j)
            if (!se_within(r, -128, 127)) return std::nullopt;
      }
    }
  }
  if (f.reference) {
    if (f.idr) {
      // An IDR slice has two plain flags here in place of the list of marking operations.
      if (!read_bits(r, 2)) return std::nullopt;
    } else {
      bool adaptive = false;
      if (!flag(r, adaptive)) return std::nullopt;
      // Operations run until a 0. Operation 3 carries two values, 1, 2, 4 and 6 carry one, and 5
      // carries none; the limit on k ends a list that never closes.
      for (unsigned k = 0; adaptive; ++k) {
        uint32_t op = 0;
        if (k > 66 || !ue_upto(r, 6, op)) return std::nullopt;
        if (op == 0) break;
        if ((op == 1 || op == 3) && !skip_ue(r)) return std::nullopt;
        if (op == 2 && !skip_ue(r)) return std::nullopt;
        if ((op == 3 || op == 6) && !skip_ue(r)) return std::nullopt;
        if (op == 4 && !skip_ue(r)) return std::nullopt;
      }
    }
  }
  // cabac_init_idc is coded only for slices that predict from other pictures.
  if (pps->cabac && st != 2 && st != 4 && !ue_upto(r, 2, ignored)) return std::nullopt;
  const int32_t qp_low = -6 * static_cast<int32_t>(sps->bit_depth_luma - 8);
  int32_t qp_delta = 0;
  if (!se_within(r, -87, 77, &qp_delta)) return std::nullopt;
  // With a PPS offset of 0 and a delta of -3 the slice QP is 23. The lower limit follows the luma
  // depth: 0 for 8 bits, -12 for 10 bits.
  const int32_t qp = 26 + pps->pic_init_qp_minus26 + qp_delta;
  if (qp < qp_low || qp > 51) return std::nullopt;
  f.slice_qp = qp;
  // SP and SI slices carry a second QP delta, preceded in SP slices by a switching flag.
  if (st == 3 || st == 4) {
    if (st == 3 && !r.bit()) return std::nullopt;
    if (!se_within(r, -51, 51)) return std::nullopt;
  }
  if (pps->deblocking_control) {
    uint32_t idc = 0;
    if (!ue_upto(r, 2, idc)) return std::nullopt;
    // A value of 1 turns deblocking off, and then no filter offsets follow.
    if (idc != 1 && (!se_within(r, -6, 6) || !se_within(r, -6, 6))) return std::nullopt;
  }
  // CABAC slice data begins byte-aligned behind bits equal to one; slice
  // data of either kind follows the header.
  if (pps->cabac) {
    while (r.pos() % 8 != 0) {
      auto b = r.bit();
      if (!b || *b != 1) return std::nullopt;
    }
  }
  // This can be tested only when rbsp reaches the unit's real end; in a partial view, running out
  // of bytes says nothing about missing slice data.
  if (whole && r.pos() / 8 >= rbsp.size()) return std::nullopt;
  // Counted in bits of the stripped payload behind the one-byte unit header, so it is not an
  // offset into the raw unit.
  f.data_bit = r.pos();
  return f;
}

// ---- H.265 ----

std::optional<SliceFacts> hevc_slice(BitReader& r, const Bytes& rbsp, uint8_t header, uint64_t length, bool whole,
                                     const ParamSets& sets) {
  SliceFacts f;
  const unsigned type = (header >> 1) & 0x3F;
  // Wider than idr: CRA and BLA pictures also belong here and must be intra coded, yet unlike IDR
  // slices they still carry an order count and reference sets.
  const bool irap = type >= 16 && type <= 23;
  f.idr = type == 19 || type == 20;
  bool first = false;
  if (!flag(r, first)) return std::nullopt;
  f.first_in_picture = first;
  if (irap && !r.bit()) return std::nullopt;
  uint32_t pps_id = 0;
  if (!ue_upto(r, 63, pps_id)) return std::nullopt;
  const HevcPpsInfo* pps = sets.hevc_pps(pps_id);
  if (!pps) return std::nullopt;
  const HevcSpsInfo* sps = sets.hevc_sps(pps->sps_id);
  if (!sps || !sps->slice_ready) return std::nullopt;
  const uint64_t ctb = uint64_t{1} << sps->log2_ctb;
  // Rounded up, since a partly covered block still counts: 1920x1080 with 64-sample blocks gives
  // 30 by 17, or 510 blocks and a 9-bit slice address.
  const uint64_t width_ctbs = (sps->coded_width + ctb - 1) / ctb;
  const uint64_t height_ctbs = (sps->coded_height + ctb - 1) / ctb;
  const uint64_t pic_ctbs = width_ctbs * height_ctbs;
  bool dependent = false;
  if (!first) {
    if (pps->dependent_slices && !flag(r, dependent)) return std::nullopt;
    auto address = read_bits(r, ceil_log2(pic_ctbs));
    // Address 0 belongs to the picture's first segment, so a later segment claiming it is refused.
    if (!address || *address == 0 || *address >= pic_ctbs) return std::nullopt;
  }
  // A dependent segment inherits these fields from the slice before it and does not code them; its
  // facts such as slice_type and the order count keep their initial values.
  if (!dependent) {
    if (!read_bits(r, pps->extra_slice_header_bits)) return std::nullopt;
    uint32_t st = 0;
    if (!ue_upto(r, 2, st)) return std::nullopt;  // 0 B, 1 P, 2 I
    // The numbering differs from H.264, where 0 is P and 1 is B, so readers of slice_type must
    // know the codec.
    f.slice_type = st;
    if (irap && st != 2) return std::nullopt;
    if (pps->output_flag && !r.bit()) return std::nullopt;
    if (sps->separate_colour_plane && !read_bits(r, 2)) return std::nullopt;
    // Counts the pictures this slice may predict from, summed over the short-term and long-term
    // sets. It later sets the width of the list entries, so a miscount would put the reader out of
    // step.
    uint32_t current_refs = 0;
    bool slice_tmvp = false;
    if (!f.idr) {
      auto lsb = read_bits(r, sps->log2_max_poc_lsb);
      if (!lsb) return std::nullopt;
      f.has_poc_lsb = true;
      f.poc_lsb = *lsb;
      f.max_poc_lsb = uint32_t{1} << sps->log2_max_poc_lsb;
      bool from_sps = false;
      if (!flag(r, from_sps)) return std::nullopt;
      const size_t n = sps->st_rps.size();
      if (!from_sps) {
        // The slice codes its own set, numbered just past the SPS's sets, which are passed along
        // because it may be predicted from one of them.
        auto rps = read_hevc_st_rps(r, n, n, sps->st_rps);
        if (!rps) return std::nullopt;
        current_refs = rps->used_count();
      } else {
        if (n == 0) return std::nullopt;
        // The index is as wide as the set count needs: 5 sets take 3 bits, and the values 5 to 7
        // are refused.
        auto idx = read_bits(r, ceil_log2(n));
        if (!idx || *idx >= n) return std::nullopt;
        current_refs = sps->st_rps[*idx].used_count();
      }
      if (sps->long_term_refs) {
        uint32_t from_sps_lt = 0, explicit_lt = 0;
        if (sps->num_long_term_sps > 0 && !ue_upto(r, sps->num_long_term_sps, from_sps_lt)) return std::nullopt;
        if (!ue_upto(r, 32, explicit_lt)) return std::nullopt;
        // Entries picked from the SPS's table come first, then those spelled out in the slice.
        // With a single table entry no index is coded and idx stays 0. Pictures kept but not used
        // by this one do not add to current_refs.
        for (uint32_t i = 0; i < from_sps_lt + explicit_lt; ++i) {
          if (i < from_sps_lt) {
            uint32_t idx = 0;
            if (sps->num_long_term_sps > 1) {
              auto v = read_bits(r, ceil_log2(sps->num_long_term_sps));
              if (!v || *v >= sps->num_long_term_sps) return std::nullopt;
              idx = *v;
            }
            current_refs += sps->long_term_used[idx];
          } else {
            bool used = false;
            if (!read_bits(r, sps->log2_max_poc_lsb) || !flag(r, used)) return std::nullopt;
            current_refs += used;
          }
          bool msb = false;
          if (!flag(r, msb) || (msb && !skip_ue(r))) return std::nullopt;
        }
      }
      if (sps->temporal_mvp && !flag(r, slice_tmvp)) return std::nullopt;
    }
    const bool chroma = !sps->separate_colour_plane && sps->chroma_format_idc != 0;
    bool sao_luma = false, sao_chroma = false;
    if (sps->sao) {
      if (!flag(r, sao_luma)) return std::nullopt;
      if (chroma && !flag(r, sao_chroma)) return std::nullopt;
    }
    if (st != 2) {
      if (current_refs == 0) return std::nullopt;  // a P or B slice needs a reference
      std::array<uint32_t, 2> refs = pps->num_ref_idx_default;
      bool override = false;
      if (!flag(r, override)) return std::nullopt;
      if (override) {
        if (!ue_upto(r, 14, refs[0])) return std::nullopt;
        if (st == 0 && !ue_upto(r, 14, refs[1])) return std::nullopt;
      }
      if (refs[0] > 14 || (st == 0 && refs[1] > 14)) return std::nullopt;
      // List entries are coded only when there is a choice. Three references take 2 bits each, so
      // the value 3 can be read but is refused.
      if (pps->lists_modification && current_refs > 1) {
        const unsigned bits = ceil_log2(current_refs);
        for (int list = 0; list < (st == 0 ? 2 : 1); ++list) {
          bool modify = false;
          if (!flag(r, modify)) return std::nullopt;
          if (!modify) continue;
          for (uint32_t i = 0; i <= refs[list]; ++i) {
            auto e = read_bits(r, bits);
            if (!e || *e >= current_refs) return std::nullopt;
          }
        }
      }
      if (st == 0 && !r.bit()) return std::nullopt;  // mvd_l1_zero_flag
      if (pps->cabac_init_present && !r.bit()) return std::nullopt;
      if (slice_tmvp) {
        bool from_l0 = true;
        if (st == 0 && !flag(r, from_l0)) return std::nullopt;
        const uint32_t count = from_l0 ? refs[0] : refs[1];
        uint32_t idx = 0;
        // count is a reference count minus one, so at 0 there is a single candidate and no index
        // is coded.
        if (count > 0 && !ue_upto(r, count, idx)) return std::nullopt;
      }
      if ((pps->weighted_pred && st == 1) || (pps->weighted_bipred && st == 0)) {
        uint32_t luma_denom = 0;
        if (!ue_upto(r, 7, luma_denom)) return std::nullopt;
        if (chroma) {
          int32_t delta = 0;
          // The chroma denominator is the luma one plus a delta, and the sum must stay within 0 to
          // 7: 6 with -7 gives -1 and is refused.
          if (!se_within(r, -7, 7, &delta) || static_cast<int32_t>(luma_denom) + delta < 0 ||
              static_cast<int32_t>(luma_denom) + delta > 7)
            return std::nullopt;
        }
        for (int list = 0; list < (st == 0 ? 2 : 1); ++list) {
          // Unlike H.264, all luma flags of a list come first, then all chroma flags, then the
          // weights, so the flags must be kept. Since refs is at most 14, no more than 15 of the
          // 16 slots are used; without chroma its flags stay false.
          std::array<bool, 16> luma_w{}, chroma_w{};
          for (uint32_t i = 0; i <= refs[list]; ++i)
            if (!flag(r, luma_w[i])) return std::nullopt;
          if (chroma)
            for (uint32_t i = 0; i <= refs[list]; ++i)
              if (!flag(r, chroma_w[i])) return std::nullopt;
          for (uint32_t i = 0; i <= refs[list]; ++i) {
            if (luma_w[i] && (!se_within(r, -128, 127) || !read_se(r))) return std::nullopt;
            if (chroma_w[i])
              for (int j = 0; j < 2; ++j)
                if (!se_within(r, -128, 127) || !read_se(r)) return std::nullopt;
          }
        }
      }
      uint32_t merge = 0;
      if (!ue_upto(r, 4, merge)) return std::nullopt;
    }
    int32_t qp_delta = 0;
    if (!se_within(r, -100, 100, &qp_delta)) return std::nullopt;
    const int32_t qp = 26 + pps->init_qp_minus26 + qp_delta;
    // The wide delta range above is only a first filter; the resulting QP is held to the limits of
    // the luma bit depth, as in avc_slice.
    if (qp < -6 * static_cast<int32_t>(sps->luma_bit_depth - 8) || qp > 51) return std::nullopt;
    if (pps->slice_chroma_qp_offsets && (!se_within(r, -12, 12) || !se_within(r, -12, 12))) return std::nullopt;
    if (pps->chroma_qp_offset_list && !r.bit()) return std::nullopt;
    bool override_deblocking = false;
    if (pps->deblocking_override && !flag(r, override_deblocking)) return std::nullopt;
    // The PPS's setting holds unless the slice overrides it. The final value also decides whether
    // the loop filter flag below is present.
    bool deblocking_disabled = pps->deblocking_disabled;
    if (override_deblocking) {
      if (!flag(r, deblocking_disabled)) return std::nullopt;
      if (!deblocking_disabled && (!se_within(r, -6, 6) || !se_within(r, -6, 6))) return std::nullopt;
    }
    if (pps->loop_filter_across_slices && (sao_luma || sao_chroma || !deblocking_disabled) && !r.bit())
      return std::nullopt;
  }
  // Outside the dependent check, because dependent segments code their entry points too.
  if (pps->tiles || pps->wavefronts) {
    uint64_t max_points = 0;
    // Entry points are one fewer than the substreams: 2 by 2 tiles allow 3, wavefronts over 17
    // block rows allow 16, and both together allow one substream per block row in every tile
    // column.
    if (pps->tiles && pps->wavefronts) max_points = uint64_t{pps->tile_columns} * height_ctbs - 1;
    else if (pps->tiles) max_points = uint64_t{pps->tile_columns} * pps->tile_rows - 1;
    else max_points = height_ctbs - 1;
    uint32_t points = 0;
    if (!ue_upto(r, static_cast<uint32_t>(std::min<uint64_t>(max_points, UINT32_MAX)), points)) return std::nullopt;
    f.entry_points = points;
    // With just one of the two tools on, a slice covering the whole picture has exactly this many
    // entry points, so the count can confirm the picture size. With both on, max_points is merely
    // an upper bound and the fact is left unset.
    if (pps->tiles != pps->wavefronts) f.whole_picture_entry_points = static_cast<uint32_t>(max_points);
    if (points > 0) {
      uint32_t len_minus1 = 0;
      if (!ue_upto(r, 31, len_minus1)) return std::nullopt;
      uint64_t total = 0;
      for (uint32_t i = 0; i < points; ++i) {
        auto v = read_bits(r, len_minus1 + 1);
        if (!v) return std::nullopt;
        // Each substream length is coded minus one. The 64-bit sum cannot wrap even with many
        // 32-bit lengths.
        total += uint64_t{*v} + 1;
      }
      // The substreams lie inside the unit.
      if (total >= length) return std::nullopt;
    }
  }
  if (pps->header_extension) {
    uint32_t n = 0;
    if (!ue_upto(r, 256, n)) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i)
      if (!read_bits(r, 8)) return std::nullopt;
  }
  // byte_alignment(): a one, then zeros up to the byte boundary.
  auto one = r.bit();
  if (!one || *one != 1) return std::nullopt;
  while (r.pos() % 8 != 0) {
    auto b = r.bit();
    if (!b || *b != 0) return std::nullopt;
  }
  // The slice data follows.
  if (whole && r.pos() / 8 >= rbsp.size()) return std::nullopt;
  return f;
}

}  // namespace slice_detail

// Reads the PPS fields that decide how avc_slice parses. Values are checked against the widest
// range the syntax allows, because the SPS that would narrow them is not at hand here.
std::optional<AvcPpsInfo> parse_avc_pps(ByteSpan unit) {
  using namespace slice_detail;
  if (unit.size() < 2 || (unit[0] & 0x1F) != 8) return std::nullopt;
  const Bytes rbsp = strip_emulation_prevention(unit.subspan(1));
  BitReader r(rbsp);
  AvcPpsInfo p;
  uint32_t groups = 0, bipred = 0;
  if (!ue_upto(r, 255, p.id) || !ue_upto(r, 31, p.sps_id) || !flag(r, p.cabac) ||
      !flag(r, p.bottom_field_pic_order) || !ue_upto(r, 7, groups))
    return std::nullopt;
  if (groups > 0) return std::nullopt;  // slice groups: not read here
  if (!ue_upto(r, 31, p.num_ref_idx_default[0]) || !ue_upto(r, 31, p.num_ref_idx_default[1]) ||
      !flag(r, p.weighted_pred))
    return std::nullopt;
  auto b = read_bits(r, 2);
  // The value 3 is reserved for the bipred mode.
  if (!b || *b == 3) return std::nullopt;
  bipred = *b;
  p.weighted_bipred_idc = bipred;
  // The lower bound of -62 leaves room for the deepest luma samples; avc_slice later tests the
  // final QP against the SPS's real depth.
  if (!se_within(r, -(26 + 6 * 6), 25, &p.pic_init_qp_minus26) || !se_within(r, -26, 25) || !se_within(r, -12, 12) ||
      !flag(r, p.deblocking_control) || !r.bit() || !flag(r, p.redundant_pic_cnt))
    return std::nullopt;
  // High profiles go on (more_rbsp_data) with transform_8x8_mode_flag; the
  // scaling matrices and second chroma offset after it do not change how
  // slices parse.
  uint64_t stop = 8 * uint64_t{rbsp.size()};
  while (stop > 0 && ((rbsp[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1) == 0) --stop;
  // The loop leaves stop just behind the last one bit, the trailing stop bit. If the last of 3
  // bytes is 0x80, stop falls from 24 to 17, and the flag is read only when the reader stands
  // before bit 16.
  if (stop > 0 && r.pos() + 1 < stop && !flag(r, p.transform_8x8)) return std::nullopt;
  return p;
}

// Unit type 34 puts 0x44 in the first of two header bytes. Much of what is read here is of no use
// to hevc_slice, but must be stepped over to reach the flags behind it.
std::optional<HevcPpsInfo> parse_hevc_pps(ByteSpan unit) {
  using namespace slice_detail;
  if (unit.size() < 3 || (unit[0] & 0x7E) != 0x44) return std::nullopt;
  const Bytes rbsp = strip_emulation_prevention(unit.subspan(2));
  BitReader r(rbsp);
  HevcPpsInfo p;
  if (!ue_upto(r, 63, p.id) || !ue_upto(r, 15, p.sps_id) || !flag(r, p.dependent_slices) || !flag(r, p.output_flag))
    return std::nullopt;
  auto extra = read_bits(r, 3);
  if (!extra) return std::nullopt;
  p.extra_slice_header_bits = *extra;
  if (!r.bit() || !flag(r, p.cabac_init_present) || !ue_upto(r, 14, p.num_ref_idx_default[0]) ||
      !ue_upto(r, 14, p.num_ref_idx_default[1]) || !se_within(r, -(26 + 6 * 8), 25, &p.init_qp_minus26))
    return std::nullopt;
  bool cu_qp_delta = false, transform_skip = false;
  if (!r.bit() || !flag(r, transform_skip) || !flag(r, cu_qp_delta)) return std::nullopt;
  if (cu_qp_delta && !skip_ue(r)) return std::nullopt;
  if (!se_within(r, -12, 12) || !se_within(r, -12, 12) || !flag(r, p.slice_chroma_qp_offsets) ||
      !flag(r, p.weighted_pred) || !flag(r, p.weighted_bipred) || !r.bit() || !flag(r, p.tiles) ||
      !flag(r, p.wavefronts))
    return std::nullopt;
  if (p.tiles) {
    uint32_t cols = 0, rows = 0;
    bool uniform = false;
    if (!ue_upto(r, 63, cols) || !ue_upto(r, 63, rows) || !flag(r, uniform)) return std::nullopt;
    // Coded minus one. Column widths and row heights follow only for uneven spacing, and the last
    // of each is implied, which leaves cols + rows values.
    p.tile_columns = cols + 1;
    p.tile_rows = rows + 1;
    if (!uniform) {
      for (uint32_t i = 0; i < cols + rows; ++i)
        if (!skip_ue(r)) return std::nullopt;
    }
    if (!r.bit()) return std::nullopt;
  }
  bool deblocking_control = false;
  if (!flag(r, p.loop_filter_across_slices) || !flag(r, deblocking_control)) return std::nullopt;
  if (deblocking_control) {
    if (!flag(r, p.deblocking_override) || !flag(r, p.deblocking_disabled)) return std::nullopt;
    if (!p.deblocking_disabled && (!se_within(r, -6, 6) || !se_within(r, -6, 6))) return std::nullopt;
  }
  bool scaling = false;
  if (!flag(r, scaling)) return std::nullopt;
  if (scaling) {
    // Same syntax as the SPS's scaling list data.
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
      // The largest size has matrices 0 and 3 only, hence the step of 3.
      for (unsigned matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
        bool mode = false;
        if (!flag(r, mode)) return std::nullopt;
        if (!mode) {
          if (!skip_ue(r)) return std::nullopt;
          continue;
        }
        // Gives 16 coefficients for the smallest size and 64 for the others, as 256 and 1024 are
        // cut to 64. The two larger sizes also code a DC value first.
        unsigned coefs = std::min(64u, 1u << (4 + (size_id << 1)));
        if (size_id > 1 && !skip_ue(r)) return std::nullopt;
        for (unsigned i = 0; i < coefs; ++i)
          if (!skip_ue(r)) return std::nullopt;
      }
    }
  }
  bool extension = false;
  if (!flag(r, p.lists_modification) || !skip_ue(r) || !flag(r, p.header_extension) || !flag(r, extension))
    return std::nullopt;
  if (extension) {
    bool range = false, multilayer = false, three_d = false, scc = false;
    if (!flag(r, range) || !flag(r, multilayer) || !flag(r, three_d) || !flag(r, scc) || !read_bits(r, 4))
      return std::nullopt;
    // These extensions' fields are not read, so such a PPS is dropped and slices naming it find no
    // set.
    if (multilayer || three_d || scc) return std::nullopt;
    if (range) {
      if (transform_skip && !skip_ue(r)) return std::nullopt;  // log2_max_transform_skip_block_size
      if (!r.bit() || !flag(r, p.chroma_qp_offset_list)) return std::nullopt;
    }
  }
  return p;
}

// Units that do not parse are left out without an error. The lookup before each push_back is what
// keeps the first of equal ids.
ParamSets::ParamSets(VideoKind kind, const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) : kind_(kind) {
  // The first of equal ids wins, as the first of a list is the one in force.
  if (kind == VideoKind::H264) {
    for (const auto& u : sps)
      if (auto s = parse_avc_sps(u); s && !avc_sps(s->sps_id)) avc_sps_.push_back(*s);
    for (const auto& u : pps)
      if (auto p = parse_avc_pps(u); p && !avc_pps(p->id)) avc_pps_.push_back(*p);
  } else {
    for (const auto& u : sps)
      if (auto s = parse_hevc_sps(u); s && s->slice_ready && !hevc_sps(s->sps_id)) hevc_sps_.push_back(*s);
    for (const auto& u : pps)
      if (auto p = parse_hevc_pps(u); p && !hevc_pps(p->id)) hevc_pps_.push_back(*p);
  }
}

// Says that at least one SPS and one PPS were parsed, not that they refer to each other; that link
// is tested for each slice.
bool ParamSets::usable() const {
  return kind_ == VideoKind::H264 ? !avc_sps_.empty() && !avc_pps_.empty()
                                  : !hevc_sps_.empty() && !hevc_pps_.empty();
}

// The pointer leads into the vector, so it must not outlive this object or a change to the list.
// The three lookups below work the same way.
const AvcSpsInfo* ParamSets::avc_sps(uint32_t id) const {
  for (const auto& s : avc_sps_)
    if (s.sps_id == id) return &s;
  return nullptr;
}
const AvcPpsInfo* ParamSets::avc_pps(uint32_t id) const {
  for (const auto& p : avc_pps_)
    if (p.id == id) return &p;
  return nullptr;
}
const HevcSpsInfo* ParamSets::hevc_sps(uint32_t id) const {
  for (const auto& s : hevc_sps_)
    if (s.sps_id == id) return &s;
  return nullptr;
}
const HevcPpsInfo* ParamSets::hevc_pps(uint32_t id) const {
  for (const auto& p : hevc_pps_)
    if (p.id == id) return &p;
  return nullptr;
}

// unit may be just the start of a longer unit whose full size is length. That size bounds the
// H.265 substreams and tells whether the end of the data is in view.
std::optional<SliceFacts> read_slice_header(ByteSpan unit, uint64_t length, const ParamSets& sets) {
  using namespace slice_detail;
  if (unit.empty() || length < unit.size()) return std::nullopt;
  size_t header_bytes = 1;
  if (sets.kind() == VideoKind::H264) {
    const unsigned t = unit[0] & 0x1F;
    // The top bit must be zero, and only plain slices (type 1) and IDR slices (type 5) are taken;
    // data partitions are refused.
    if (unit[0] >= 0x80 || (t != 1 && t != 5)) return std::nullopt;
  } else {
    if (unit.size() < 2) return std::nullopt;
    const unsigned t = (unit[0] >> 1) & 0x3F;
    // The second byte's low three bits hold the temporal id plus one, so 0 is invalid. The bytes
    // 0x26 0x01 give type 19, an IDR slice.
    if ((unit[0] & 0x81) != 0 || (unit[1] & 7) == 0 || !(t <= 9 || (t >= 16 && t <= 21))) return std::nullopt;
    header_bytes = 2;
  }
  const size_t body = unit.size() - std::min(unit.size(), header_bytes);
  for (size_t cap : {kQuickHeaderBytes, kSliceHeaderBytes}) {
    const Bytes rbsp = payload_rbsp(unit, header_bytes, cap);
    // Whether the reader sees the whole unit, so its end is known.
    const bool whole = body <= cap && unit.size() == length;
    // Each pass starts over with a fresh reader on its own buffer, so nothing from a failed short
    // attempt carries over.
    BitReader r(rbsp);
    auto f = sets.kind() == VideoKind::H264 ? avc_slice(r, rbsp, unit[0], whole, sets)
                                            : hevc_slice(r, rbsp, unit[0], length, whole, sets);
    if (f) return f;
    // Only a header that ran out of bytes is worth reading further.
    if (body <= cap || r.pos() < 8 * uint64_t{rbsp.size()}) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zelto
