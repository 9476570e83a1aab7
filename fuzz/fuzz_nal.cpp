// Arbitrary bytes into the H.264/H.265 unit readers: both SPS parsers, the
// slice-header reader under the SPS the input itself may carry, and the
// plausibility test of both kinds. Nothing may crash or read past the bytes;
// a parsed H.264 SPS has an order-count size only with order-count type 0.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mp4rebuild/nal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  return 0;
}
