// Arbitrary bytes into the LZFSE decoder (raw, LZVN and entropy-coded
// blocks). The first two bytes give the output length. Nothing may crash or
// read outside its input; the answer never passes the output, and a shorter
// output holds a prefix of a longer one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compress/lzfse.hpp"
#include "fuzz_support.hpp"

namespace fuzz_lzfse_local {

ZELTO_FUZZ_TARGET(fuzz_lzfse) {
  if (size < 2) return 0;
  const size_t cap = (size_t{data[0]} << 8 | data[1]) * 16;
  const zelto::ByteSpan in(data + 2, size - 2);
  std::vector<uint8_t> out(cap), half(cap / 2);
  size_t n = 0;
  try {
    n = zelto::lzfse_decode(in, out);
  } catch (const zelto::CoreError&) {
    return 0;
  }
  zelto::fuzz::check(n <= cap);
  const size_t m = zelto::lzfse_decode(in, half);
  zelto::fuzz::check(m == std::min(n, half.size()) && std::equal(half.begin(), half.begin() + m, out.begin()));
  return 0;
}

}  // namespace fuzz_lzfse_local
