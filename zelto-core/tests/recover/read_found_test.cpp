/*
 * Checks what reading a found file gives, whether its data is a list of extents, a list of parts
 * or resident bytes: exact bytes, zeros, a short count or an error. A test builds a disk image
 * with Disk, describes a file over it with the small builder functions, and reads it through
 * read_found_bytes, once or in a loop. The expected bytes are put together separately from the
 * plain data. read_compressed_extent and FoundFileSource are held to the same results. An image is
 * finished before a source is made over it, since the pieces refer to it by offset.
 */
#include "recover/read_found.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "compress/packed.hpp"
#include "limits.hpp"
#include "support/faulty_source.hpp"
#include "support/lzo_builder.hpp"
#include "support/packers.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

const Codec kCodecs[] = {Codec::Zlib, Codec::Zstd, Codec::Lzo};

// Copies n bytes from off without a bounds check, so off + n must not exceed b.size().
Bytes slice(const Bytes& b, uint64_t off, uint64_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + n));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The full text expected when a packed piece cannot be decoded. Tests compare all of it, so junk
// bytes, lengths over the cap and windows outside the piece must end in this one message and
// differ only in the codec.
std::string unreadable(Codec c) { return "erro de E/S: extensão comprimida ilegível (" + codec_name(c) + ")"; }

// A disk image built piece by piece: random filler, then whatever a test
// places, each on a 512-byte boundary.
struct Disk {
  // These first 65536 bytes give runs at low offsets, such as 1000 or 8192, varied data to read
  // that cannot be mistaken for a zero fill.
  Bytes bytes = test::random_bytes(64u << 10, 1);
  uint64_t put(const Bytes& b) {
    // Rounds the size up to a multiple of 512: 70536 becomes 70656, and an aligned size stays as
    // it is. The padding is not zero, so a read that strays past a piece does not pass for the
    // zeros some tests expect.
    bytes.resize((bytes.size() + 511) / 512 * 512, 0x77);
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), b.begin(), b.end());
    return at;
  }
};

// The size is given apart from the data, so a test can make the file longer or shorter than what
// its runs, parts or resident bytes supply.
Found file_of(DataLoc data, uint64_t size) {
  Found f;
  f.name = "f";
  f.size = size;
  f.data = std::move(data);
  return f;
}
Found with_extents(std::vector<Extent> e, uint64_t size) { return file_of(DataLoc{DataLoc::Extents{std::move(e)}}, size); }
Found with_parts(std::vector<Part> p, uint64_t size) { return file_of(DataLoc{DataLoc::Parts{std::move(p)}}, size); }
Found with_resident(Bytes b, uint64_t size) { return file_of(DataLoc{DataLoc::Resident{std::move(b)}}, size); }

Part bytes_part(Bytes b) { return Part{Part::Bytes{std::move(b)}}; }
Part run_part(uint64_t offset, uint64_t len) { return Part{Part::Run{offset, len}}; }
Part zeros_part(uint64_t len) { return Part{Part::Zeros{len}}; }
// The braces at the call sites list, in order: offset in the source, stored length, decompressed
// length, bytes to skip after decompression, length of the window, and codec. Rows that leave out
// the codec use zlib streams.
Part packed_part(Packed p) { return Part{p}; }

// One call of read_found_bytes into a buffer of `n` bytes (filled with 0xEE
// first); answers the bytes it placed.
Bytes read_once(const ByteSource& src, const Found& f, uint64_t offset, size_t n) {
  // A byte that is counted as placed but was never written stays 0xEE, so the comparison fails
  // even where zeros are wanted.
  Bytes buf(n, 0xEE);
  buf.resize(read_found_bytes(src, f, offset, buf));
  return buf;
}

// The whole file read in steps of `step` bytes, looping as callers do.
Bytes read_all(const ByteSource& src, const Found& f, size_t step, uint64_t from = 0) {
  Bytes out, buf(step);
  // A short count is not the end, since a read may stop where a run or piece stops; only a count
  // of 0 ends the loop. The step must therefore be above zero, because an empty buffer also
  // answers 0.
  for (uint64_t at = from;;) {
    const size_t n = read_found_bytes(src, f, at, buf);
    if (n == 0) return out;
    EXPECT_LE(n, step);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    at += n;
  }
}

TEST(ReadFound, EdgeCasesOfTheDataLocations) {
  Disk disk;
  const Bytes data = test::text_bytes(131072, 2);
  const uint64_t z = disk.put(test::zlib_pack(data, 6));
  const uint64_t zlen = test::zlib_pack(data, 6).size();
  // This stream decompresses to 5000 bytes, while the pieces over it claim 131072. With skip 4096
  // and len 8192 it supplies 904 bytes and the other 7288 must be zeros; with skip 6000 it
  // supplies none.
  const Bytes short_data = test::text_bytes(5000, 3);
  const uint64_t zs = disk.put(test::zlib_pack(short_data, 6));
  const uint64_t zslen = test::zlib_pack(short_data, 6).size();
  // Serves the piece of len 0. Passing over that piece must not involve decoding it, because these
  // bytes would raise an error.
  const uint64_t garbage = disk.put(test::random_bytes(4000, 4));
  const MemorySource src(disk.bytes);
  const Bytes& d = disk.bytes;

  struct Case {
    std::string name;
    Found file;
    uint64_t offset;
    size_t n;
    Bytes want;
  };
  // The second run counts for only 5000 - 4096 = 904 bytes. File offset 4500 lies 404 bytes into
  // it, at disk offset 8192 + 404.
  const Found runs = with_extents({{0, 4096}, {8192, 4096}}, 5000);
  // Some rows guard the arithmetic. A run at 2^64 - 11 read from offset 50 would wrap to disk
  // offset 39, so the answer must be 0 and not the bytes found there. The rows also fix a
  // difference between kinds: a plain run past the source's end answers 0 and so ends the file,
  // while a packed piece there reads as zeros of its full length.
  const std::vector<Case> cases = {
      {"a read at exactly the size", runs, 5000, 100, {}},
      {"a read past the size", runs, 1u << 30, 100, {}},
      {"an empty buffer", runs, 0, 0, {}},
      {"100 bytes 10 before the size", with_extents({{0, 10000}}, 5000), 4990, 100, slice(d, 4990, 10)},
      {"2000 bytes at 3000 stop at the run's end", runs, 3000, 2000, slice(d, 3000, 1096)},
      {"a read at 4096 starts the second run, cut at the size", runs, 4096, 4096, slice(d, 8192, 904)},
      {"a read inside the second run", runs, 4500, 100, slice(d, 8192 + 404, 100)},
      {"a sparse run reads as zeros", with_extents({{0, 100}, {999999999, 100, true}}, 200), 120, 500,
       Bytes(80, 0)},
      {"runs shorter than the size end the file early", with_extents({{0, 100}}, 500), 100, 50, {}},
      {"a run past the source's end answers 0", with_extents({{1u << 30, 100}}, 100), 0, 100, {}},
      {"a run reaching past 2^64 answers 0", with_extents({{UINT64_MAX - 10, 100}}, 100), 50, 10, {}},
      {"a run at the source's end is short", with_extents({{d.size() - 10, 100}}, 100), 0, 100,
       slice(d, d.size() - 10, 10)},
      {"a huge run length counts up to the size", with_extents({{100, UINT64_MAX}, {0, 10}}, 300), 250, 100,
       slice(d, 350, 50)},
      {"runs of length 0 are passed over", with_extents({{0, 0}, {50, 10}, {0, 0}, {70, 10}}, 20), 10, 10,
       slice(d, 70, 10)},
      {"resident bytes", with_resident(slice(d, 0, 100), 100), 40, 1000, slice(d, 40, 60)},
      {"resident bytes shorter than the size: the bytes", with_resident(slice(d, 0, 100), 500), 90, 1000,
       slice(d, 90, 10)},
      {"resident bytes shorter than the size: then 0", with_resident(slice(d, 0, 100), 500), 100, 1000, {}},
      {"resident bytes longer than the size are cut", with_resident(slice(d, 0, 100), 50), 40, 1000,
       slice(d, 40, 10)},
      {"literal piece", with_parts({bytes_part({1, 2, 3, 4}), zeros_part(4)}, 8), 1, 100, {2, 3, 4}},
      {"zeros piece", with_parts({bytes_part({1, 2, 3, 4}), zeros_part(4)}, 8), 4, 100, Bytes(4, 0)},
      {"zeros piece cut at the size", with_parts({zeros_part(1000)}, 10), 5, 100, Bytes(5, 0)},
      {"run piece", with_parts({zeros_part(4), run_part(1000, 50)}, 54), 10, 100, slice(d, 1006, 44)},
      {"run piece past the source's end", with_parts({run_part(1u << 30, 50)}, 50), 0, 100, {}},
      {"pieces shorter than the size end the file early", with_parts({zeros_part(4)}, 100), 4, 100, {}},
      {"empty pieces are passed over", with_parts({bytes_part({}), zeros_part(0), bytes_part({9})}, 1), 0, 10, {9}},
      {"packed: ram_len 131072, skip 4096, len 8192", with_parts({packed_part({z, zlen, 131072, 4096, 8192})}, 8192),
       0, 100000, slice(data, 4096, 8192)},
      {"packed: a read inside the piece",
       with_parts({bytes_part({7}), packed_part({z, zlen, 131072, 4096, 8192})}, 8193), 1001, 50,
       slice(data, 4096 + 1000, 50)},
      {"packed: a stream shorter than skip + len gives its bytes, then zeros",
       with_parts({packed_part({zs, zslen, 131072, 4096, 8192})}, 8192), 0, 8192,
       cat({slice(short_data, 4096, 904), Bytes(8192 - 904, 0)})},
      {"packed: entirely past the stream's end", with_parts({packed_part({zs, zslen, 131072, 6000, 100})}, 100), 0,
       100, Bytes(100, 0)},
      {"packed: a piece past the source's end reads as zeros",
       with_parts({packed_part({1u << 30, 100, 4096, 0, 4096})}, 4096), 0, 4096, Bytes(4096, 0)},
      {"packed: len 0 pieces are passed over",
       with_parts({packed_part({garbage, 100, 4096, 0, 0}), bytes_part({5})}, 1), 0, 10, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_once(src, c.file, c.offset, c.n), c.want);
    // The bytes announced before reading are those that reads then give
    // in a row from the offset, up to what was asked.
    const uint64_t in_a_row = read_all(src, c.file, 4096, c.offset).size();
    // The announced count covers several reads: at offset 3000 of the two runs it is 2000,
    // although one read stops after 1096. Asking for 2^64 - 1 makes sure the limit is not found by
    // an addition that wraps.
    for (uint64_t asked : {uint64_t{0}, uint64_t{1}, uint64_t{c.n}, UINT64_MAX})
      EXPECT_EQ(found_bytes_available(src, c.file, c.offset, asked), std::min(in_a_row, asked)) << asked;
  }
}

TEST(ReadFound, SparseRunsAndZeroPiecesNeverTouchTheSource) {
  test::FaultySource src(Bytes(4096, 1));
  // The range covers the whole source, so a read that reaches it fails the test.
  src.fail_range(0, UINT64_MAX);
  EXPECT_EQ(read_once(src, with_extents({{0, 4096, true}}, 4096), 100, 1000), Bytes(1000, 0));
  EXPECT_EQ(read_once(src, with_parts({zeros_part(4096)}, 4096), 100, 1000), Bytes(1000, 0));
  EXPECT_EQ(read_once(src, with_parts({bytes_part({1, 2})}, 2), 0, 1000), Bytes({1, 2}));
  EXPECT_EQ(read_once(src, with_resident({3, 4}, 2), 0, 1000), Bytes({3, 4}));
  // The counter also catches a read whose error was swallowed or whose bytes were thrown away.
  EXPECT_EQ(src.reads(), 0u);
}

TEST(ReadFound, LibraryCompressedPiecesReadBackExactly) {
  // A file of a literal header, one compressed piece per codec and level,
  // zeros, a run and a trailing piece window: read whole in several step
  // sizes, and from offsets that fall inside pieces.
  const Bytes data = test::text_bytes(131072, 5);
  Disk disk;
  // Three bytes push the later pieces off round offsets: the first packed piece starts at file
  // offset 3, which is why the offsets below are written as 3 + n.
  const Bytes header = {'H', 'D', 'R'};
  const uint64_t raw = disk.put(test::text_bytes(3000, 6));
  // parts and want grow together. Whatever is appended to one needs its plain bytes appended to
  // the other in the same order, or the later comparisons shift.
  std::vector<Part> parts = {bytes_part(header)};
  Bytes want = header;
  struct Stored {
    std::string name;
    Codec codec;
    Bytes stored;
  };
  std::vector<Stored> stored;
  for (int level : {1, 6, 9}) stored.push_back({"zlib " + std::to_string(level), Codec::Zlib, test::zlib_pack(data, level)});
  for (int level : {1, 3, 19}) stored.push_back({"zstd " + std::to_string(level), Codec::Zstd, test::zstd_pack(data, level)});
  for (int level : {1, 9}) stored.push_back({"lzo " + std::to_string(level), Codec::Lzo, test::lzo_pack_lzop(data, level)});
  for (const auto& s : stored) {
    const uint64_t at = disk.put(s.stored);
    parts.push_back(packed_part({at, s.stored.size(), data.size(), 0, data.size(), s.codec}));
    want = cat({want, data});
    // A window of the same piece, as a file sharing a compressed extent has.
    parts.push_back(packed_part({at, s.stored.size(), data.size(), 70001, 12345, s.codec}));
    want = cat({want, slice(data, 70001, 12345)});
  }
  parts.push_back(zeros_part(777));
  want = cat({want, Bytes(777, 0)});
  parts.push_back(run_part(raw, 3000));
  want = cat({want, slice(disk.bytes, raw, 3000)});
  const Found f = with_parts(parts, want.size());
  const MemorySource src(disk.bytes);

  // The result must not depend on the step. A step of 1 << 20 is longer than any piece here, so
  // counts come back short, while 4096 needs at least 32 reads to get through one piece of 131072
  // bytes.
  for (size_t step : {size_t{4096}, size_t{65536}, size_t{1} << 20, size_t{12347}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(read_all(src, f, step), want);
  }
  // Reads that start in the middle of pieces.
  for (uint64_t from : {uint64_t{3 + 1}, uint64_t{3 + 65536 + 17}, uint64_t{3 + 131072 + 5000},
                        uint64_t{want.size() - 3500}}) {
    // The third offset lies 5000 bytes into the first window piece, which itself starts at 70001,
    // so its first byte is data[75001]. The last offset starts in the zeros, 500 bytes before the
    // final run of 3000.
    SCOPED_TRACE(from);
    EXPECT_EQ(read_all(src, f, 40000, from), slice(want, from, want.size() - from));
  }
  // Each piece through read_compressed_extent: exactly len bytes.
  for (const Part& p : parts) {
    if (const auto* pk = std::get_if<Packed>(&p.v)) {
      SCOPED_TRACE(codec_name(pk->codec));
      EXPECT_EQ(read_compressed_extent(*pk, src), slice(data, pk->skip, pk->len));
    }
  }
  // The file as a source of its own.
  const FoundFileSource view(src, f);
  EXPECT_EQ(view.size(), want.size());
  // Asks for 100 bytes more than the file holds; the surplus must be dropped without an error.
  EXPECT_EQ(read_range(view, 0, want.size() + 100), want);
  // Crosses a piece boundary: 10 bytes end the first packed piece and 20 come from the window
  // after it, starting at data[70001]. A single read_found_bytes call may stop there, but a range
  // read over the view must go on.
  EXPECT_EQ(read_range(view, 3 + 131072 - 10, 30), slice(want, 3 + 131072 - 10, 30));
}

TEST(ReadFound, FoundFileSourceYieldsWhatARecoveryWrites) {
  // A recovery writes literal bytes, runs, zeros and whole compressed
  // pieces (read_compressed_extent), cut at the file's size.
  const Bytes data = test::text_bytes(20000, 7);
  Disk disk;
  const Bytes z = test::zstd_pack(data, 3);
  const uint64_t at = disk.put(z);
  const std::vector<Part> parts = {run_part(100, 5000), packed_part({at, z.size(), 20000, 100, 15000, Codec::Zstd}),
                                   zeros_part(3000), bytes_part({1, 2, 3})};
  const MemorySource src(disk.bytes);
  Bytes written;
  for (const Part& p : parts) {
    // The last branch takes whatever alternative is left, which is Packed here. A new kind of part
    // would land in it too, and would not compile unless read_compressed_extent accepts it.
    std::visit([&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, Part::Bytes>) written = cat({written, v.bytes});
      else if constexpr (std::is_same_v<T, Part::Run>) written = cat({written, read_range(src, v.offset, v.len)});
      else if constexpr (std::is_same_v<T, Part::Zeros>) written = cat({written, Bytes(v.len, 0)});
      else written = cat({written, read_compressed_extent(v, src)});
    }, p.v);
  }
  // The parts add up to 5000 + 15000 + 3000 + 3 = 23003 bytes. A size of 23001 makes the cut fall
  // inside the last literal, leaving only its first byte.
  const uint64_t size = written.size() - 2;
  const Found f = with_parts(parts, size);
  const FoundFileSource view(src, f);
  EXPECT_EQ(view.size(), size);
  EXPECT_EQ(read_range(view, 0, 1u << 20), slice(written, 0, size));
}

TEST(ReadFound, DamagedAndHostilePiecesFailCleanly) {
  const Bytes data = test::text_bytes(65536, 8);
  // The limit is inclusive: rows with cap + 1 must fail, and a piece that claims exactly cap must
  // read back after the loop.
  const uint64_t cap = limits::kMaxPackedPiece;
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    Disk disk;
    const Bytes good = test::pack(codec, data);
    const uint64_t g = disk.put(good);
    const uint64_t junk = disk.put(test::random_bytes(5000, 9));
    const uint64_t text = disk.put(slice(data, 0, 5000));
    // More filler after the pieces: a stored length one third of the
    // stream's cuts it although the source goes on.
    disk.put(test::random_bytes(4096, 10));
    const uint64_t gl = good.size();
    struct Case {
      std::string name;
      Packed piece;
      // Whether reads of a small window fail too; a stream cut short only
      // fails the reads that need bytes it no longer holds.
      bool every_read = true;
    };
    // The window rows need a check that does not wrap. A skip of 2 plus a length of 2^64 - 2 comes
    // to 0 in 64 bits, which a plain skip + len comparison would let through. 60000 + 6000 = 66000
    // is the simple case, just over 65536.
    const std::vector<Case> cases = {
        {"garbage", {junk, 5000, 65536, 0, 65536, codec}},
        {"text instead of a stream", {text, 5000, 65536, 0, 65536, codec}},
        {"stored bytes cut short inside the source", {g, gl / 3, 65536, 0, 65536, codec}, false},
        {"decompressed length above the cap", {g, gl, cap + 1, 0, 4096, codec}},
        {"decompressed length 2^64 - 1", {g, gl, UINT64_MAX, 0, 4096, codec}},
        {"stored length above the cap", {g, cap + 1, 65536, 0, 4096, codec}},
        {"stored length 2^64 - 1", {g, UINT64_MAX, 65536, 0, 4096, codec}},
        {"skip past the piece", {g, gl, 65536, 65537, 2000, codec}},
        {"length past the piece", {g, gl, 65536, 0, 65537, codec}},
        {"window past the piece", {g, gl, 65536, 60000, 6000, codec}},
        {"skip and length that wrap", {g, gl, 65536, 2, UINT64_MAX - 1, codec}},
        {"huge length", {g, gl, 65536, 0, UINT64_MAX, codec}},
    };
    const MemorySource src(disk.bytes);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Both forms of reading, and a read that starts inside the piece.
      EXPECT_EQ(test::error_of([&] { read_compressed_extent(c.piece, src); }), unreadable(codec));
      // The two literal bytes put the packed piece at file offset 2, so a read at 1000 starts 998
      // bytes into it. The size is far above the real total, so it does not cut the piece. Lengths
      // near 2^64 also test the search for the piece that holds an offset, as their sum with the
      // literal can wrap.
      const Found f = with_parts({bytes_part({1, 2}), packed_part(c.piece), bytes_part({3})}, 1u << 20);
      if (c.every_read) {
        EXPECT_EQ(test::error_of([&] { read_once(src, f, 2, 4096); }), unreadable(codec));
        EXPECT_EQ(test::error_of([&] { read_once(src, f, 1000, 10); }), unreadable(codec));
      } else {
        // A read of bytes the cut stream no longer holds fails; what a small
        // window at the start gets is either the right bytes or the error.
        EXPECT_EQ(test::error_of([&] { read_once(src, f, 2 + 60000, 4096); }), unreadable(codec));
        const std::string e = test::error_of([&] { EXPECT_EQ(read_once(src, f, 2, 100), slice(data, 0, 100)); });
        EXPECT_TRUE(e.empty() || e == unreadable(codec)) << e;
      }
      // The rest of the file stays readable.
      EXPECT_EQ(read_once(src, f, 0, 100), Bytes({1, 2}));
    }
    // The unchanged piece reads back.
    EXPECT_EQ(read_compressed_extent({g, gl, 65536, 0, 65536, codec}, src), data);
    // A piece at the cap is a valid piece.
    EXPECT_EQ(read_compressed_extent({g, gl, cap, 0, 65536, codec}, src), data);
  }
  // A codec value outside the three.
  Disk disk;
  const MemorySource src(disk.bytes);
  // The other fields are in order: the 100 stored bytes lie within the filler and the window fits
  // the piece. Only the codec value can cause the error, and the message shows it as a number.
  const Packed odd{0, 100, 4096, 0, 4096, static_cast<Codec>(7)};
  EXPECT_EQ(test::error_of([&] { read_compressed_extent(odd, src); }), "erro de E/S: extensão comprimida ilegível (7)");
}

TEST(ReadFound, PiecesCutByTheEndOfTheSourceReadAsZeros) {
  // Several zstd blocks, so that half a frame holds whole blocks.
  const Bytes data = test::text_bytes(384u << 10, 11);
  for (Codec codec : kCodecs) {
    SCOPED_TRACE(codec_name(codec));
    const Bytes good = test::pack(codec, data);
    // Keeps half of the stream, all but its last byte, two bytes, or nothing. With nothing kept,
    // the piece starts exactly at the source's end.
    for (size_t keep : {good.size() / 2, good.size() - 1, size_t{2}, size_t{0}}) {
      SCOPED_TRACE(keep);
      // The source ends inside the piece's stored bytes.
      Disk disk;
      // The kept bytes go last in the image, so the source ends with them while the piece still
      // claims good.size() stored bytes. That is what sets this apart from a stream cut inside the
      // source: here the lost part reads as zeros, there it is an error.
      const uint64_t at = disk.put(slice(good, 0, keep));
      const MemorySource src(disk.bytes);
      const Packed piece{at, good.size(), data.size(), 0, data.size(), codec};
      const Bytes out = read_compressed_extent(piece, src);
      ASSERT_EQ(out.size(), data.size());
      // k counts the leading bytes that match the plain data; everything after must be zero, so no
      // wrongly decoded bytes may slip in between. How much each codec saves is left open, except
      // that half a stream must yield something.
      size_t k = 0;
      while (k < out.size() && out[k] == data[k]) ++k;
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), [](uint8_t v) { return v == 0; }));
      if (keep == good.size() / 2) {
        EXPECT_GT(k, 0u);
      }
      const Found f = with_parts({packed_part(piece)}, data.size());
      // Reading in steps must agree with decoding the piece whole, including the place where the
      // zeros begin.
      EXPECT_EQ(read_all(src, f, 10000), out);
    }
  }
}

TEST(ReadFound, ReadErrorsOfTheSourcePassUp) {
  const Bytes data = test::text_bytes(65536, 12);
  Disk disk;
  const Bytes z = test::zlib_pack(data, 6);
  const uint64_t at = disk.put(z);
  const uint64_t plain = disk.put(test::random_bytes(8192, 13));
  test::FaultySource src(disk.bytes);
  // One unreadable byte near the start of the stored stream is enough to fail a read at plain
  // offset 30000, since decoding has to pass through it.
  src.fail_range(at + 10, 1);
  src.fail_range(plain + 4096, 512);
  // The expected text comes from the error itself, so the source's own error must arrive unchanged
  // and not be turned into the message for an undecodable piece.
  const std::string eio = test::error_of([] { throw CoreError::os(5); });
  const Found runs = with_extents({{plain, 4096}, {plain + 4096, 4096}}, 8192);
  // In file offsets, the first run covers 0 to 4095, the second 4096 to 8191, and the packed piece
  // starts at 8192.
  const Found pieces = with_parts({run_part(plain, 4096), run_part(plain + 4096, 4096),
                                   packed_part({at, z.size(), 65536, 0, 65536, Codec::Zlib})},
                                  8192 + 65536);
  struct Case {
    const char* name;
    const Found* file;
    uint64_t offset;
    size_t n;
  };
  const Case failing[] = {
      {"extent over the bad sectors", &runs, 4096, 100},
      {"extent read inside the bad sectors", &runs, 4200, 100},
      {"run piece over the bad sectors", &pieces, 4096 + 10, 100},
      {"packed piece whose stored bytes are unreadable", &pieces, 8192 + 30000, 100},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of([&] { read_once(src, *c.file, c.offset, c.n); }), eio);
  }
  // Reads of other runs are unaffected: a read never crosses into the next run.
  EXPECT_EQ(read_once(src, runs, 0, 8192), slice(disk.bytes, plain, 4096));
  // 4096 - 100 = 3996 bytes remain in the first run, and the read ends there, before the bad
  // range.
  EXPECT_EQ(read_once(src, pieces, 100, 8192), slice(disk.bytes, plain + 100, 3996));
  const FoundFileSource view(src, pieces);
  EXPECT_EQ(test::error_of([&] { read_range(view, 0, 8192 + 65536); }), eio);
  // The same view is read again after its failure, so an earlier error must not be remembered.
  src.heal();
  EXPECT_EQ(read_range(view, 0, 8192 + 65536), cat({slice(disk.bytes, plain, 8192), data}));

  // A disk that vanishes partway through a sequential read.
  test::FaultySource vanishing(disk.bytes);
  // The first source read works and the next one fails. This holds only if a read of 100 bytes
  // from a run costs a single source read.
  vanishing.fail_after_reads(1);
  EXPECT_EQ(read_once(vanishing, runs, 0, 100), slice(disk.bytes, plain, 100));
  EXPECT_EQ(test::error_of([&] { read_once(vanishing, runs, 100, 100); }), eio);

  // Short reads of the source are passed on as short reads; packed pieces
  // loop over them.
  test::FaultySource slow(disk.bytes);
  slow.cap_per_read(1000);
  EXPECT_EQ(read_once(slow, runs, 0, 4096).size(), 1000u);
  EXPECT_EQ(read_all(slow, pieces, 1u << 20), cat({slice(disk.bytes, plain, 8192), data}));
}

TEST(ReadFound, ManyThreadsReadOneFile) {
  const Bytes data = test::text_bytes(131072, 14);
  Disk disk;
  const Bytes z = test::zstd_pack(data, 3);
  const uint64_t at = disk.put(z);
  const Found f = with_parts({run_part(0, 10000), packed_part({at, z.size(), 131072, 0, 131072, Codec::Zstd})},
                             10000 + 131072);
  const MemorySource src(disk.bytes);
  const Bytes want = cat({slice(disk.bytes, 0, 10000), data});
  std::vector<Bytes> got(4);
  std::vector<std::thread> threads;
  // got has its full size before the threads start and each thread writes only its own element, so
  // no lock is needed; it must not be resized until they are joined. The steps of 3000, 4000, 5000
  // and 6000 bytes make the threads enter the shared packed piece at different offsets. t is
  // captured by value because the loop changes it.
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = read_all(src, f, 3000 + 1000 * t); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace zelto
