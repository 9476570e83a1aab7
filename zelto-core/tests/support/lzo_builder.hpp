#pragma once
// Byte builders for LZO1X streams and Btrfs LZO containers, and a reader of
// the lzop file format so that tests can decode blocks written by lzop itself.

#include <cstdint>
#include <string>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

// Writes LZO1X instructions one by one. The caller keeps track of the state
// the format depends on (which instruction may follow which); each method
// documents the encodable ranges and fails the test outside them.
class LzoStream {
 public:
  // The special first byte: a literal run of 1 to 238 bytes.
  LzoStream& first_literals(ByteSpan lits);
  // A literal run of at least 4 bytes (only after a match without trailing
  // literals, or at the start).
  LzoStream& literals(ByteSpan lits);
  // A 2-byte match at distance 1..1024 (after 1 to 3 trailing literals).
  LzoStream& m1_near(size_t dist, unsigned trailing);
  // A 3-byte match at distance 2049..3072 (right after a literal run).
  LzoStream& m1_far(size_t dist, unsigned trailing);
  // Length 3..8, distance 1..2048.
  LzoStream& m2(size_t dist, size_t len, unsigned trailing);
  // Length 3 and up, distance 1..16384.
  LzoStream& m3(size_t dist, size_t len, unsigned trailing);
  // Length 3 and up, distance 16385..49151.
  LzoStream& m4(size_t dist, size_t len, unsigned trailing);
  // Trailing literals (1 to 3) that follow a match.
  LzoStream& trailing(ByteSpan lits);
  // The end-of-stream instruction (17 0 0).
  LzoStream& eos();
  // Any raw bytes.
  LzoStream& raw(ByteSpan bytes);

  const Bytes& bytes() const { return s_; }

 private:
  void ext(size_t n);
  Bytes s_;
};

// A valid stream that reproduces `data` as literals only (any length).
Bytes lzo_literal_stream(ByteSpan data);

// One block of an lzop file.
struct LzopBlock {
  uint32_t ulen = 0;      // decompressed length
  uint32_t adler = 0;     // Adler-32 of the decompressed bytes (0 when absent)
  bool has_adler = false;
  bool stored = false;    // lzop keeps a block that does not shrink as it is
  Bytes data;             // the LZO1X stream, or the stored bytes
};

// Parses an lzop file (one or more members, each header followed by blocks up
// to the zero end marker) and answers every block in order. Fails the test on
// anything it does not understand.
std::vector<LzopBlock> parse_lzop(ByteSpan file);

// Runs lzop at the given level (1..9) on each input in one invocation and
// answers the file it wrote (one member per input). Cached in the fixture
// folder by content.
Bytes run_lzop(const std::vector<Bytes>& inputs, int level);

// Builds a Btrfs LZO container from segment streams, moving a header that
// would cross a 4 KiB boundary to the boundary (filling the gap with `pad`).
class BtrfsLzoBuilder {
 public:
  BtrfsLzoBuilder& segment(ByteSpan stream);
  // A header with an arbitrary length and the bytes that follow, laid at the
  // current position without the boundary rule.
  BtrfsLzoBuilder& raw(ByteSpan bytes);
  BtrfsLzoBuilder& pad_byte(uint8_t b) {
    pad_ = b;
    return *this;
  }
  size_t position() const { return c_.size(); }
  // The container with its total-length field; `total` overrides it.
  Bytes build() const;
  Bytes build(uint32_t total) const;

 private:
  Bytes c_ = Bytes(4, 0);
  uint8_t pad_ = 0;
};

// Deterministic test data.
Bytes text_bytes(size_t n, uint64_t seed);
Bytes far_repeat_bytes(size_t n, uint64_t seed);

}  // namespace zelto::test
