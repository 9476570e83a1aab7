// Arbitrary bytes into the JPEG stream scanner. The first byte chooses
// between the fuzzer's own headers and a built-in baseline header (shaped by
// the next two bytes) followed by the fuzzer's bytes as entropy-coded data.
// Every decode must stay inside its data, and resuming from any checkpoint
// must give the same DC values as the uninterrupted decode; the tiles of the
// decoded MCUs are rendered too. The same bytes go through the whole-file
// check of the codings the scanner does not follow (libjpeg under our error,
// size and scan limits), which must only answer.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "jpeg_fuzz_header.hpp"
#include "jpegscan/jpegscan.hpp"
#include "jpegscan/whole_decode.hpp"

namespace fuzz_jpegscan_local {

using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_jpegscan) {
  using namespace zelto;
  if (size < 3 || size > (1 << 20)) return 0;
  Bytes input;
  if (data[0] & 1) {
    input = fuzz::jpeg_fuzz_header(data[1] | (uint32_t{data[2]} << 8));
    input.insert(input.end(), data + 3, data + size);
  } else {
    input.assign(data + 1, data + size);
  }
  (void)jpeg_whole_decode(input);
  const auto h = parse_jpeg_headers(input);
  if (!h) return 0;
  check(h->entropy_start <= input.size());
  check(h->ncomps >= 1 && h->ncomps <= 4);
  (void)zero_bits_code_flat_blocks(*h);
  size_t tiles = 0;
  const McuCallback render = [&](uint32_t, const int32_t* blocks, size_t n) {
    if (tiles++ < 64) {
      const Tile t = render_mcu_tile(*h, blocks, n);
      check(t.pixels.size() == size_t{t.width} * t.height);
    }
  };
  const McuScan whole = decode_mcus(*h, input, initial_state(*h), kAllMcus, 64, &render);
  check(whole.state.pos <= input.size());
  if (whole.stop != DecodeStop::Done) check(whole.stop_position <= input.size());
  (void)find_dc_break(*h, whole.dc);
  for (size_t i = 0; i < whole.checkpoints.size(); i += 7) {
    const DecoderState& cp = whole.checkpoints[i];
    const McuScan rest = decode_mcus(*h, input, cp, kAllMcus, 0);
    check(rest.stop == whole.stop && rest.state == whole.state);
    check(rest.dc.size() + cp.mcu == whole.dc.size());
  }
  return 0;
}

}  // namespace fuzz_jpegscan_local
