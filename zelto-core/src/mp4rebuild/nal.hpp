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
  bool operator==(const AvcSpsInfo&) const = default;
};

struct HevcSpsInfo {
  uint32_t width = 0, height = 0;  // after the conformance window
  std::array<uint8_t, 12> profile_tier_level{};  // the general part, as stored
  uint32_t chroma_format_idc = 0;
  uint32_t luma_bit_depth = 0, chroma_bit_depth = 0;
  bool operator==(const HevcSpsInfo&) const = default;
};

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
