#include "compress/packed.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "limits.hpp"
#include "support/lzo_builder.hpp"
#include "support/packers.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::BtrfsLzoBuilder;

using test::pack;
using test::zlib_pack;
using test::zstd_pack;
Bytes lzo_pack(ByteSpan data) { return test::lzo_pack_literal(data); }

const Codec kCodecs[] = {Codec::Zlib, Codec::Zstd, Codec::Lzo};

Bytes slice(const Bytes& b, size_t off, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + n));
}
Bytes packed_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs f and answers the display text of the CoreError it threw, or nothing.
std::optional<std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), CoreError::Kind::Io);
    if (e.io_error()) {
      EXPECT_EQ(e.io_error()->kind, IoKind::InvalidData);
    }
    return e.display();
  }
  return std::nullopt;
}

std::string unreadable(Codec c) {
  return "erro de E/S: extensão comprimida ilegível (" + codec_name(c) + ")";
}

TEST(Packed, CodecNamesAndCodes) {
  EXPECT_EQ(codec_name(Codec::Zlib), "zlib");
  EXPECT_EQ(codec_name(Codec::Zstd), "zstd");
  EXPECT_EQ(codec_name(Codec::Lzo), "lzo");
  EXPECT_EQ(static_cast<int>(Codec::Zlib), 0);
  EXPECT_EQ(static_cast<int>(Codec::Zstd), 1);
  EXPECT_EQ(static_cast<int>(Codec::Lzo), 2);
  EXPECT_EQ(unreadable_piece(Codec::Zstd).display(), "erro de E/S: extensão comprimida ilegível (zstd)");
}

TEST(Packed, LibraryCompressedPiecesReadBackExactly) {
  const Bytes text = test::text_bytes(131072, 1);
  Bytes mixed = test::text_bytes(50000, 2);
  mixed = packed_cat(mixed, test::random_bytes(30000, 3));
  mixed.resize(mixed.size() + 51072, 0);
  struct Case {
    std::string name;
    Codec codec;
    Bytes stored;
    Bytes data;
  };
  std::vector<Case> cases;
  for (int level : {1, 6, 9}) {
    cases.push_back({"zlib level " + std::to_string(level) + " text", Codec::Zlib, zlib_pack(text, level), text});
    cases.push_back({"zlib level " + std::to_string(level) + " mixed", Codec::Zlib, zlib_pack(mixed, level),
                     mixed});
  }
  for (int level : {1, 3, 19}) {
    cases.push_back({"zstd level " + std::to_string(level) + " text", Codec::Zstd, zstd_pack(text, level), text});
    cases.push_back({"zstd level " + std::to_string(level) + " mixed", Codec::Zstd, zstd_pack(mixed, level),
                     mixed});
  }
  cases.push_back({"lzo text", Codec::Lzo, lzo_pack(text), text});
  cases.push_back({"lzo mixed", Codec::Lzo, lzo_pack(mixed), mixed});
  cases.push_back({"zlib empty", Codec::Zlib, zlib_pack({}, 6), {}});
  cases.push_back({"zstd empty", Codec::Zstd, zstd_pack({}, 3), {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inflate_packed(c.codec, c.stored, c.data.size()), c.data);
    EXPECT_EQ(inflate_packed_prefix(c.codec, c.stored, c.data.size()), c.data);
    EXPECT_EQ(inflate_packed_window(c.codec, c.stored, c.data.size(), 0, c.data.size()), c.data);
  }
}

TEST(Packed, ZstdFrameWrittenByTheCommandLineTool) {
  ASSERT_NO_FATAL_FAILURE(test::require_tool("zstd"));
  test::TempDir tmp;
  const Bytes data = test::text_bytes(131072, 4);
  test::write_file(tmp / "in", data);
  test::run("zstd -q -19 --no-check '" + (tmp / "in").string() + "' -o '" + (tmp / "in.zst").string() + "'");
  test::run("zstd -q -1 --check '" + (tmp / "in").string() + "' -o '" + (tmp / "sum.zst").string() + "'");
  EXPECT_EQ(inflate_packed(Codec::Zstd, test::read_file(tmp / "in.zst"), data.size()), data);
  EXPECT_EQ(inflate_packed(Codec::Zstd, test::read_file(tmp / "sum.zst"), data.size()), data);
}

TEST(Packed, WindowsOfAPiece) {
  const Bytes data = test::text_bytes(131072, 5);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes stored = pack(codec, data);
    struct Case {
      const char* name;
      uint64_t ram_len, skip, len;
      Bytes want;
    };
    const Case cases[] = {
        {"inflated bytes 4096 to 12287", 131072, 4096, 8192, slice(data, 4096, 8192)},
        {"the last byte", 131072, 131071, 1, slice(data, 131071, 1)},
        {"nothing at the end", 131072, 131072, 0, {}},
        {"nothing at the start", 131072, 0, 0, {}},
        {"nothing in the middle", 131072, 4000, 0, {}},
        {"a window of a shorter recorded length", 65536, 1000, 64536, slice(data, 1000, 64536)},
        {"odd offsets", 131072, 12345, 54321, slice(data, 12345, 54321)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(inflate_packed_window(codec, stored, c.ram_len, c.skip, c.len), c.want);
    }
    // The whole piece cut to a shorter recorded length.
    EXPECT_EQ(inflate_packed(codec, stored, 5000), slice(data, 0, 5000));
    EXPECT_EQ(inflate_packed_prefix(codec, stored, 70000), slice(data, 0, 70000));
  }
}

TEST(Packed, StreamsShorterThanThePieceReadAsZeros) {
  const Bytes data = test::text_bytes(10000, 6);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes stored = pack(codec, data);
    EXPECT_EQ(inflate_packed(codec, stored, 16384), packed_cat(data, Bytes(6384, 0)));
    EXPECT_EQ(inflate_packed_window(codec, stored, 16384, 9000, 4000), packed_cat(slice(data, 9000, 1000), Bytes(3000, 0)));
    EXPECT_EQ(inflate_packed_window(codec, stored, 16384, 12000, 4384), Bytes(4384, 0));
    // The prefix form answers what exists, unpadded.
    EXPECT_EQ(inflate_packed_prefix(codec, stored, 16384), data);
  }
  // An LZO container whose headers end early (the stored bytes ended at a
  // segment boundary) reads its missing pages as zeros too.
  const Bytes two_pages = test::text_bytes(8192, 7);
  const Bytes stored = lzo_pack(two_pages);
  EXPECT_EQ(inflate_packed(Codec::Lzo, stored, 16384), packed_cat(two_pages, Bytes(8192, 0)));
}

TEST(Packed, DamagedPiecesFailWithTheCodecMessage) {
  const Bytes data = test::text_bytes(65536, 8);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes good = pack(codec, data);
    struct Case {
      std::string name;
      Bytes stored;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"garbage", test::random_bytes(5000, 9)},
        {"text instead of a stream", Bytes(data.begin(), data.begin() + 3000)},
        {"first half", slice(good, 0, good.size() / 2)},
        {"all but one byte", slice(good, 0, good.size() - 1)},
        {"three bytes", slice(good, 0, 3)},
    };
    if (codec == Codec::Lzo) {
      // A first segment whose stream starts with a match: nothing to copy from.
      cases.push_back({"match with no history", BtrfsLzoBuilder().segment(Bytes{0x20 | 5, 0x04, 0x00, 17, 0, 0}).build()});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(error_of([&] { inflate_packed(codec, c.stored, data.size()); }), unreadable(codec));
    }
  }
  // The trailing checksum: a zlib stream with a wrong Adler-32 decodes to the
  // right bytes but is not a valid stream.
  Bytes z = zlib_pack(data, 6);
  z.back() ^= 1;
  EXPECT_EQ(error_of([&] { inflate_packed(Codec::Zlib, z, data.size()); }), unreadable(Codec::Zlib));
  // A zstd frame with a content checksum that does not match.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  Bytes zs(ZSTD_compressBound(data.size()));
  zs.resize(ZSTD_compress2(cctx, zs.data(), zs.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(inflate_packed(Codec::Zstd, zs, data.size()), data);
  zs.back() ^= 1;
  EXPECT_EQ(error_of([&] { inflate_packed(Codec::Zstd, zs, data.size()); }), unreadable(Codec::Zstd));
}

TEST(Packed, WindowReadsDecodeOnlyWhatTheyNeed) {
  // Damage after the window is never reached by a window read; the whole
  // piece still fails. Large enough for several zstd blocks, since a block
  // is decoded whole or not at all.
  const Bytes data = test::text_bytes(512u << 10, 10);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes good = pack(codec, data);
    const Bytes cut = slice(good, 0, good.size() * 3 / 4);
    EXPECT_EQ(inflate_packed_window(codec, cut, data.size(), 100, 1000), slice(data, 100, 1000));
    EXPECT_EQ(inflate_packed_prefix(codec, cut, 1100), slice(data, 0, 1100));
    EXPECT_EQ(error_of([&] { inflate_packed(codec, cut, data.size()); }), unreadable(codec));
  }
}

TEST(Packed, HostileLengthsFailAsInvalidData) {
  const Bytes data = test::text_bytes(8192, 11);
  const uint64_t cap = limits::kMaxPackedPiece;
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes stored = pack(codec, data);
    struct Case {
      const char* name;
      std::function<Bytes()> call;
    };
    const Case cases[] = {
        {"piece above the cap", [&] { return inflate_packed(codec, stored, cap + 1); }},
        {"piece of 2^64 - 1", [&] { return inflate_packed(codec, stored, UINT64_MAX); }},
        {"prefix above the cap", [&] { return inflate_packed_prefix(codec, stored, cap + 1); }},
        {"window of a piece above the cap", [&] { return inflate_packed_window(codec, stored, cap + 1, 0, 1); }},
        {"skip past the piece", [&] { return inflate_packed_window(codec, stored, 8192, 8193, 0); }},
        {"window past the piece", [&] { return inflate_packed_window(codec, stored, 8192, 4096, 4097); }},
        {"length past the piece", [&] { return inflate_packed_window(codec, stored, 8192, 0, 8193); }},
        {"skip and length that wrap", [&] { return inflate_packed_window(codec, stored, 8192, 2, UINT64_MAX); }},
        {"huge skip", [&] { return inflate_packed_window(codec, stored, 8192, UINT64_MAX, 1); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(error_of([&] { c.call(); }), unreadable(codec));
    }
    // The cap itself is a valid length.
    EXPECT_EQ(inflate_packed_window(codec, stored, cap, 0, 8192), data);
  }
}

TEST(Packed, CompressionBombsStopAtTheCap) {
  // 64 MiB of zeros in a few kilobytes, recorded as a 4 KiB piece.
  const Bytes zeros(64u << 20, 0);
  const Bytes z = zlib_pack(zeros, 9);
  const Bytes zs = zstd_pack(zeros, 3);
  ASSERT_LT(z.size(), 100000u);
  ASSERT_LT(zs.size(), 100000u);
  for (const auto& [codec, stored] : {std::pair{Codec::Zlib, &z}, std::pair{Codec::Zstd, &zs}}) {
    SCOPED_TRACE(codec_name(codec));
    // Decoding the whole stream would pass the largest piece: damage.
    EXPECT_EQ(error_of([&, c = codec, s = stored] { inflate_packed(c, *s, 4096); }), unreadable(codec));
    // The window form stops after its bytes.
    EXPECT_EQ(inflate_packed_window(codec, *stored, 4096, 0, 4096), Bytes(4096, 0));
  }
  // A stream a little longer than its recorded length is only cut.
  const Bytes data = test::text_bytes(20000, 12);
  EXPECT_EQ(inflate_packed(Codec::Zlib, zlib_pack(data, 6), 10000), slice(data, 0, 10000));
  EXPECT_EQ(inflate_packed(Codec::Zstd, zstd_pack(data, 6), 10000), slice(data, 0, 10000));
}

TEST(Packed, ZstdFramesWithAWindowBeyondThePieceCapAreRefused) {
  // Streaming compression without a known size keeps the declared window.
  const Bytes data = test::text_bytes(100000, 13);
  auto frame = [&](int window_log) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    Bytes out(ZSTD_compressBound(data.size()) + 1024);
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer ib{data.data(), data.size(), 0};
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue)));
    EXPECT_EQ(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(cctx);
    out.resize(ob.pos);
    return out;
  };
  const Bytes at_cap = frame(24);
  const Bytes beyond = frame(25);
  // The library on its own default limit reads both.
  for (const Bytes* f : {&at_cap, &beyond}) {
    Bytes plain(data.size());
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_outBuffer ob{plain.data(), plain.size(), 0};
    ZSTD_inBuffer ib{f->data(), f->size(), 0};
    EXPECT_EQ(ZSTD_decompressStream(d, &ob, &ib), 0u);
    ZSTD_freeDCtx(d);
    EXPECT_EQ(plain, data);
  }
  EXPECT_EQ(inflate_packed(Codec::Zstd, at_cap, data.size()), data);
  EXPECT_EQ(error_of([&] { inflate_packed(Codec::Zstd, beyond, data.size()); }), unreadable(Codec::Zstd));
}

TEST(Packed, LzoPiecesOfPagesFromLzop) {
  ASSERT_NO_FATAL_FAILURE(test::require_tool("lzop"));
  // A 128 KiB extent of real LZO1X pages; the window is the one a file system
  // would hand over for a file that shares the extent.
  const Bytes data = test::text_bytes(131072, 14);
  std::vector<Bytes> pages;
  for (size_t off = 0; off < data.size(); off += 4096) pages.push_back(slice(data, off, 4096));
  const auto blocks = test::parse_lzop(test::run_lzop(pages, 3));
  ASSERT_EQ(blocks.size(), pages.size());
  BtrfsLzoBuilder b;
  for (const auto& blk : blocks) {
    ASSERT_FALSE(blk.stored);
    b.segment(blk.data);
  }
  const Bytes stored = b.build();
  EXPECT_EQ(inflate_packed(Codec::Lzo, stored, data.size()), data);
  EXPECT_EQ(inflate_packed_window(Codec::Lzo, stored, 131072, 4096, 8192), slice(data, 4096, 8192));
}


// How many leading bytes of `out` are those of `data`, when everything after
// them is zero; nothing when `out` is anything else.
std::optional<size_t> data_then_zeros(const Bytes& out, const Bytes& data) {
  size_t k = 0;
  while (k < out.size() && k < data.size() && out[k] == data[k]) ++k;
  if (!std::all_of(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), [](uint8_t v) { return v == 0; }))
    return std::nullopt;
  return k;
}

TEST(Packed, CutStoredBytesEndTheStreamWithZeros) {
  // Text without zero bytes, so that decoded bytes and padding tell apart.
  const Bytes data = test::text_bytes(256u << 10, 15);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes good = pack(codec, data);
    struct Case {
      const char* name;
      size_t keep;      // stored bytes kept
      size_t at_least;  // decoded bytes expected at least
    };
    const Case cases[] = {
        {"three quarters", good.size() * 3 / 4, data.size() / 4},
        {"one byte short", good.size() - 1, 1},
        {"three bytes", 3, 0},
        {"nothing", 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes cut = slice(good, 0, c.keep);
      const Bytes out = inflate_packed_window(codec, cut, data.size(), 0, data.size(), StoredBytes::Cut);
      ASSERT_EQ(out.size(), data.size());
      const auto k = data_then_zeros(out, data);
      ASSERT_TRUE(k.has_value());
      EXPECT_GE(*k, c.at_least);
      // When bytes are missing, the same stored bytes taken as the whole
      // piece are damage.
      if (*k < data.size()) {
        EXPECT_EQ(error_of([&] { inflate_packed_window(codec, cut, data.size(), 0, data.size()); }), unreadable(codec));
      }
      // A window in the middle agrees with the window from the start.
      Bytes mid(1000);
      inflate_packed_into(codec, cut, data.size(), 5000, mid, StoredBytes::Cut);
      EXPECT_EQ(mid, slice(out, 5000, 1000));
    }
    // Cut stored bytes that hold the whole stream read as usual.
    EXPECT_EQ(inflate_packed_window(codec, good, data.size(), 0, data.size(), StoredBytes::Cut), data);
    // Damage stays damage when the stored bytes are cut too.
    Bytes bad = slice(good, 0, good.size() / 2);
    for (size_t i = 0; i < 64 && i < bad.size(); ++i) bad[i] ^= 0x5A;
    if (codec == Codec::Lzo) {
      // A first segment whose stream starts with a match: nothing to copy from.
      bad = BtrfsLzoBuilder().segment(Bytes{0x20 | 5, 0x04, 0x00, 17, 0, 0}).build();
    }
    EXPECT_EQ(error_of([&] { inflate_packed_window(codec, bad, data.size(), 0, 4096, StoredBytes::Cut); }),
              unreadable(codec));
  }
}

TEST(Packed, IntoTheCallersBuffer) {
  const Bytes data = test::text_bytes(131072, 16);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes stored = pack(codec, data);
    Bytes out(8192, 0xAA);
    inflate_packed_into(codec, stored, 131072, 4096, out);
    EXPECT_EQ(out, slice(data, 4096, 8192));
    // Bytes past the stream's end are written as zeros, never left as they were.
    Bytes tail(4096, 0xAA);
    inflate_packed_into(codec, stored, 140000, 129072, tail);
    EXPECT_EQ(tail, packed_cat(slice(data, 129072, 2000), Bytes(2096, 0)));
    Bytes big(8193);
    EXPECT_EQ(error_of([&] { inflate_packed_into(codec, stored, 8192, 0, big); }), unreadable(codec));
    EXPECT_EQ(error_of([&] { inflate_packed_into(codec, stored, limits::kMaxPackedPiece + 1, 0, out); }),
              unreadable(codec));
  }
}

}  // namespace
}  // namespace zelto
