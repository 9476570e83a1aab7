// Arbitrary bytes into the LZO1X decoder, the Btrfs LZO container and the
// packed-piece window reader. The first byte picks the entry point, the next
// four the lengths, the rest is the data. Nothing may crash or read outside
// its input, and every answer must keep within its bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "compress/lzo.hpp"
#include "compress/packed.hpp"
#include "fuzz_support.hpp"

namespace fuzz_lzo_local {

using zelto::ByteSpan;

using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_lzo) {
  if (size < 5) return 0;
  const ByteSpan in(data, size);
  const uint32_t n = zelto::le32(in, 1);
  const ByteSpan body = in.subspan(5);
  switch (data[0] % 3) {
    case 0: {
      const uint64_t bound = n % 65536;
      const auto out = zelto::lzo1x_decompress(body, bound);
      if (out) {
        check(out->size() <= bound + zelto::kLzoSlack);
        // The bound only limits; a looser one decodes the same bytes.
        check(zelto::lzo1x_decompress(body, bound + 10000) == out);
      }
      break;
    }
    case 1: {
      const uint64_t expected = n % (1u << 18);
      const auto out = zelto::btrfs_lzo_decode(body, expected);
      if (out) {
        check(out->size() <= expected + zelto::kLzoSlack);
        // Asking for less decodes a prefix of the same bytes.
        const auto half = zelto::btrfs_lzo_decode(body, expected / 2);
        check(half.has_value());
        check(half->size() <= out->size() && std::equal(half->begin(), half->end(), out->begin()));
      }
      // Stored bytes known to be cut decode at least what whole ones do.
      const auto cut = zelto::btrfs_lzo_decode(body, expected, true);
      if (out) check(cut == out);
      if (cut) check(cut->size() <= expected + zelto::kLzoSlack);
      break;
    }
    case 2: {
      const auto codec = static_cast<zelto::Codec>(n % 3);
      // Lengths up to 256 KiB (twice a Btrfs extent) keep each run cheap.
      const uint64_t ram_len = (n >> 2) % (1u << 18);
      const uint64_t skip = (n >> 12) % (1u << 18);
      const uint64_t len = (n >> 22) * 97;
      try {
        const zelto::Bytes w = zelto::inflate_packed_window(codec, body, ram_len, skip, len);
        check(w.size() == len && skip + len <= ram_len);
      } catch (const zelto::CoreError&) {
      }
      try {
        const zelto::Bytes p = zelto::inflate_packed_prefix(codec, body, ram_len);
        check(p.size() <= ram_len);
      } catch (const zelto::CoreError&) {
      }
      break;
    }
  }
  return 0;
}

}  // namespace fuzz_lzo_local
