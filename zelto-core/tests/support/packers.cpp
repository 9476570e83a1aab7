#include "support/packers.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

#include "support/lzo_builder.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace {
constexpr size_t kPage = 4096;
}

Bytes zlib_pack(ByteSpan data, int level) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(n);
  return out;
}

Bytes zstd_pack(ByteSpan data, int level) {
  Bytes out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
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
