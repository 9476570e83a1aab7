// Hash names, digests, PBKDF2 and the anti-forensic merge, against Python's
// hashlib.

#include <gtest/gtest.h>

#include <sstream>

#include "crypt/kdf.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// One Python run printing each expression on a line of its own (starting
// Python dominates the cost).
std::vector<std::string> python(const std::vector<std::string>& exprs) {
  test::require_tool("python3");
  test::TempDir dir;
  // These imports serve every expression the tests pass in: hashlib for all of them, functools and
  // struct for the merge. Each expression must print exactly one line, because output line i is
  // taken as the answer to expression i.
  std::string script = "import functools, hashlib, struct\n";
  for (const std::string& e : exprs) script += "print(" + e + ")\n";
  test::write_text(dir / "oracle.py", script);
  std::istringstream out(test::run("python3 '" + (dir / "oracle.py").string() + "'"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // A mismatch is only recorded here, since a fatal assertion cannot be used in a function that
  // returns a value. The resize below then pads missing answers with empty strings, which never
  // equal a hex digest, so the caller's comparison fails as well.
  EXPECT_EQ(lines.size(), exprs.size());
  lines.resize(exprs.size());
  return lines;
}

// The spellings are the ones hashlib accepts. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new HashKind. The return after it is reached only by
// a value outside the four.
const char* py_name(HashKind k) {
  switch (k) {
    case HashKind::sha1: return "sha1";
    case HashKind::sha256: return "sha256";
    case HashKind::sha512: return "sha512";
    case HashKind::ripemd160: return "ripemd160";
  }
  return "";
}

// The lookup ignores case and takes RMD160 as a second name for ripemd160, but it does not trim or
// normalise: a hyphen or a trailing space gives nullopt, as does the empty name.
TEST(HashNames, ResolveAsTheTableSays) {
  struct Case {
    const char* name;
    std::optional<HashKind> kind;
  };
  const Case cases[] = {{"sha1", HashKind::sha1},          {"SHA256", HashKind::sha256},
                        {"Sha256", HashKind::sha256},      {"sha512", HashKind::sha512},
                        {"ripemd160", HashKind::ripemd160}, {"RMD160", HashKind::ripemd160},
                        {"sha-256", std::nullopt},          {"", std::nullopt},
                        {"md5", std::nullopt},              {"sha256 ", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(luks_hash_kind(c.name), c.kind) << c.name;
}

TEST(Digests, MatchHashlibForEveryKind) {
  const Bytes a = test::random_bytes(100, 1), b = test::random_bytes(37, 2);
  std::vector<std::string> ours, exprs;
  for (HashKind k : {HashKind::sha1, HashKind::sha256, HashKind::sha512, HashKind::ripemd160}) {
    // The message is handed over in two parts, while Python hashes the 137 bytes in one piece. The
    // digests agree only if the parts are run together with no separator or length between them.
    const std::span<const uint8_t> parts[] = {a, b};
    const SecretBytes d = luks_digest(k, parts);
    EXPECT_EQ(d.size(), hash_size(k));
    ours.push_back(hex_encode(d));
    exprs.push_back("hashlib.new(\"" + std::string(py_name(k)) + "\", bytes.fromhex(\"" + hex_encode(a) +
                    hex_encode(b) + "\")).hexdigest()");
  }
  EXPECT_EQ(ours, python(exprs));
}

TEST(Pbkdf2, MatchesHashlibAndCutsTheLastBlock) {
  const Bytes pw = test::random_bytes(21, 3), salt = test::random_bytes(32, 4);
  std::vector<std::string> ours, exprs;
  // With 70 bytes, the 20-byte hashes need four blocks and keep 10 bytes of the last, sha256 needs
  // three and keeps 6, and sha512 needs two and keeps 6.
  for (HashKind k : {HashKind::sha1, HashKind::sha256, HashKind::sha512, HashKind::ripemd160}) {
    // 70 bytes: several blocks for every hash, the last one cut.
    ours.push_back(hex_encode(pbkdf2_any(k, pw, salt, 1234, 70)));
    exprs.push_back("hashlib.pbkdf2_hmac(\"" + std::string(py_name(k)) + "\", bytes.fromhex(\"" + hex_encode(pw) +
                    "\"), bytes.fromhex(\"" + hex_encode(salt) + "\"), 1234, 70).hex()");
  }
  EXPECT_EQ(ours, python(exprs));
  // A shorter request must be a plain prefix of a longer one: 20 bytes of sha256 output are the
  // first 20 of its 32-byte block.
  const SecretBytes full = pbkdf2_any(HashKind::sha256, pw, salt, 10, 32);
  const SecretBytes cut = pbkdf2_any(HashKind::sha256, pw, salt, 10, 20);
  EXPECT_EQ(SecretBytes(full.begin(), full.begin() + 20), cut);
  // Zero iterations count as one. This is checked against our own function because hashlib refuses
  // a count of zero.
  EXPECT_EQ(pbkdf2_any(HashKind::sha1, pw, salt, 0, 20), pbkdf2_any(HashKind::sha1, pw, salt, 1, 20));
}

// The merge re-computed in Python: d = 0; for each stripe but the last,
// d ^= stripe and diffuse d by hashing counter || chunk; key = d ^ last.
std::string python_af_merge(ByteSpan material, size_t key_len, uint32_t stripes, HashKind k) {
  // Everything is one expression so that it prints as one line. The reduce starts from n zero
  // bytes and runs over range(s-1). For sha1 and n = 32 it hashes the big-endian counter 0 with
  // bytes 0 to 19, then counter 1 with bytes 20 to 31, and keeps only 12 bytes of the second
  // digest.
  const std::string hn = py_name(k);
  return (
      "(lambda m,n,s,h: (lambda D: bytes(x^y for x,y in zip(D, m[(s-1)*n:s*n])).hex())("
      "functools.reduce(lambda d,i: (lambda x: b\"\".join("
      "hashlib.new(h, struct.pack(\">I\", j) + x[o:o+hashlib.new(h).digest_size]).digest()[:len(x[o:o+hashlib.new(h).digest_size])]"
      " for j,o in enumerate(range(0, n, hashlib.new(h).digest_size))))(bytes(a^b for a,b in zip(d, m[i*n:(i+1)*n]))),"
      " range(s-1), bytes(n))))(bytes.fromhex(\"" +
      hex_encode(material) + "\"), " + std::to_string(key_len) + ", " + std::to_string(stripes) + ", \"" + hn + "\")");
}

TEST(AfMerge, MatchesAPythonRecomputation) {
  struct Case {
    HashKind kind;
    size_t key_len;  // sha256 and 64: two whole chunks; sha1 and 32: 20 + 12
    uint32_t stripes;
  };
  // The sha512 and ripemd160 rows have keys shorter than one digest, so their diffusion is a
  // single cut chunk.
  const Case cases[] = {{HashKind::sha256, 64, 5}, {HashKind::sha1, 32, 4}, {HashKind::sha512, 32, 3},
                        {HashKind::ripemd160, 16, 7}};
  std::vector<std::string> ours, exprs;
  for (const Case& c : cases) {
    // Material longer than the stripes: the rest is ignored.
    const Bytes m = test::random_bytes(c.key_len * c.stripes + 13, c.key_len);
    ours.push_back(hex_encode(af_merge(m, c.key_len, c.stripes, c.kind)));
    exprs.push_back(python_af_merge(m, c.key_len, c.stripes, c.kind));
  }
  EXPECT_EQ(ours, python(exprs));
}

// With one stripe no diffusion round runs: the key is zero XOR the only stripe, which is the
// material itself, and the hash plays no part.
TEST(AfMerge, OneStripeIsTheKey) {
  const Bytes m = test::random_bytes(48, 5);
  EXPECT_EQ(hex_encode(af_merge(m, 48, 1, HashKind::sha256)), hex_encode(m));
}

}  // namespace
}  // namespace zelto
