#pragma once
// Whole slice headers of H.264 and H.265 read under given parameter sets.
// A slice header is only readable with the parameter sets its encoder wrote:
// the picture parameter set it names must be there, its fields must take the
// widths and ranges those sets give, and it must end where the sets say the
// slice data begins (H.265's byte alignment, H.264's CABAC alignment ones).
// The index rebuild uses that to tell whether a donor's parameter sets belong
// to a headless video at all, and to recognise a picture's first unit after
// a stretch of other data (audio) with one unit alone.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mp4rebuild/nal.hpp"

namespace zelto {

struct AvcPpsInfo {
  uint32_t id = 0, sps_id = 0;
  bool cabac = false;
  bool bottom_field_pic_order = false;
  std::array<uint32_t, 2> num_ref_idx_default{};  // minus 1, as coded
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  bool deblocking_control = false;
  bool redundant_pic_cnt = false;
  bool transform_8x8 = false;  // transform_8x8_mode_flag (absent: false)
};

struct HevcPpsInfo {
  uint32_t id = 0, sps_id = 0;
  bool dependent_slices = false;
  bool output_flag = false;
  uint32_t extra_slice_header_bits = 0;
  bool cabac_init_present = false;
  std::array<uint32_t, 2> num_ref_idx_default{};  // minus 1, as coded
  int32_t init_qp_minus26 = 0;
  bool slice_chroma_qp_offsets = false;
  bool weighted_pred = false, weighted_bipred = false;
  bool tiles = false, wavefronts = false;
  uint32_t tile_columns = 1, tile_rows = 1;
  bool loop_filter_across_slices = false;
  bool deblocking_override = false, deblocking_disabled = false;
  bool lists_modification = false;
  bool header_extension = false;
  bool chroma_qp_offset_list = false;
};

// Whole units, header byte(s) included. Nothing when the set does not parse
// or uses a feature whose slice syntax is not read here (H.264 slice groups;
// H.265 multilayer, 3D and screen-content extensions).
std::optional<AvcPpsInfo> parse_avc_pps(ByteSpan unit);
std::optional<HevcPpsInfo> parse_hevc_pps(ByteSpan unit);

// The parameter sets of one stream, parsed and found by id.
class ParamSets {
 public:
  ParamSets() = default;
  ParamSets(VideoKind kind, const std::vector<Bytes>& sps, const std::vector<Bytes>& pps);
  VideoKind kind() const { return kind_; }
  // Whether any slice can be read: at least one SPS and PPS parsed (H.265:
  // with the whole SPS read).
  bool usable() const;

  const AvcSpsInfo* avc_sps(uint32_t id) const;
  const AvcPpsInfo* avc_pps(uint32_t id) const;
  const HevcSpsInfo* hevc_sps(uint32_t id) const;
  const HevcPpsInfo* hevc_pps(uint32_t id) const;

 private:
  VideoKind kind_ = VideoKind::H264;
  std::vector<AvcSpsInfo> avc_sps_;
  std::vector<AvcPpsInfo> avc_pps_;
  std::vector<HevcSpsInfo> hevc_sps_;
  std::vector<HevcPpsInfo> hevc_pps_;
};

// What a readable slice header says.
struct SliceFacts {
  bool first_in_picture = false;  // H.264 first_mb_in_slice 0; H.265 first_slice_segment_in_pic_flag
  bool idr = false;
  bool reference = true;           // H.264 nal_ref_idc not 0
  uint32_t slice_type = 0;         // H.264 modulo 5
  uint32_t frame_num = 0;          // H.264
  uint32_t max_frame_num = 1;      // H.264: 2^log2_max_frame_num
  bool has_poc_lsb = false;
  uint32_t poc_lsb = 0;
  uint32_t max_poc_lsb = 1;        // 2^log2_max_poc_lsb
  // H.265: entry points the slice carries, and how many a slice that covers
  // the whole picture must carry (none when the PPS has neither tiles nor
  // wavefronts, or both).
  uint32_t entry_points = 0;
  std::optional<uint32_t> whole_picture_entry_points;
  // H.264: where the slice sits and how its data is read.
  uint32_t first_mb = 0;    // first_mb_in_slice
  uint32_t pps_id = 0;
  bool field_pic = false;
  int32_t slice_qp = 0;     // SliceQPY
  uint64_t data_bit = 0;    // the slice data's first bit in the unit's RBSP (after the header byte)
};

// Bytes of a slice unit that the header reader looks at: a header with
// thousands of entry points is no camera's.
inline constexpr size_t kSliceHeaderBytes = 4096;

// The header of the slice unit `unit` (its first bytes, header byte(s)
// included; `length` is the unit's whole length), or nothing when it is not
// a slice or cannot be read with these parameter sets.
std::optional<SliceFacts> read_slice_header(ByteSpan unit, uint64_t length, const ParamSets& sets);

}  // namespace zelto
