/*
 * Exercises file signing from parsing the key file to checking a finished signature. The first
 * tests call the helpers directly with fixed inputs. The rest use a fixture that lays out a passwd
 * file, a configuration folder and a document in a temporary folder, then signs and inspects the
 * signature file, the warnings and the recorded pairs. Signatures are judged by their members, by
 * the support verifier and by the openssl program. The error tables compare whole messages, so
 * rewording one in the library means editing it here too.
 */
#include "sign/signature.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "source/binary.hpp"
#include "support/signature_check.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The seed key_text writes unless a case passes another. kPub and kFingerprint are derived from
// it, so the three must change together.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kFingerprint = "21fe:31df:a154:a261:626b";
// SHA-256 of zero bytes, which the empty-file test expects; the layout test uses it only as a
// well-formed digest.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Whether text has the given shape: '9' stands for a decimal digit, 'x' for a
// lower-case hex digit, anything else for itself.
bool shaped(const std::string& text, const std::string& shape) {
  // Equal lengths are required first, so shape[i] below stays in range and a text with trailing
  // characters does not pass.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
              : shape[i] == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Builds a key file in its plainest form: the tag line, the seed line and a final line feed.
// Passing a damaged seed gives a file whose tag is still right, so the seed check alone decides
// the outcome.
std::string key_text(const std::string& seed = kSeed) {
  return std::string(kSigningKeyTag) + "\n" + seed + "\n";
}

TEST(Signature, HexHelpers) {
  struct Case {
    const char* text;
    size_t pos;
    std::optional<uint8_t> want;
  };
  // The position counts characters, not pairs: in "0f9", position 1 reads 'f' and '9' as 0xF9,
  // while position 2 has one digit left and gives no value. A position past the end, such as 5 in
  // "ab", must also give no value rather than read outside the text.
  std::vector<Case> cases = {{"ab", 0, 0xAB}, {"AB", 0, 0xAB},  {"0f9", 1, 0xF9}, {"0f9", 2, std::nullopt},
                             {"g0", 0, {}},   {"0g", 0, {}},     {"", 0, {}},     {"ab", 5, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "@" + std::to_string(c.pos));
    EXPECT_EQ(parse_hex_pair(c.text, c.pos), c.want);
  }
  auto pub = hex_decode(kPub);
  // The span has a fixed extent of 32, which the 64 digits of kPub fill exactly; a shorter vector
  // here would be undefined behaviour.
  EXPECT_EQ(key_fingerprint(std::span<const uint8_t, 32>(pub->data(), 32)), kFingerprint);
  // The suffix is added after the whole name, so ".html" stays and the signature sits beside its
  // document.
  EXPECT_EQ(signature_path_for("/a/b/zelto-relatorio.html"), fs::path("/a/b/zelto-relatorio.html.assinatura.json"));
}

TEST(Signature, LoadingTheKey) {
  test::TempDir dir;
  // No variables are set and this passwd file is never created: the key path is passed in
  // directly, so no variable chooses it.
  Environment env({}, 0, dir / "passwd");
  struct Case {
    const char* name;
    std::string contents;  // written to "key" unless special
    std::string error;     // "" when it loads; "{}" stands for the key path
  };
  const std::string not_key = "{} não é uma chave de assinatura do Zeltó";
  const std::string corrupt = "chave de assinatura corrompida";
  std::string upper = kSeed;
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The table fixes how the text is read. Blank lines and surrounding white space are skipped, the
  // first remaining line must be the tag and the next the seed, and later lines are ignored. Two
  // limits still cover the whole file: a stray 0xFF byte after the seed fails as invalid UTF-8,
  // and 70,000 trailing '#' characters fail as too large. In the non-ASCII case two bytes replace
  // two digits, so the line keeps its 64 bytes and is refused for its content, not its length.
  std::vector<Case> cases = {
      {"plain", key_text(), ""},
      {"blank lines, spaces and carriage returns",
       "\r\n  \n \t" + std::string(kSigningKeyTag) + " \r\n\r\n   " + kSeed + "\t\r\n", ""},
      {"upper-case digits", key_text(upper), ""},
      {"no final line feed, trailing lines ignored", std::string(kSigningKeyTag) + "\n" + kSeed + "\ncomment\n!!", ""},
      {"62 digits", key_text(kSeed.substr(0, 62)), corrupt},
      {"66 digits", key_text(kSeed + "00"), corrupt},
      {"odd length", key_text(kSeed.substr(0, 63)), corrupt},
      {"non-hex digit", key_text("x" + kSeed.substr(1)), corrupt},
      {"non-ASCII in the seed line", key_text("\xC3\xA9" + kSeed.substr(2)), corrupt},
      {"space inside the seed", key_text(kSeed.substr(0, 32) + " " + kSeed.substr(32)), corrupt},
      {"tag only", std::string(kSigningKeyTag) + "\n\n", corrupt},
      {"all-zero seed", key_text(std::string(64, '0')), corrupt},
      {"wrong tag", "zelto-ed25519-seed-v2\n" + kSeed + "\n", not_key},
      {"seed first", kSeed + "\n" + std::string(kSigningKeyTag) + "\n", not_key},
      {"empty", "", not_key},
      {"blank only", " \n\r\n\t", not_key},
      {"invalid UTF-8", std::string(kSigningKeyTag) + "\n" + kSeed + "\n\xFF\n",
       "não foi possível ler a chave {}: stream did not contain valid UTF-8"},
      {"too large", key_text() + std::string(70000, '#'),
       "não foi possível ler a chave {}: File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path key = dir / "key";
    test::write_text(key, c.contents);
    std::string want = c.error;
    // The path is known only at run time, so it is filled in here. The corrupt-seed message has no
    // placeholder, which is why a failed search is allowed.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, key.string());
    // error_of gives an empty text when nothing is thrown. The public key is compared inside the
    // call, so that check runs only for the cases that load.
    std::string got = test::error_of([&] {
      SigningKey k = load_signing_key(key, env);
      EXPECT_EQ(hex_encode(k.public_key()), kPub);
    });
    EXPECT_EQ(got, want);
    // The secret never shows in an error.
    EXPECT_EQ(got.find(kSeed.substr(0, 16)), std::string::npos);
  }
  EXPECT_EQ(test::error_of([&] { load_signing_key(dir / "missing", env); }),
            "não foi possível ler a chave " + (dir / "missing").string() +
                ": No such file or directory (os error 2)");
  // Loaded directly, a folder is an error. sign_file instead treats a folder at the configured key
  // path as having no key, as WithoutAKeyNothingHappens checks.
  fs::create_directory(dir / "folder");
  EXPECT_EQ(test::error_of([&] { load_signing_key(dir / "folder", env); }),
            "não foi possível ler a chave " + (dir / "folder").string() + ": Is a directory (os error 21)");
}

TEST(Signature, SignedTextAndFileLayout) {
  SignatureFile s;
  // The name mixes a quote, a backslash, control characters, 0x7F and a two-byte letter. The
  // signed text must carry these bytes unchanged, while the JSON escapes the quote, the backslash
  // and the controls below 0x20 and leaves 0x7F and the letter as they are.
  s.file_name = "a\"b\\c/d\t\n\r\b\f\x01\x1f\x7f é";
  // The largest 64-bit unsigned value: a detour through a signed or floating-point number would
  // change the digits expected below.
  s.size = 18446744073709551615u;
  s.sha256 = kEmptySha;
  s.signed_at = "2024-02-29T12:00:00Z";
  s.public_key = kPub;
  s.fingerprint = kFingerprint;
  s.signature = std::string(128, 'a');
  // With no signer set, the signed text still has its "assinante=" line, with nothing after it,
  // whereas the JSON below writes null.
  EXPECT_EQ(signed_text(s), "zelto-assinatura-v1\narquivo=" + s.file_name +
                                "\ntamanho=18446744073709551615\nsha256=" + kEmptySha +
                                "\nassinado_em=2024-02-29T12:00:00Z\nassinante=\n");
  EXPECT_EQ(signature_file_json(s),
            "{\n"
            "  \"formato\": \"zelto-assinatura-v1\",\n"
            "  \"arquivo\": \"a\\\"b\\\\c/d\\t\\n\\r\\b\\f\\u0001\\u001f\x7f é\",\n"
            "  \"tamanho\": 18446744073709551615,\n"
            "  \"sha256\": \"" + kEmptySha + "\",\n"
            "  \"assinado_em\": \"2024-02-29T12:00:00Z\",\n"
            "  \"assinante\": null,\n"
            "  \"chave_publica\": \"" + kPub + "\",\n"
            "  \"impressao_digital\": \"" + kFingerprint + "\",\n"
            "  \"assinatura\": \"" + std::string(128, 'a') + "\"\n"
            "}");
  s.signer = "Perita Ana";
  EXPECT_NE(signature_file_json(s).find("\n  \"assinante\": \"Perita Ana\",\n"), std::string::npos);
  EXPECT_TRUE(signed_text(s).ends_with("\nassinante=Perita Ana\n"));
}

// Signing set-up: a key in a configuration folder, root with an invoking user.
class Signing : public ::testing::Test {
 public:
  void SetUp() override {
    // The invoking user is known by number only, from SUDO_UID. The group 23456 is in no variable,
    // so a signature file with that group shows that this line was looked up.
    test::write_text(dir / "passwd", "tester:x:12345:23456:T:/home/tester:/bin/sh\n");
    fs::create_directory(dir / "cfg");
    test::write_text(dir / "cfg/assinatura.key", key_text());
    test::write_text(dir / "doc.html", "<html>relatório</html>");
  }
  // emplace keeps an entry that is already there, so a test can override either default by passing
  // its own value in extra. The map is taken by value because it is completed here.
  Environment env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("ZELTO_CONFIG_DIR", (dir / "cfg").string());
    extra.emplace("SUDO_UID", "12345");
    return Environment(extra, 0, dir / "passwd");
  }
  // ordered_json keeps the members in file order, which the plain json type would sort by name.
  nlohmann::ordered_json sig_json(const fs::path& file) const {
    return nlohmann::ordered_json::parse(test::read_text(signature_path_for(file)));
  }
  // Signs and answers (signature path, warnings, recorded pairs).
  struct Outcome {
    std::optional<fs::path> sig;
    std::string warnings;
    std::vector<std::pair<std::string, std::string>> records;
  };
  Outcome sign(const fs::path& file, const Environment& e) const {
    Outcome o;
    std::ostringstream warn;
    SignHooks hooks;
    hooks.warnings = &warn;
    // Setting this hook captures the pair here. RecordsItsSignEntryInTheAuditTrail leaves it
    // unset, and the entry then goes to the audit trail.
    hooks.record = [&](const std::string& f, const std::string& s) { o.records.emplace_back(f, s); };
    o.sig = sign_file(file, e, hooks);
    // Read only after sign_file has returned, since the stream is filled during the call.
    o.warnings = warn.str();
    return o;
  }
  test::TempDir dir;
};

TEST_F(Signing, WritesAVerifiableSignatureFileForTheUser) {
  fs::path doc = dir / "doc.html";
  Outcome o = sign(doc, env({{"ZELTO_EXAMINER", "Perita Ana"}}));
  ASSERT_EQ(o.warnings, "");
  ASSERT_EQ(o.sig, signature_path_for(doc));
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0], (std::pair<std::string, std::string>{doc.string(), signature_path_for(doc).string()}));

  std::string text = test::read_text(*o.sig);
  EXPECT_EQ(text.back(), '}') << "no line feed after the closing brace";
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"formato", "arquivo", "tamanho", "sha256", "assinado_em", "assinante",
                                            "chave_publica", "impressao_digital", "assinatura"}));
  EXPECT_EQ(j["formato"], "zelto-assinatura-v1");
  EXPECT_EQ(j["arquivo"], "doc.html");
  // The size counts bytes, not letters: the document has 22 characters, but its accented letter
  // takes two bytes in UTF-8, so 23 is expected.
  EXPECT_EQ(j["tamanho"], test::read_text(doc).size());
  // The digest comes from a separate program, so a mistake in the library's own hashing cannot
  // agree with itself. cut keeps the 64 hex digits and tr drops the line feed.
  EXPECT_EQ(j["sha256"], test::run("sha256sum '" + doc.string() + "' | cut -c1-64 | tr -d '\\n'"));
  // The moment of signing is not known in advance, so only the shape is checked: UTC, to the whole
  // second.
  EXPECT_TRUE(shaped(j["assinado_em"], "9999-99-99T99:99:99Z"));
  EXPECT_EQ(j["assinante"], "Perita Ana");
  EXPECT_EQ(j["chave_publica"], kPub);
  EXPECT_EQ(j["impressao_digital"], kFingerprint);
  EXPECT_TRUE(shaped(j["assinatura"], std::string(128, 'x')));
  EXPECT_TRUE(shaped(j["impressao_digital"], "xxxx:xxxx:xxxx:xxxx:xxxx"));
  // The signature file belongs to the invoking user.
  struct stat st;
  // Giving a file to another user takes root rights on Linux, so this part depends on the test
  // running with them.
  ASSERT_EQ(::stat(o.sig->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);

  test::SignatureCheck check = test::verify_signature(doc);
  EXPECT_TRUE(check.valid) << check.problem;
  EXPECT_EQ(check.claims.signer, "Perita Ana");
}

TEST_F(Signing, OpensslAcceptsTheSignature) {
  test::require_tool("openssl");
  fs::path doc = dir / "doc.html";
  ASSERT_EQ(sign(doc, env()).warnings, "");
  auto j = sig_json(doc);
  // Rebuild the signed statement from the members, as any reader can.
  SignatureFile s;
  s.file_name = j["arquivo"];
  s.size = j["tamanho"];
  s.sha256 = j["sha256"];
  s.signed_at = j["assinado_em"];
  // A null signer matches the unset s.signer, so signed_text rebuilds the same empty "assinante="
  // line that was signed.
  ASSERT_TRUE(j["assinante"].is_null());
  test::write_text(dir / "statement", signed_text(s));
  EXPECT_TRUE(test::read_text(dir / "statement").ends_with("\nassinante=\n"));
  // The public key as DER SubjectPublicKeyInfo: the fixed Ed25519 prefix and
  // the 32 raw bytes.
  Bytes der = *hex_decode("302a300506032b6570032100" + j["chave_publica"].get<std::string>());
  test::write_file(dir / "pub.der", der);
  Bytes sig = *hex_decode(j["assinatura"].get<std::string>());
  test::write_file(dir / "sig.bin", sig);
  // Ed25519 signs the message itself rather than a digest made beforehand, so -rawin hands openssl
  // the statement as it is. The command stops at an open quote, and each use below adds its
  // signature file and closes it.
  std::string cmd = "openssl pkeyutl -verify -pubin -inkey '" + (dir / "pub.der").string() +
                    "' -keyform DER -rawin -in '" + (dir / "statement").string() + "' -sigfile '";
  EXPECT_NE(test::run(cmd + (dir / "sig.bin").string() + "'").find("Signature Verified Successfully"),
            std::string::npos);
  // Flips one bit in the second half of the 64-byte signature. The statement and key stay the
  // same, so the refusal below can only come from the signature.
  sig[40] ^= 0x01;
  test::write_file(dir / "bad.bin", sig);
  EXPECT_NE(test::run(cmd + (dir / "bad.bin").string() + "' ; echo rc=$?").find("rc=1"), std::string::npos);
}

TEST_F(Signing, TwoSigningsDifferOnlyInTheSignature) {
  fs::path doc = dir / "doc.html";
  ASSERT_EQ(sign(doc, env()).warnings, "");
  auto a = sig_json(doc);
  ASSERT_EQ(sign(doc, env()).warnings, "");
  // The second signing has replaced the first signature file, which is why its members were read
  // into a beforehand.
  auto b = sig_json(doc);
  // The signing time is left out because the clock may move on between the two calls. The
  // signatures must differ even when both fall in the same second and the statements are
  // identical, so a signer depending on key and text alone would not pass.
  for (const char* k : {"arquivo", "tamanho", "sha256", "assinante", "chave_publica", "impressao_digital"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(a[k], b[k]);
  }
  EXPECT_NE(a["assinatura"], b["assinatura"]);
  EXPECT_TRUE(test::verify_signature(doc).valid);
}

TEST_F(Signing, EmptyFileAndEmptyExaminer) {
  test::write_text(dir / "empty", "");
  // An examiner variable that is set but empty counts as no examiner, so the member is null rather
  // than an empty string.
  ASSERT_EQ(sign(dir / "empty", env({{"ZELTO_EXAMINER", ""}})).warnings, "");
  auto j = sig_json(dir / "empty");
  EXPECT_EQ(j["tamanho"], 0);
  EXPECT_EQ(j["sha256"], kEmptySha);
  EXPECT_TRUE(j["assinante"].is_null());
  EXPECT_TRUE(test::verify_signature(dir / "empty").valid);
}

TEST_F(Signing, WithoutAKeyNothingHappens) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& cfg)> setup;
  };
  std::vector<Case> cases = {
      {"no key file", [](const fs::path& cfg) { fs::remove(cfg / "assinatura.key"); }},
      {"key path is a folder",
       [](const fs::path& cfg) {
         fs::remove(cfg / "assinatura.key");
         fs::create_directory(cfg / "assinatura.key");
       }},
      {"key path is a FIFO",
       [](const fs::path& cfg) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A
         // signer that simply opened the key path would hang this test instead of failing it.
         fs::remove(cfg / "assinatura.key");
         ASSERT_EQ(::mkfifo((cfg / "assinatura.key").c_str(), 0600), 0);
       }},
      {"dangling link", [](const fs::path& cfg) {
         fs::remove(cfg / "assinatura.key");
         // The link itself exists but its target does not, and this too counts as having no key,
         // without a warning.
         fs::create_symlink(cfg / "nowhere", cfg / "assinatura.key");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh folder with a valid key, so what it removes or creates does
    // not reach the next one.
    fs::remove_all(dir / "cfg");
    fs::create_directory(dir / "cfg");
    test::write_text(dir / "cfg/assinatura.key", key_text());
    c.setup(dir / "cfg");
    Outcome o = sign(dir / "doc.html", env());
    EXPECT_EQ(o.sig, std::nullopt);
    EXPECT_EQ(o.warnings, "");
    EXPECT_TRUE(o.records.empty());
    EXPECT_FALSE(fs::exists(signature_path_for(dir / "doc.html")));
  }
}

TEST_F(Signing, FailuresOnlyWarn) {
  const std::string doc = (dir / "doc.html").string();
  const std::string key = (dir / "k").string();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string file;  // the file to sign
    std::string warning;
  };
  // These cases run in order on the same key path and document, and the state carries over: the
  // folder case writes no key and relies on the valid one left by the case before it. Keep that in
  // mind when reordering or adding cases.
  std::vector<Case> cases = {
      {"not a key", [&] { test::write_text(key, "hello\n"); }, doc,
       "aviso: não foi possível assinar " + doc + ": " + key + " não é uma chave de assinatura do Zeltó\n"},
      {"corrupt seed", [&] { test::write_text(key, key_text(kSeed.substr(2))); }, doc,
       "aviso: não foi possível assinar " + doc + ": chave de assinatura corrompida\n"},
      {"unreadable key (planted link while root)",
       [&] {
         fs::remove(key);
         test::write_text(dir / "elsewhere", key_text());
         fs::create_symlink(dir / "elsewhere", key);
         // lchown changes the owner of the link, not of its target. The target holds a valid key,
         // so the refusal is due to the link and not to the contents.
         ASSERT_EQ(::lchown(key.c_str(), 12345, 23456), 0);
       },
       doc,
       "aviso: não foi possível assinar " + doc + ": não foi possível ler a chave " + key +
           ": Too many levels of symbolic links (os error 40)\n"},
      {"missing signed file", [&] { fs::remove(key); test::write_text(key, key_text()); }, (dir / "gone.html").string(),
       "aviso: não foi possível assinar " + (dir / "gone.html").string() +
           ": erro de E/S: No such file or directory (os error 2)\n"},
      {"signature path is a folder", [&] { fs::create_directory(signature_path_for(doc)); }, doc,
       "aviso: não foi possível assinar " + doc + ": erro de E/S: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Outcome o = sign(c.file, env({{"ZELTO_SIGNING_KEY", key}}));
    EXPECT_EQ(o.sig, std::nullopt);
    EXPECT_EQ(o.warnings, c.warning);
    EXPECT_TRUE(o.records.empty());
  }
  // The key named by ZELTO_SIGNING_KEY is the one used, not the folder's.
  fs::remove(signature_path_for(doc));
  // Another first byte makes a different valid seed, so the public key in the signature tells
  // which of the two key files was used.
  test::write_text(key, key_text("01" + kSeed.substr(2)));
  ASSERT_EQ(sign(doc, env({{"ZELTO_SIGNING_KEY", key}})).warnings, "");
  EXPECT_NE(sig_json(doc)["chave_publica"], kPub);
  // An empty ZELTO_SIGNING_KEY falls back to the configuration folder.
  ASSERT_EQ(sign(doc, env({{"ZELTO_SIGNING_KEY", ""}})).warnings, "");
  EXPECT_EQ(sig_json(doc)["chave_publica"], kPub);
}

// Without a record hook of its own, a signing writes its "sign" entry to the
// audit trail; a signing that fails or has no key writes none.
TEST_F(Signing, RecordsItsSignEntryInTheAuditTrail) {
  const fs::path doc = dir / "doc.html";
  // The "trilha" folder is not created here, so writing the entry has to create it.
  const fs::path trail = dir / "trilha" / "auditoria.jsonl";
  // USER supplies the name expected in the entry, and ZELTO_AUDIT_LOG keeps the trail inside the
  // temporary folder.
  const Environment e = env({{"ZELTO_AUDIT_LOG", trail.string()}, {"USER", "ana"}});
  std::ostringstream warn;
  SignHooks hooks;
  hooks.warnings = &warn;

  std::optional<fs::path> sig = sign_file(doc, e, hooks);
  ASSERT_EQ(warn.str(), "");
  ASSERT_EQ(sig, signature_path_for(doc));
  Entry entry = read_entry(test::read_text(trail));
  EXPECT_EQ(entry.seq, 1u);
  EXPECT_EQ(entry.user, "ana");
  EXPECT_EQ(entry.action, "sign");
  EXPECT_EQ(entry.detail, (nlohmann::json{{"path", doc.string()}, {"signature", sig->string()}}));
  // One entry, an intact chain, and a last hash equal to that of the entry just read.
  EXPECT_EQ(audit_verify(trail, e), (AuditCheck{1, true, entry.hash, std::nullopt}));

  // A file that cannot be read: a warning and no entry.
  EXPECT_EQ(sign_file(dir / "missing.html", e, hooks), std::nullopt);
  // The stream is shared by the calls and was empty after the first signing, so any text in it
  // comes from the missing file.
  EXPECT_NE(warn.str(), "");
  // No key: nothing at all.
  fs::remove(dir / "cfg/assinatura.key");
  EXPECT_EQ(sign_file(doc, e, hooks), std::nullopt);
  // Counted after both later calls: a total still at 1 shows that neither the failed signing nor
  // the one without a key added an entry.
  EXPECT_EQ(audit_verify(trail, e).entries, 1u);
}

TEST_F(Signing, VerificationFindsEveryTampering) {
  fs::path doc = dir / "doc.html";
  ASSERT_EQ(sign(doc, env()).warnings, "");
  const std::string original_sig = test::read_text(signature_path_for(doc));
  const std::string original_doc = test::read_text(doc);
  // Another key's public key and fingerprint, consistent with each other.
  test::TempDir other;
  test::write_text(other / "k", key_text("02" + kSeed.substr(2)));
  SigningKey k2 = load_signing_key(other / "k", env());
  // Changes one member and leaves the rest, including the signature, as signed. An ordered object
  // keeps the other members in place.
  auto with = [&](const char* member, nlohmann::ordered_json value) {
    auto j = nlohmann::ordered_json::parse(original_sig);
    j[member] = std::move(value);
    return j.dump(2);
  };
  struct Case {
    const char* name;
    std::string sig_text;
    std::string doc_text;
    std::string problem;
  };
  const std::string illegible = "arquivo de assinatura ilegível";
  // The expected problems also fix the order of the checks. A claimed size of 1 is reported as an
  // invalid signature, not as a changed file, so the signature is checked before the document is
  // compared. Members of the wrong type or length are illegible before either. The fingerprint is
  // not part of the signed text, so a wrong one is caught only by comparing it with the public
  // key.
  std::vector<Case> cases = {
      {"untouched", original_sig, original_doc, ""},
      {"file changed", original_sig, original_doc + " ", "o arquivo foi alterado depois de assinado"},
      {"file changed, same size", original_sig, "<html>relatório</htmX>", "o arquivo foi alterado depois de assinado"},
      {"time changed", with("assinado_em", "2000-01-01T00:00:00Z"), original_doc, "assinatura inválida"},
      {"signer added", with("assinante", "Outro"), original_doc, "assinatura inválida"},
      {"size claimed differently", with("tamanho", 1), original_doc, "assinatura inválida"},
      {"other key and its fingerprint",
       [&] {
         auto j = nlohmann::ordered_json::parse(original_sig);
         // Key and fingerprint are replaced together so that they agree with each other, which
         // leaves the signature check as the one that must fail.
         j["chave_publica"] = hex_encode(k2.public_key());
         j["impressao_digital"] = key_fingerprint(k2.public_key());
         return j.dump(2);
       }(),
       original_doc, "assinatura inválida"},
      {"fingerprint not of the key", with("impressao_digital", "0000:0000:0000:0000:0000"), original_doc,
       "impressão digital não confere com a chave pública"},
      {"format tag", with("formato", "zelto-assinatura-v2"), original_doc, "formato de assinatura desconhecido"},
      {"short public key", with("chave_publica", kPub.substr(2)), original_doc, illegible},
      {"signature not hex", with("assinatura", std::string(128, 'z')), original_doc, illegible},
      {"negative size", with("tamanho", -1), original_doc, illegible},
      {"size as text", with("tamanho", "7"), original_doc, illegible},
      {"signer as number", with("assinante", 5), original_doc, illegible},
      {"member missing",
       [&] {
         auto j = nlohmann::ordered_json::parse(original_sig);
         j.erase("sha256");
         return j.dump(2);
       }(),
       original_doc, illegible},
      {"truncated", original_sig.substr(0, original_sig.size() / 2), original_doc, illegible},
      {"not an object", "[1,2,3]", original_doc, illegible},
      {"garbage", "\xFF\xFE\x00 binary", original_doc, illegible},
      {"empty", "", original_doc, illegible},
      {"deep nesting", std::string(20000, '[') + std::string(20000, ']'), original_doc, illegible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written again in each round, so damage from one case does not leak into the
    // next.
    test::write_text(signature_path_for(doc), c.sig_text);
    test::write_text(doc, c.doc_text);
    test::SignatureCheck check = test::verify_signature(doc);
    EXPECT_EQ(check.valid, c.problem.empty());
    EXPECT_EQ(check.problem, c.problem);
  }
  fs::remove(signature_path_for(doc));
  // A missing signature file is thrown as an error, unlike an unreadable one, which comes back as
  // a problem in the result.
  EXPECT_EQ(test::error_of([&] { test::verify_signature(doc); }), "erro de E/S: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelto
