/*
 * Writes LZO1X streams instruction by instruction, packs them in btrfs's segment layout, reads
 * lzop files back into blocks and makes test data. The stream methods append to one buffer and
 * return the builder, so calls chain in stream order. They check the ranges of their arguments,
 * but not whether an instruction may follow the one before; that is up to the caller. run_lzop
 * gives real compressor output, cached on disk, which parse_lzop can split.
 */
#include "support/lzo_builder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

void LzoStream::ext(size_t n) {
  // n = 255 * zeros + final byte, final byte 1..255.
  EXPECT_GE(n, 1u);
  // Dividing n - 1 keeps the final byte from being 0, which would read as one more 255: n = 255 is
  // the single byte 255, and n = 256 is 0, 1.
  const size_t zeros = (n - 1) / 255;
  s_.insert(s_.end(), zeros, 0);
  s_.push_back(static_cast<uint8_t>(n - 255 * zeros));
}

LzoStream& LzoStream::first_literals(ByteSpan lits) {
  EXPECT_TRUE(lits.size() >= 1 && lits.size() <= 238);
  // The count shares the byte with the offset 17, so 238 literals reach its limit of 255.
  s_.push_back(static_cast<uint8_t>(17 + lits.size()));
  return raw(lits);
}

LzoStream& LzoStream::literals(ByteSpan lits) {
  const size_t n = lits.size();
  EXPECT_GE(n, 4u);
  // Up to 18 literals fit in the opcode's low four bits. Longer runs write 0 there and extend it:
  // 300 literals become 0, 0, 27.
  if (n <= 18) {
    s_.push_back(static_cast<uint8_t>(n - 3));
  } else {
    s_.push_back(0);
    ext(n - 18);
  }
  return raw(lits);
}

// A 2-byte match, which a decoder expects after 1 to 3 trailing literals; the same opcode range
// means something else in other states. Distance 1000 with 1 trailing literal is 13, 249.
LzoStream& LzoStream::m1_near(size_t dist, unsigned trailing) {
  EXPECT_TRUE(dist >= 1 && dist <= 1024 && trailing <= 3);
  const size_t d = dist - 1;
  s_.push_back(static_cast<uint8_t>(((d & 3) << 2) | trailing));
  s_.push_back(static_cast<uint8_t>(d >> 2));
  return *this;
}

// Has the same byte layout as m1_near, but after a run of 4 or more literals a decoder reads it as
// a 3-byte match with 2049 as the smallest distance.
LzoStream& LzoStream::m1_far(size_t dist, unsigned trailing) {
  EXPECT_TRUE(dist >= 2049 && dist <= 3072 && trailing <= 3);
  const size_t d = dist - 2049;
  s_.push_back(static_cast<uint8_t>(((d & 3) << 2) | trailing));
  s_.push_back(static_cast<uint8_t>(d >> 2));
  return *this;
}

LzoStream& LzoStream::m2(size_t dist, size_t len, unsigned trailing) {
  EXPECT_TRUE(dist >= 1 && dist <= 2048 && len >= 3 && len <= 8 && trailing <= 3);
  const size_t d = dist - 1;
  // Lengths 3 to 8 put 2 to 7 in the top three bits, so the opcode is at least 64 and stays clear
  // of those of m3 and m4.
  s_.push_back(static_cast<uint8_t>(((len - 1) << 5) | ((d & 7) << 2) | trailing));
  s_.push_back(static_cast<uint8_t>(d >> 3));
  return *this;
}

LzoStream& LzoStream::m3(size_t dist, size_t len, unsigned trailing) {
  EXPECT_TRUE(dist >= 1 && dist <= 16384 && len >= 3 && trailing <= 3);
  // Zero in the low five bits announces an extended length: 34 is the first to need it, and a
  // length of 300 becomes 32, 0, 12.
  if (len <= 33) {
    s_.push_back(static_cast<uint8_t>(32 | (len - 2)));
  } else {
    s_.push_back(32);
    ext(len - 33);
  }
  const size_t v = ((dist - 1) << 2) | trailing;
  s_.push_back(static_cast<uint8_t>(v));
  s_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}

LzoStream& LzoStream::m4(size_t dist, size_t len, unsigned trailing) {
  // Distance 16384 is excluded because its bits would be zero here, and that is how the end marker
  // is written.
  EXPECT_TRUE(dist >= 16385 && dist <= 49151 && len >= 3 && trailing <= 3);
  const size_t d = dist - 0x4000;
  // Bit 14 of the reduced distance moves to bit 3 of the opcode. Distance 40000 reduces to 23616,
  // which sets that bit and leaves 7232 for the two bytes below.
  const uint8_t high = static_cast<uint8_t>((d & 0x4000) >> 11);
  if (len <= 9) {
    s_.push_back(static_cast<uint8_t>(16 | high | (len - 2)));
  } else {
    s_.push_back(static_cast<uint8_t>(16 | high));
    ext(len - 9);
  }
  const size_t v = ((d & 0x3fff) << 2) | trailing;
  s_.push_back(static_cast<uint8_t>(v));
  s_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}

// These literals have no opcode; their number must equal the trailing count given to the match
// just before them.
LzoStream& LzoStream::trailing(ByteSpan lits) {
  EXPECT_TRUE(lits.size() >= 1 && lits.size() <= 3);
  return raw(lits);
}

LzoStream& LzoStream::eos() {
  s_.insert(s_.end(), {17, 0, 0});
  return *this;
}

LzoStream& LzoStream::raw(ByteSpan bytes) {
  s_.insert(s_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes lzo_literal_stream(ByteSpan data) {
  LzoStream s;
  if (data.empty()) return s.eos().bytes();
  if (data.size() <= 238) return s.first_literals(data).eos().bytes();
  // Past 238 bytes the first-byte form has no room, so the stream opens with an ordinary literal
  // run.
  return s.literals(data).eos().bytes();
}

std::vector<LzopBlock> parse_lzop(ByteSpan f) {
  static const uint8_t kMagic[9] = {0x89, 'L', 'Z', 'O', 0x00, '\r', '\n', 0x1a, '\n'};
  constexpr uint32_t kAdlerD = 0x1, kAdlerC = 0x2, kExtra = 0x40, kCrcD = 0x100, kCrcC = 0x200, kFilter = 0x800;
  std::vector<LzopBlock> blocks;
  Cursor c(f);
  // One file can hold several members back to back, one for each input; their blocks go into a
  // single list.
  while (c.remaining() > 0) {
    ByteSpan magic = c.bytes(9);
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), kMagic)) << "not an lzop member at " << c.pos() - 9;
    const uint16_t version = c.be16();
    c.be16();  // library version
    // Older members lack this field, the level and the high half of the time; reading them
    // regardless would shift everything that follows.
    if (version >= 0x0940) c.be16();  // version needed to extract
    const uint8_t method = c.u8();
    EXPECT_TRUE(method >= 1 && method <= 3) << "method " << int(method);
    if (version >= 0x0940) c.u8();  // level
    const uint32_t flags = c.be32();
    if (flags & kFilter) c.be32();
    c.be32();                          // mode
    c.be32();                          // mtime, low half
    if (version >= 0x0940) c.be32();  // mtime, high half
    c.bytes(c.u8());                   // name
    c.be32();                          // header checksum
    if (flags & kExtra) {
      c.bytes(c.be32());
      c.be32();
    }
    for (;;) {
      LzopBlock b;
      b.ulen = c.be32();
      // A zero uncompressed length ends the member, with no further fields after it.
      if (b.ulen == 0) break;
      const uint32_t clen = c.be32();
      if (flags & kAdlerD) {
        b.adler = c.be32();
        b.has_adler = true;
      }
      if (flags & kCrcD) c.be32();
      // Equal lengths mean the block was stored uncompressed, and then the checksums of the
      // compressed data are absent even if the flags name them.
      b.stored = clen == b.ulen;
      if (!b.stored) {
        if (flags & kAdlerC) c.be32();
        if (flags & kCrcC) c.be32();
      }
      ByteSpan d = c.bytes(clen);
      b.data.assign(d.begin(), d.end());
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

namespace {

uint64_t fnv1a(uint64_t h, ByteSpan b) {
  for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

}  // namespace

Bytes run_lzop(const std::vector<Bytes>& inputs, int level) {
  uint64_t key = 0xcbf29ce484222325ull;
  for (const auto& in : inputs) {
    // Hashing the length before the bytes keeps the inputs "ab", "c" apart from "a", "bc", whose
    // joined bytes are the same.
    const uint64_t n = in.size();
    key = fnv1a(key, ByteSpan(reinterpret_cast<const uint8_t*>(&n), sizeof n));
    key = fnv1a(key, in);
  }
  const fs::path dir = fixture_dir() / "lzop";
  fs::create_directories(dir);
  const fs::path cached = dir / (hex_encode(ByteSpan(reinterpret_cast<const uint8_t*>(&key), sizeof key)) + "-" +
                                 std::to_string(level) + ".lzo");
  if (fs::exists(cached)) return read_file(cached);

  TempDir tmp;
  std::string names;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = "in" + std::to_string(i);
    write_file(tmp / name, inputs[i]);
    names += " '" + (tmp / name).string() + "'";
  }
  const fs::path out = tmp / "out.lzo";
  run("lzop -q -c -" + std::to_string(level) + names + " > '" + out.string() + "'");
  Bytes lzo = read_file(out);
  // Written under a temporary name first so that a parallel test never sees
  // half a file.
  const fs::path part = cached.string() + ".part" + std::to_string(::getpid());
  write_file(part, lzo);
  fs::rename(part, cached);
  return lzo;
}

BtrfsLzoBuilder& BtrfsLzoBuilder::segment(ByteSpan stream) {
  // A segment's 4-byte length may not straddle a page: at 4092 it just fits, while at 4093 three
  // pad bytes come first. The data itself may cross pages.
  if (c_.size() % 4096 > 4092) c_.resize(c_.size() + 4096 - c_.size() % 4096, pad_);
  const uint32_t n = static_cast<uint32_t>(stream.size());
  for (int i = 0; i < 4; ++i) c_.push_back(static_cast<uint8_t>(n >> (8 * i)));
  c_.insert(c_.end(), stream.begin(), stream.end());
  return *this;
}

BtrfsLzoBuilder& BtrfsLzoBuilder::raw(ByteSpan bytes) {
  c_.insert(c_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes BtrfsLzoBuilder::build() const { return build(static_cast<uint32_t>(c_.size())); }

Bytes BtrfsLzoBuilder::build(uint32_t total) const {
  Bytes out = c_;
  // The total overwrites the first four bytes, so the buffer must already have them. The overload
  // without an argument states the real size, these bytes included; this one lets a test state
  // another.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(total >> (8 * i));
  return out;
}

Bytes text_bytes(size_t n, uint64_t seed) {
  static const char* const kWords[] = {
      "the",   "disk",  "file",   "sector", "block",   "recover", "evidence", "image", "volume", "journal",
      "inode", "extent", "btrfs", "of",     "and",     "a",       "to",       "in",    "zeltó",  "carving",
      "page",  "tree",  "root",   "deleted", "found",  "header",  "checksum", "node",  "leaf",   "offset"};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    const uint64_t r = rng() % 16;
    s += r == 0 ? ".\n" : r == 1 ? ", " : r == 2 ? " " + std::to_string(rng() % 100000) + " " : " ";
  }
  // The loop overshoots, so the text is cut to exactly n bytes, perhaps within a word or within
  // the two-byte ó.
  return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes far_repeat_bytes(size_t n, uint64_t seed) {
  // Random chunks of 20 KiB, each repeated 30 KiB later, so that the only
  // matches a compressor finds lie beyond 16 KiB.
  Bytes out;
  out.reserve(n);
  uint64_t s = seed;
  while (out.size() < n) {
    const Bytes a = random_bytes(20 << 10, ++s);
    const Bytes gap = random_bytes(10 << 10, ++s);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), gap.begin(), gap.end());
    // The repeat starts 30720 bytes after the original, a distance that m4 can encode. An n of
    // 30720 or less therefore ends before any repeat.
    out.insert(out.end(), a.begin(), a.end());
  }
  out.resize(n);
  return out;
}

}  // namespace zelto::test
