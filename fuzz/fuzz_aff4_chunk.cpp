// One stored chunk of an AFF4 stream decoded by each method. The first byte
// picks the method, the next two the chunk size (1 to 65536); the rest is the
// stored chunk. Nothing may crash, and no answer may exceed the chunk size.

#include <cstddef>
#include <cstdint>

#include "aff4/reader.hpp"
#include "fuzz_support.hpp"

namespace fuzz_aff4_chunk_local {

ZELTO_FUZZ_TARGET(fuzz_aff4_chunk) {
  if (size < 3) return 0;
  const auto method = static_cast<zelto::Aff4Compression>(data[0] % 5);
  const uint64_t chunk_size = (uint64_t{data[1]} | uint64_t{data[2]} << 8) + 1;
  try {
    zelto::Bytes out = zelto::decode_aff4_chunk(method, zelto::ByteSpan(data + 3, size - 3), chunk_size);
    zelto::fuzz::check(out.size() <= chunk_size);
  } catch (const zelto::CoreError&) {
  }
  return 0;
}

}  // namespace fuzz_aff4_chunk_local
