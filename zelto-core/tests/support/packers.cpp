#include "support/packers.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/lzo_builder.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace {
constexpr size_t kPage = 4096;
}

// The packers compress into room as large as the data's bound, left
// uninitialised (a test packs 64 MiB of zeros into a few KB: zeroing the
// room would fault in and clear all of it), and hand out only the bytes the
// compressor wrote.
Bytes zlib_pack(ByteSpan data, int level) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  const auto room = std::make_unique_for_overwrite<uint8_t[]>(n);
  const int rc = compress2(room.get(), &n, data.data(), static_cast<uLong>(data.size()), level);
  EXPECT_EQ(rc, Z_OK);
  if (rc != Z_OK) return Bytes(n);
  return Bytes(room.get(), room.get() + n);
}

Bytes zstd_pack(ByteSpan data, int level) {
  const size_t bound = ZSTD_compressBound(data.size());
  const auto room = std::make_unique_for_overwrite<uint8_t[]>(bound);
  const size_t n = ZSTD_compress(room.get(), bound, data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  if (ZSTD_isError(n)) return {};
  return Bytes(room.get(), room.get() + n);
}

Bytes lzo_pack_lzop(ByteSpan data, int level) {
  require_tool("lzop");
  std::vector<Bytes> pages;
  for (size_t off = 0; off < data.size(); off += kPage)
    pages.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                       data.begin() + static_cast<std::ptrdiff_t>(std::min(off + kPage, data.size())));
  if (pages.empty()) return BtrfsLzoBuilder().build();
  const auto blocks = parse_lzop(run_lzop(pages, level));
  EXPECT_EQ(blocks.size(), pages.size());
  BtrfsLzoBuilder b;
  for (const auto& blk : blocks) {
    EXPECT_FALSE(blk.stored) << "lzop kept a page uncompressed";
    b.segment(blk.data);
  }
  return b.build();
}

Bytes lzo_pack_literal(ByteSpan data) {
  BtrfsLzoBuilder b;
  for (size_t off = 0; off < data.size(); off += kPage)
    b.segment(lzo_literal_stream(data.subspan(off, std::min(kPage, data.size() - off))));
  return b.build();
}

Bytes pack(Codec codec, ByteSpan data) {
  switch (codec) {
    case Codec::Zlib: return zlib_pack(data, 6);
    case Codec::Zstd: return zstd_pack(data, 3);
    case Codec::Lzo: return lzo_pack_lzop(data, 3);
  }
  ADD_FAILURE() << "no such codec";
  return {};
}

}  // namespace zelto::test
