#pragma once
// Compressed pieces as file systems store them, made with the libraries' and
// tools' own compressors: zlib streams, Zstandard frames and Btrfs LZO
// containers (one LZO1X stream per 4 KiB page).

#include <cstdint>

#include "source/binary.hpp"
#include "types/enums.hpp"

namespace zelto::test {

Bytes zlib_pack(ByteSpan data, int level);
Bytes zstd_pack(ByteSpan data, int level);
// Pages compressed by lzop at `level` (1..9); fails the test when lzop is
// missing or stores a page uncompressed (give it compressible data).
Bytes lzo_pack_lzop(ByteSpan data, int level);
// Pages as literal-only LZO1X streams: no tool needed, valid for any data.
Bytes lzo_pack_literal(ByteSpan data);
// zlib level 6, zstd level 3, LZO from lzop at level 3.
Bytes pack(Codec codec, ByteSpan data);

}  // namespace zelto::test
