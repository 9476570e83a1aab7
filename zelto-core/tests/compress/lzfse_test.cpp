// The LZFSE decoder: streams of raw, LZVN and entropy-coded blocks written by
// the independent encoder in support/apple_codecs.py, hand-built blocks for
// each LZVN code and refusal, hostile header fields, and every cut of a
// stream.

#include "compress/lzfse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

const std::string kIo = "erro de E/S: ";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes le32b(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes raw_block(std::string_view s) { return cat({B("bvx-"), le32b(static_cast<uint32_t>(s.size())), B(s)}); }
Bytes lzvn_block(uint32_t raw, Bytes code) {
  return cat({B("bvxn"), le32b(raw), le32b(static_cast<uint32_t>(code.size())), code});
}
const Bytes kEos = {0x06, 0, 0, 0, 0, 0, 0, 0};
const Bytes kEnd = B("bvx$");

const fs::path& streams() {
  static const fs::path dir = test::cached_fixture(
      "lzfse-streams", {"zelto-core/tests/support/apple_codecs.py"}, [](const fs::path&, const fs::path& out) {
        test::require_tool("python3");
        fs::create_directories(out);
        test::run("python3 '" + (test::source_dir() / "zelto-core/tests/support/apple_codecs.py").string() +
                  "' lzfse '" + out.string() + "'");
      });
  return dir;
}

const char* const kStreams[] = {"raw-only", "lzvn-only", "fse-only", "mixed", "noise-fse", "zeros-fse", "empty"};

TEST(Lzfse, HandBuiltBlocks) {
  struct Case {
    const char* name;
    Bytes in;
    size_t cap;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {"raw block then end", cat({raw_block("abc"), kEnd}), 10, "abc", ""},
      {"two raw blocks", cat({raw_block("abc"), raw_block("de"), kEnd}), 10, "abcde", ""},
      {"end block alone", kEnd, 10, "", ""},
      {"bytes after the end block are not read", cat({kEnd, B("garbage")}), 10, "", ""},
      {"output full before the end: the rest is not read", cat({raw_block("abcdef"), B("junk")}), 4, "abcd", ""},
      {"no end block", raw_block("abc"), 10, "", kIo + "fluxo truncado"},
      {"unknown magic", cat({B("bvxX"), le32b(0), kEnd}), 10, "", kIo + "bloco de tipo desconhecido"},
      {"a version-1 header is not read", cat({B("bvx1"), Bytes(800, 0)}), 10, "", kIo + "bloco de tipo desconhecido"},
      {"magic cut short", B("bvx"), 10, "", kIo + "fluxo truncado"},
      {"raw size past the input", cat({B("bvx-"), le32b(10), B("abcde")}), 100, "", kIo + "fluxo truncado"},
      {"raw size of 4 GiB", cat({B("bvx-"), le32b(0xFFFFFFFF), B("abcde")}), 100, "", kIo + "fluxo truncado"},
      {"lzvn: literals", cat({lzvn_block(4, cat({{0xE4}, B("abcd"), kEos})), kEnd}), 10, "abcd", ""},
      {"lzvn: no-operation codes are skipped", cat({lzvn_block(2, cat({{0x0E, 0x16, 0xE2}, B("ab"), kEos})), kEnd}),
       10, "ab", ""},
      {"lzvn: small distance with a literal",
       cat({lzvn_block(7, cat({{0xE2}, B("ab"), {0x48, 0x02}, B("c"), kEos})), kEnd}), 10, "abcbcbc", ""},
      {"lzvn: large distance, then the previous distance twice",
       cat({lzvn_block(12, cat({{0xE3}, B("xyz"), {0x07, 0x03, 0x00}, {0xF2}, {0x46}, B("q"), kEos})), kEnd}), 20,
       "xyzxyzxyqxyq", ""},
      {"lzvn: medium distance", cat({lzvn_block(9, cat({{0xE3}, B("abc"), {0xA0 | 0x00, (3 << 2) | 3, 0x00}, kEos})), kEnd}),
       20, "abcabcabc", ""},
      {"lzvn: long literal run", cat({lzvn_block(20, cat({{0xE0, 4}, B("0123456789abcdefghij"), kEos})), kEnd}), 30,
       "0123456789abcdefghij", ""},
      {"lzvn: undefined code 0x70", cat({lzvn_block(1, cat({{0x70}, kEos})), kEnd}), 10, "", kIo + "código LZVN inválido"},
      {"lzvn: undefined code 0xD0", cat({lzvn_block(1, cat({{0xD0}, kEos})), kEnd}), 10, "", kIo + "código LZVN inválido"},
      {"lzvn: previous distance without literals is undefined", cat({lzvn_block(1, cat({{0x1E}, kEos})), kEnd}), 10, "",
       kIo + "código LZVN inválido"},
      {"lzvn: a match before any output", cat({lzvn_block(3, cat({{0x00, 0x01}, kEos})), kEnd}), 10, "",
       kIo + "referência antes do início dos dados"},
      {"lzvn: the previous distance before any match", cat({lzvn_block(4, cat({{0xE1}, B("a"), {0xF3}, kEos})), kEnd}),
       10, "", kIo + "referência antes do início dos dados"},
      {"lzvn: makes less than its header says", cat({lzvn_block(5, cat({{0xE4}, B("abcd"), kEos})), kEnd}), 10, "",
       kIo + "tamanho do bloco não confere"},
      {"lzvn: makes more than its header says", cat({lzvn_block(2, cat({{0xE4}, B("abcd"), kEos})), kEnd}), 10, "",
       kIo + "tamanho do bloco não confere"},
      {"lzvn: end code cut short", cat({lzvn_block(1, cat({{0xE1}, B("a"), {0x06, 0, 0}}))}), 10, "",
       kIo + "fluxo truncado"},
      {"lzvn: literals past the payload", cat({lzvn_block(4, {0xE4, 'a', 'b'}), kEnd}), 10, "", kIo + "fluxo truncado"},
      {"lzvn: payload size past the input", cat({B("bvxn"), le32b(4), le32b(100), B("abc")}), 10, "",
       kIo + "fluxo truncado"},
      {"lzvn: payload without an end code", cat({lzvn_block(1, {0xE1, 'a'}), kEnd}), 10, "", kIo + "fluxo truncado"},
      {"lzvn: a match reaches back into an earlier block",
       cat({raw_block("hello"), lzvn_block(5, cat({{0x10, 0x05}, kEos})), kEnd}), 20, "hellohello", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.cap, 0xEE);
    size_t n = 0;
    EXPECT_EQ(test::error_of([&] { n = lzfse_decode(c.in, out); }), c.error);
    if (c.error.empty()) EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.want);
  }
}

TEST(Lzfse, DecodesTheIndependentEncodersStreams) {
  for (const char* name : kStreams) {
    SCOPED_TRACE(name);
    const Bytes in = test::read_file(streams() / (std::string(name) + ".lzfse"));
    const Bytes want = test::read_file(streams() / (std::string(name) + ".raw"));
    // Exactly sized; with room to spare (the end block says where it stops);
    // and half of it (the stream is read no further than needed).
    for (size_t cap : {want.size(), want.size() + 1000, want.size() / 2}) {
      Bytes out(cap, 0xEE);
      const size_t n = lzfse_decode(in, out);
      ASSERT_EQ(n, std::min(cap, want.size()));
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), want.begin()));
    }
  }
}

// A stream cut anywhere before its end block, into an output it cannot fill,
// fails with the decoder's text: running out of input is never an end.
TEST(Lzfse, EveryCutOfAStreamFails) {
  for (const char* name : kStreams) {
    SCOPED_TRACE(name);
    const Bytes in = test::read_file(streams() / (std::string(name) + ".lzfse"));
    const Bytes want = test::read_file(streams() / (std::string(name) + ".raw"));
    const size_t step = in.size() < 2000 ? 1 : in.size() / 700;
    // One output buffer, zeroed again for each cut: a fresh one of 300 KB is
    // mapped and faulted in anew each time under the sanitizers.
    Bytes out(want.size() + 1);
    for (size_t cut = 0; cut + 4 <= in.size(); cut += step) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      const std::string err = test::error_of([&] { lzfse_decode(ByteSpan(in.data(), cut), out); });
      EXPECT_FALSE(err.empty()) << cut;
      EXPECT_EQ(err.rfind(kIo, 0), 0u) << err;
    }
  }
}

// The packed fields of an entropy-coded block's header, changed one at a
// time: each is checked against the format's caps and the input left
// before it is used.
TEST(Lzfse, HostileHeaderFieldsAreRefused) {
  const Bytes good = test::read_file(streams() / "fse-only.lzfse");
  ASSERT_EQ(std::string(good.begin(), good.begin() + 4), "bvx2");
  auto with_field = [&](unsigned word, unsigned at, unsigned width, uint64_t value) {
    Bytes b = good;
    const size_t off = 8 + 8 * word;
    uint64_t w = le64(b, off);
    const uint64_t mask = ((uint64_t{1} << width) - 1) << at;
    w = (w & ~mask) | ((value << at) & mask);
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(w >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  const Case cases[] = {
      {"literals above 40000", with_field(0, 0, 20, 40001), kIo + "cabeçalho de bloco inválido"},
      {"matches above 10000", with_field(0, 40, 20, 10001), kIo + "cabeçalho de bloco inválido"},
      {"literal payload past the input", with_field(0, 20, 20, 0xFFFFF), kIo + "fluxo truncado"},
      {"match payload past the input", with_field(1, 40, 20, 0xFFFFF), kIo + "fluxo truncado"},
      {"header size below its fixed part", with_field(2, 0, 32, 31), kIo + "cabeçalho de bloco inválido"},
      {"header size above the largest tables", with_field(2, 0, 32, 753), kIo + "cabeçalho de bloco inválido"},
      {"header size of 4 GiB", with_field(2, 0, 32, 0xFFFFFFFF), kIo + "cabeçalho de bloco inválido"},
      {"header size without its tables", with_field(2, 0, 32, 32), kIo + "tabela de frequências inválida"},
      {"literal-length state out of range", with_field(2, 32, 10, 64), kIo + "cabeçalho de bloco inválido"},
      {"distance state out of range", with_field(2, 52, 10, 256), kIo + "cabeçalho de bloco inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(100000);
    EXPECT_EQ(test::error_of([&] { lzfse_decode(c.in, out); }), c.error);
  }
  // Flipped bytes anywhere in the block fail or decode; they never read or
  // write outside the buffers (the sanitizers watch).
  // One copy of the stream, its byte put back after each flip, and one
  // output buffer zeroed again for each: both keep their redzones.
  Bytes b = good;
  Bytes out(70000);
  for (size_t at = 4; at < good.size(); at += 7) {
    b[at] ^= 0x5A;
    std::fill(out.begin(), out.end(), uint8_t{0});
    try {
      const size_t n = lzfse_decode(b, out);
      EXPECT_LE(n, out.size());
    } catch (const CoreError&) {
    }
    b[at] ^= 0x5A;
  }
}

}  // namespace
}  // namespace zelto
