// Sector ciphers and IV rules, each compared with python3-cryptography
// (cipher_oracle.py builds its IVs by its own code), and the parsers of IV
// names and cipher texts.

#include <gtest/gtest.h>

#include <sstream>

#include "crypt/kdf.hpp"
#include "crypt/luks.hpp"
#include "crypt/volume.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// Three tests compare sector decryption with Python: each decrypts data with the library, keeps
// the result as hex text and queues an OracleCase holding the matching inputs. After its loops the
// test passes the whole queue to oracle() and compares two lists of strings by position, so
// results and cases must be appended in the same order. The other tests need no Python and check
// the AES block functions, the two parsers and the hex codec against fixed tables or by a round
// trip.
struct OracleCase {
  std::string mode;
  Bytes key;
  std::string ivmode;
  Bytes ivkey;
  uint64_t s, b;
  Bytes data;
};

// One Python run for all the cases (starting Python dominates the cost).
std::vector<std::string> oracle(const std::vector<OracleCase>& cases) {
  test::require_tool("python3");
  test::TempDir dir;
  std::string input;
  // Writing an empty field as - keeps seven space-separated fields on each line.
  auto hex = [](ByteSpan b) { return b.empty() ? std::string("-") : hex_encode(b); };
  for (const OracleCase& c : cases)
    input += c.mode + " " + hex(c.key) + " " + c.ivmode + " " + hex(c.ivkey) + " " + std::to_string(c.s) + " " +
             std::to_string(c.b) + " " + hex(c.data) + "\n";
  test::write_text(dir / "cases", input);
  const std::string script = (test::source_dir() / "zelto-core/tests/crypt/cipher_oracle.py").string();
  std::istringstream out(test::run("python3 '" + script + "' < '" + (dir / "cases").string() + "'"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), cases.size());
  // A wrong count does not stop the function, since EXPECT_EQ only records the failure. Cutting
  // the list or padding it with empty strings gives the caller one entry per case to compare.
  lines.resize(cases.size());
  return lines;
}

// There is no check before the dereference, so b must have a length that aes_key accepts: 16, 24
// or 32 bytes.
AesKey key_of(const Bytes& b) { return *aes_key(b); }

TEST(SectorCipher, XtsMatchesPythonForEveryKeySize) {
  // 32-, 48- and 64-byte XTS keys are AES-128, -192 and -256; OpenSSL has no
  // XTS-192, so that size takes the tweak computation of our own. A sector
  // that is not a multiple of 16 keeps its tail.
  std::vector<OracleCase> cases;
  std::vector<std::string> ours;
  for (size_t key_bytes : {32u, 48u, 64u}) {
    const Bytes key = test::random_bytes(key_bytes, key_bytes);
    // 520 is 32 * 16 + 8, which leaves 8 bytes after the last whole AES block.
    const Bytes data = test::random_bytes(520, 7);
    // A tweak cut to 32 bits would be 3 instead of 4294967299 and would give other bytes.
    const uint64_t s = 0x1'0000'0003ull;  // above 32 bits
    SectorCipher c = parse_luks_cipher("aes-xts-plain64", key);
    ASSERT_EQ(c.kind, SectorCipher::Kind::Xts);
    // decrypt_sector works in place, so it gets a copy; data must stay as it was for the tail
    // check and for the oracle.
    Bytes got = data;
    decrypt_sector(c, got, s, 4096);
    EXPECT_EQ(Bytes(got.begin() + 512, got.end()), Bytes(data.begin() + 512, data.end()));
    ours.push_back(hex_encode(got));
    cases.push_back({"xts", key, "plain64", {}, s, 4096, data});
  }
  EXPECT_EQ(ours, oracle(cases));
}

TEST(SectorCipher, CbcMatchesPythonForEveryIvMode) {
  const Bytes key = test::random_bytes(32, 1);
  const Bytes ivkey = test::random_bytes(16, 2);
  const Bytes data = test::random_bytes(512, 3);
  struct Case {
    IvMode::Kind kind;
    std::string oracle_name;
    // For sector_index this must equal the number after the colon in oracle_name, which is how the
    // Python side is told of it.
    uint64_t divisor;
  };
  const Case cases[] = {
      {IvMode::Kind::plain64, "plain64", 1},         {IvMode::Kind::plain, "plain", 1},
      {IvMode::Kind::plain64be, "plain64be", 1},     {IvMode::Kind::essiv, "essiv", 1},
      {IvMode::Kind::sector_index, "sector_index:4096", 4096},
      {IvMode::Kind::encrypted_offset, "encrypted_offset", 1},
  };
  // The sector number above 2^32 shows that plain keeps its low 32 bits only.
  const uint64_t s = (1ull << 32) + 77, b = 5 * 4096 + 512;
  std::vector<OracleCase> oc;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    // The cipher is filled in by hand; the table of IV names further down has no row for
    // sector_index or encrypted_offset.
    SectorCipher cipher;
    cipher.kind = SectorCipher::Kind::Cbc;
    cipher.key = key_of(key);
    cipher.iv.kind = c.kind;
    cipher.iv.divisor = c.divisor;
    // ESSIV encrypts the sector number under a hash of the data key, so setting the kind is not
    // enough. The assignment replaces the whole iv, including the kind and divisor set above.
    if (c.kind == IvMode::Kind::essiv) cipher.iv = parse_iv_mode("essiv:sha256", key, "aes-cbc-essiv:sha256");
    // This key is separate from the data key and half its length, so mixing up the two would
    // change the result.
    if (c.kind == IvMode::Kind::encrypted_offset) cipher.iv.key = key_of(ivkey);
    Bytes got = data;
    decrypt_sector(cipher, got, s, b);
    ours.push_back(hex_encode(got));
    oc.push_back({"cbc", key, c.oracle_name, ivkey, s, b, data});
  }
  EXPECT_EQ(ours, oracle(oc));
}

TEST(SectorCipher, DiffuserMatchesAPythonRecomputation) {
  std::vector<OracleCase> oc;
  std::vector<std::string> ours;
  // Sector sizes around the unrolled passes' limits: 16 and 48 bytes take
  // the plain form, 8192 more words than the stack buffer holds.
  for (size_t key_bytes : {16u, 32u}) {
    for (size_t size : {16u, 48u, 64u, 80u, 512u, 4096u, 8192u}) {
      const Bytes dk = test::random_bytes(key_bytes, 10), sk = test::random_bytes(key_bytes, 11);
      const Bytes data = test::random_bytes(size, 12 + size);
      SectorCipher c;
      c.kind = SectorCipher::Kind::CbcDiffuser;
      c.key = key_of(dk);
      c.second_key = key_of(sk);
      Bytes got = data;
      // The library gets sector number 999 while the oracle's case carries 0, so equal results
      // also show that the sector number has no effect in this mode.
      decrypt_sector(c, got, 999, 0x12345600);
      // The case has one key field, so both keys travel in it, the data key first: with 16-byte
      // keys, bytes 0 to 15 are c.key and 16 to 31 c.second_key.
      Bytes both = dk;
      both.insert(both.end(), sk.begin(), sk.end());
      ours.push_back(hex_encode(got));
      oc.push_back({"diffuser", both, "-", {}, 0, 0x12345600, data});
    }
  }
  EXPECT_EQ(ours, oracle(oc));
}

TEST(SectorCipher, AesBlockRoundTripsAndRefusesOtherKeyLengths) {
  for (size_t n : {0u, 15u, 17u, 31u, 33u, 64u}) EXPECT_FALSE(aes_key(Bytes(n, 1))) << n;
  const AesKey k = key_of(test::random_bytes(24, 4));
  const Bytes plain = test::random_bytes(16, 5);
  Bytes block = plain;
  aes_encrypt_block(k, std::span<uint8_t, 16>(block.data(), 16));
  // Without this check, two functions that both left the block untouched would pass the round
  // trip.
  EXPECT_NE(block, plain);
  aes_decrypt_block(k, std::span<uint8_t, 16>(block.data(), 16));
  EXPECT_EQ(block, plain);
}

TEST(IvModeNames, ParseAsTheTableSays) {
  const Bytes key = test::random_bytes(32, 9);
  struct Case {
    const char* name;
    // nullopt means that the parser must throw.
    std::optional<IvMode::Kind> kind;
    const char* error;
  };
  const Case cases[] = {
      {"plain", IvMode::Kind::plain, ""},
      {"PLAIN32", IvMode::Kind::plain, ""},
      {"plain64", IvMode::Kind::plain64, ""},
      {"Plain64BE", IvMode::Kind::plain64be, ""},
      {"essiv:sha256", IvMode::Kind::essiv, ""},
      {"ESSIV:SHA256", IvMode::Kind::essiv, ""},
      {"essiv:sha1", std::nullopt, "chave inválida para SPEC"},  // a 20-byte digest is no AES key
      {"essiv:md5", std::nullopt, "SPEC"},
      {"benbi", std::nullopt, "IV benbi"},
      {"", std::nullopt, "IV "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // SPEC takes the place of the full cipher text. The expected errors quote it for a bad essiv
      // hash, but quote the IV name itself for benbi.
      IvMode m = parse_iv_mode(c.name, key, "SPEC");
      // A name accepted by mistake stops the test here, before the empty optional is dereferenced.
      ASSERT_TRUE(c.kind);
      EXPECT_EQ(m.kind, *c.kind);
    } catch (const UnlockError& e) {
      EXPECT_FALSE(c.kind);
      EXPECT_EQ(e.kind(), UnlockError::Kind::unsupported);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(CipherSpecifications, ParseAsTheTableSays) {
  struct Case {
    const char* cipher_spec;
    // An XTS key is two AES keys of equal length, so 40 bytes fail because each half would be 20.
    // CBC takes a single key, so the 64 bytes that suit XTS are refused there.
    size_t key_bytes;
    std::optional<SectorCipher::Kind> kind;
    // Each row with a kind needs this too, because it is dereferenced after a check of kind alone.
    std::optional<IvMode::Kind> iv;
    const char* error;
  };
  const Case cases[] = {
      {"aes-xts-plain64", 64, SectorCipher::Kind::Xts, IvMode::Kind::plain64, ""},
      {"aes-xts-plain64", 48, SectorCipher::Kind::Xts, IvMode::Kind::plain64, ""},
      {"AES-XTS-PLAIN64", 32, SectorCipher::Kind::Xts, IvMode::Kind::plain64, ""},
      {"aes-cbc", 16, SectorCipher::Kind::Cbc, IvMode::Kind::plain, ""},
      {"aes-cbc-essiv:sha256", 32, SectorCipher::Kind::Cbc, IvMode::Kind::essiv, ""},
      {"aes-xts-plain64", 33, std::nullopt, std::nullopt, "chave inválida para aes-xts-plain64"},
      {"aes-xts-plain64", 40, std::nullopt, std::nullopt, "chave inválida para aes-xts-plain64"},
      {"aes-cbc-plain", 64, std::nullopt, std::nullopt, "chave inválida para aes-cbc-plain"},
      {"aes-ECB", 32, std::nullopt, std::nullopt, "modo ecb"},
      {"twofish-xts-plain64", 64, std::nullopt, std::nullopt, "cifra twofish (apenas AES)"},
      {"aes", 32, std::nullopt, std::nullopt, "aes"},
      {"aes-xts-essiv:sha1", 64, std::nullopt, std::nullopt, "chave inválida para aes-xts-essiv:sha1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cipher_spec) + " " + std::to_string(c.key_bytes));
    try {
      // The constant fill makes both halves of an XTS key equal, and the parser is still expected
      // to accept it.
      SectorCipher s = parse_luks_cipher(c.cipher_spec, Bytes(c.key_bytes, 0x5a));
      ASSERT_TRUE(c.kind);
      EXPECT_EQ(s.kind, *c.kind);
      EXPECT_EQ(s.iv.kind, *c.iv);
    } catch (const UnlockError& e) {
      EXPECT_FALSE(c.kind);
      EXPECT_EQ(e.kind(), UnlockError::Kind::unsupported);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(HexKeys, DecodeAndEncode) {
  EXPECT_EQ(hex_decode("  00aBFf\n"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_decode("\u00a0\u300001\u2003"), (Bytes{0x01}));  // Unicode blanks around
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_decode(" \t "), Bytes{});
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
  // Blanks are dropped at the ends only; one between digits makes the text invalid.
  EXPECT_EQ(hex_decode("0 1"), std::nullopt);
  EXPECT_EQ(hex_decode("\u00e900"), std::nullopt);  // non-ASCII inside
  const Bytes all = [] {
    Bytes b;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  const std::string text = hex_encode(all);
  // The decoder also takes upper case, so the round trip alone would not notice a change in the
  // encoder's letter case.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex_decode(text), all);
}

}  // namespace
}  // namespace zelto
