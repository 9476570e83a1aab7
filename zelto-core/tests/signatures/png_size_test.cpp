/*
 * Checks how size_png walks a PNG chunk by chunk from the signature to IEND. Reaching IEND within
 * the largest size gives high; a walk that stops earlier gives low at the end of the last good
 * chunk, provided an IDAT was passed. Builders make chunks with valid CRCs, and the tests then
 * cut, alter or enlarge them. Sparse sources stand in for pictures of many megabytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "signatures/leading_formats.hpp"
#include "support/carve_builders.hpp"
#include "support/tools.hpp"
#include "support/faulty_source.hpp"

namespace zelto::test {
namespace {

using test::MiB;

// Takes its own copy, so the caller's chunk stays whole. The stored CRC is not updated, which is
// what makes the changed chunk invalid.
Bytes with_byte(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

TEST(PngSize, ChunkWalkTable) {
  const Bytes sig = png_signature();
  const Bytes ihdr = png_chunk("IHDR", 13);  // 25 bytes
  const Bytes idat = png_chunk("IDAT", 100);  // 112 bytes
  const Bytes iend = png_chunk("IEND", 0);    // 12 bytes
  Bytes cut_last = concat({sig, ihdr, idat, png_chunk("IDAT", 50)});
  // Drops the last CRC byte of the second IDAT, so that chunk is not whole and the answer falls
  // back to the end of the first.
  cut_last.pop_back();
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_size;
    std::string want;
  };
  // A chunk takes 12 bytes besides its data, so the signature, IHDR and IDAT end at 8 + 25 + 112 =
  // 145, and IEND brings that to 157. IHDR must fit within the largest size (33 bytes do not fit
  // in 32), but a later chunk that crosses it is still counted whole.
  const std::vector<Case> cases = {
      {"complete, junk after it", concat({sig, ihdr, idat, iend, random_bytes(100, 1)}), 8ull << 30, "png 157 high"},
      {"ancillary chunks are walked", concat({sig, ihdr, png_chunk("tEXt", 9), idat, iend}), 8ull << 30,
       "png 178 high"},
      {"ends after IDAT without IEND", concat({sig, ihdr, idat, Bytes{0, 0, 0}}), 8ull << 30, "png 145 low"},
      {"garbage after IDAT", concat({sig, ihdr, idat, random_bytes(64, 2)}), 8ull << 30, "png 145 low"},
      {"no IDAT before the cut", concat({sig, ihdr, png_chunk("tEXt", 9)}), 8ull << 30, "none"},
      {"first chunk not IHDR", concat({sig, png_chunk("IHDX", 13), idat, iend}), 8ull << 30, "none"},
      {"lower-case third type letter ends the walk", concat({sig, ihdr, idat, png_chunk("IEnD", 0)}), 8ull << 30,
       "png 145 low"},
      {"a type byte that is not a letter ends the walk", concat({sig, ihdr, idat, png_chunk("IE1D", 0)}),
       8ull << 30, "png 145 low"},
      {"IHDR beyond the largest size", concat({sig, ihdr, idat, iend}), 32, "none"},
      {"a chunk crossing the largest size: low, up to that chunk's end", concat({sig, ihdr, idat, iend}), 100,
       "png 145 low"},
      {"IEND crossing the largest size", concat({sig, ihdr, idat, iend}), 150, "png 157 low"},
      {"a chunk running past the source end", cut_last, 8ull << 30, "png 145 low"},
      {"signature alone", sig, 8ull << 30, "none"},
      // Every chunk's CRC is checked: a chunk whose bytes changed ends the
      // file at the chunk before it.
      {"a chunk's bytes overwritten", concat({sig, ihdr, idat, with_byte(idat, 40, 0x99), iend}), 8ull << 30,
       "png 145 low"},
      {"first chunk's CRC wrong", concat({sig, with_byte(ihdr, 12, 0x99), idat, iend}), 8ull << 30, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(size_png(MemorySource(c.data), 0, c.max_size)), c.want);
  }
}

TEST(PngSize, LengthAbove128MiBEndsTheWalk) {
  Bytes b = concat({png_signature(), png_chunk("IHDR", 13), png_chunk("IDAT", 10)});
  ByteWriter huge;
  huge.be32(128 * MiB + 1).raw("IDAT");
  // 200 MiB could hold the announced chunk, so the end of the source is not what stops the walk.
  SparseSource src(200 * MiB);
  src.put(0, b).put(b.size(), huge.b);
  EXPECT_EQ(describe(size_png(src, 0, 8ull << 30)), "png " + std::to_string(b.size()) + " low");
}

// A PNG cut before IEND is kept only when it is at most 64 MiB long.
TEST(PngSize, CutPngLongerThan64MiBGivesNoMatch) {
  const Bytes head = concat({png_signature(), png_chunk("IHDR", 13)});
  for (const uint64_t idat : {60 * MiB, 70 * MiB}) {
    SCOPED_TRACE(idat);
    ByteWriter chunk;
    chunk.be32(idat).raw("IDAT");
    // The 12 bytes are the chunk's length, type and CRC. For 60 MiB the picture ends at 60 MiB +
    // 45.
    const uint64_t end = head.size() + idat + 12;
    // The chunk's data is zeros, closed by their CRC-32.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>("IDAT"), 4);
    const Bytes zeros(MiB, 0);
    // A PNG CRC covers the type and the data but not the length. Feeding the zeros in 1 MiB pieces
    // gives the same value as one pass without a buffer of 70 MiB.
    for (uint64_t left = idat; left > 0; left -= std::min<uint64_t>(left, MiB))
      crc = crc32(crc, zeros.data(), static_cast<uInt>(std::min<uint64_t>(left, MiB)));
    ByteWriter tail;
    tail.be32(crc);
    // The five bytes after the chunk are too few for another chunk's length and type, so the walk
    // ends there without an IEND.
    SparseSource src(end + 5);
    src.put(0, head).put(head.size(), chunk.b).put(end - 4, tail.b);
    EXPECT_EQ(describe(size_png(src, 0, 8ull << 30)), idat < 64 * MiB ? "png " + std::to_string(end) + " low" : "none");
  }
}

TEST(PngSize, ReadErrorGivesNoMatch) {
  const Bytes file = png_file(5000);
  FaultySource src(file);
  // The chunks before this point are whole and would give a low answer if the source ended here; a
  // read error gives none instead.
  src.fail_range(file.size() - 12, 1);  // the IEND head
  EXPECT_EQ(describe(size_png(src, 0, 8ull << 30)), "none");
}

}  // namespace
}  // namespace zelto::test
