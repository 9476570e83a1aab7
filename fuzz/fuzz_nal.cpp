// Arbitrary bytes into the H.264/H.265 unit readers: both SPS parsers, the
// slice-header reader under the SPS the input itself may carry, the
// plausibility test of both kinds, both PPS parsers and the whole slice-header
// reader under parameter sets cut from the input, and the intra slice data
// reader under them. Nothing may crash or read past the bytes; an intra slice
// read lies inside its picture;
// a parsed H.264 SPS has an order-count size only with order-count type 0.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "mp4rebuild/intra_slice.hpp"
#include "mp4rebuild/nal.hpp"
#include "mp4rebuild/slice_header.hpp"

namespace fuzz_nal_local {

ZELTO_FUZZ_TARGET(fuzz_nal) {
  using namespace zelto;
  const ByteSpan in(data, size);
  (void)strip_emulation_prevention(in);
  auto avc = parse_avc_sps(in);
  if (avc) fuzz::check(avc->pic_order_cnt_type == 0 || avc->log2_max_poc_lsb == 0);
  (void)parse_hevc_sps(in);
  // The same bytes as an H.264 slice head under a fixed SPS and under the
  // input's own, and as units of both kinds.
  AvcSpsInfo fixed;
  fixed.log2_max_frame_num = 16;
  fixed.log2_max_poc_lsb = 16;
  fixed.frame_mbs_only = size % 2 == 0;
  const ByteSpan head = in.first(size < kNalHeadBytes ? size : kNalHeadBytes);
  (void)parse_avc_slice_header(head, fixed);
  if (avc) (void)parse_avc_slice_header(head, *avc);
  for (bool hevc_kind : {false, true}) {
    (void)nal_is_plausible(hevc_kind, head, size, nullptr, 0);
    (void)nal_is_plausible(hevc_kind, head, size, avc ? &*avc : &fixed, size % 7);
  }
  // The same bytes as parameter sets and slices: the input split in three
  // (SPS, PPS, slice), the sets parsed and a slice header read under them,
  // for both kinds, whole and cut short.
  if (size >= 3) {
    const size_t a = data[0] % (size - 2) + 1, b = data[1] % (size - a - 1) + 1;
    const ByteSpan sps_part = in.subspan(2, a), pps_part = in.subspan(2 + a, std::min(b, size - 2 - a));
    const ByteSpan slice = in.subspan(std::min(size, 2 + a + b));
    (void)parse_avc_pps(in);
    (void)parse_hevc_pps(in);
    for (VideoKind kind : {VideoKind::H264, VideoKind::H265}) {
      const std::vector<Bytes> sps{Bytes(sps_part.begin(), sps_part.end())};
      const std::vector<Bytes> pps{Bytes(pps_part.begin(), pps_part.end())};
      const ParamSets sets(kind, sps, pps);
      (void)sets.usable();
      auto f = read_slice_header(slice, slice.size(), sets);
      if (f) fuzz::check(f->entry_points <= f->whole_picture_entry_points.value_or(UINT32_MAX));
      (void)read_slice_header(slice, slice.size() + 1000, sets);
      if (auto span = read_intra_slice(slice, sets))
        fuzz::check(span->mbs >= 1 && uint64_t{span->first_mb} + span->mbs <= span->pic_mbs);
    }
  }
  return 0;
}

}  // namespace fuzz_nal_local
