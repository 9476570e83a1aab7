#pragma once
// The few facts a video index rebuild needs from an H.264 (AVC) or H.265
// (HEVC) bitstream: picture size and timing from the sequence parameter set,
// the profile bytes for the codec configuration box, the start, key flag and
// picture order of a picture from its slice header, and whether a unit found
// at some byte position is plausible at all. Everything works on bytes in
// memory; every parser answers its record or nothing, never reading past the
// bytes it was given whatever the stream claims.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

enum class VideoKind { H264, H265 };

// A bit position over a byte string, most significant bit first. A read that
// would pass the end fails and leaves the position where it stopped.
class BitReader {
 public:
  explicit BitReader(ByteSpan bytes, uint64_t bit_pos = 0) : bytes_(bytes), pos_(bit_pos) {}
  uint64_t pos() const { return pos_; }
  void seek(uint64_t bit_pos) { pos_ = bit_pos; }
  // One bit, or nothing past the end.
  std::optional<uint32_t> bit();
  ByteSpan bytes() const { return bytes_; }

 private:
  ByteSpan bytes_;
  uint64_t pos_;
};

// Removes the emulation-prevention bytes: every 0x03 that follows two or more
// zero bytes is dropped (the zero count restarts after it).
Bytes strip_emulation_prevention(ByteSpan bytes);

// n from 0 to 32 bits, most significant first; n = 0 gives 0.
std::optional<uint32_t> read_bits(BitReader& r, unsigned n);
// An unsigned Exp-Golomb code; 32 leading zeros fail.
std::optional<uint32_t> read_ue(BitReader& r);
// Consumes one Exp-Golomb code (signed ones have the same length).
bool skip_ue(BitReader& r);
// Consumes one scaling list of `size` entries (16 or 64).
bool skip_scaling_list(BitReader& r, unsigned size);

struct AvcSpsInfo {
  bool has_timing = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  uint32_t width = 0, height = 0;  // displayed size, after cropping
  uint32_t log2_max_frame_num = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_poc_lsb = 0;  // 0 unless pic_order_cnt_type is 0
  bool frame_mbs_only = false;
  uint8_t profile_idc = 0, constraint_flags = 0, level_idc = 0;
  // What a slice header needs besides the above (read on the way to them).
  uint32_t sps_id = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t bit_depth_luma = 8;
  uint32_t bit_depth_chroma = 8;
  uint32_t width_mbs = 0, height_map_units = 0;  // coded size
  bool mb_adaptive_frame_field = false;
  bool delta_pic_order_always_zero = false;
  bool operator==(const AvcSpsInfo&) const = default;
};

// One short-term reference picture set of an H.265 SPS: the picture-order
// differences before and after the current picture and whether each is used
// by it (at most 16 each, as the decoded picture buffer holds).
struct HevcStRps {
  uint32_t num_negative = 0, num_positive = 0;
  std::array<int32_t, 16> delta_neg{}, delta_pos{};
  std::array<bool, 16> used_neg{}, used_pos{};
  uint32_t used_count() const;
  bool operator==(const HevcStRps&) const = default;
};

struct HevcSpsInfo {
  uint32_t width = 0, height = 0;  // after the conformance window
  std::array<uint8_t, 12> profile_tier_level{};  // the general part, as stored
  uint32_t chroma_format_idc = 0;
  uint32_t luma_bit_depth = 0, chroma_bit_depth = 0;
  // The rest of the SPS, which slice headers and the frame rate depend on.
  // slice_ready is false when it did not parse (the fields above still hold).
  bool slice_ready = false;
  uint32_t sps_id = 0;
  bool separate_colour_plane = false;
  uint32_t coded_width = 0, coded_height = 0;  // luma samples, before cropping
  uint32_t log2_max_poc_lsb = 0;
  uint32_t log2_ctb = 0;  // coding tree block size
  bool sao = false;
  bool long_term_refs = false;
  uint32_t num_long_term_sps = 0;
  std::array<bool, 32> long_term_used{};
  bool temporal_mvp = false;
  std::vector<HevcStRps> st_rps;
  // VUI timing, both values non-zero: time_scale / num_units_in_tick frames
  // per second.
  bool has_timing = false;
  uint32_t num_units_in_tick = 0, time_scale = 0;
  bool operator==(const HevcSpsInfo&) const = default;
};

// A short-term reference picture set as coded: the idx-th of an SPS's
// num_sets, or one in a slice header (idx = num_sets); `sets` holds the SPS's
// sets before idx. Nothing when it does not parse or refers to a set that is
// not there.
std::optional<HevcStRps> read_hevc_st_rps(BitReader& r, size_t idx, size_t num_sets,
                                         const std::vector<HevcStRps>& sets);
// A signed Exp-Golomb code.
std::optional<int32_t> read_se(BitReader& r);

struct SliceInfo {
  bool has_poc_lsb = false;
  uint32_t poc_lsb = 0;
  uint32_t frame_num = 0;
  bool first_mb_is_zero = false;
  bool is_idr = false;
  bool bottom_field = false;
};

// The whole NAL unit, header byte(s) included.
std::optional<AvcSpsInfo> parse_avc_sps(ByteSpan unit);
std::optional<HevcSpsInfo> parse_hevc_sps(ByteSpan unit);
// `head`: the first min(unit length, 48) bytes of a slice unit, header included.
std::optional<SliceInfo> parse_avc_slice_header(ByteSpan head, const AvcSpsInfo& sps);

// Bytes of a unit's start that the plausibility test and slice parsing see.
inline constexpr size_t kNalHeadBytes = 48;

// Whether a unit whose prefix claims `length` bytes, starting with `head` (its
// first min(length, 48) bytes), can be what its header says.
bool nal_is_plausible(bool is_hevc, ByteSpan head, uint64_t length, const AvcSpsInfo* sps, size_t pps_count);

// The header shapes the media-data walk accepts as a unit of each kind.
inline bool avc_header_shape(uint8_t b0) {
  unsigned t = b0 & 0x1F;
  return b0 < 0x80 && (t == 1 || (t >= 5 && t <= 12));
}
inline bool hevc_header_shape(uint8_t b0, uint8_t b1) {
  return (b0 & 0x81) == 0 && b0 <= 0x50 && b1 <= 7 && (b1 & 7) != 0;
}

}  // namespace zelto
