#include "audit/head.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "key/signing_key.hpp"
#include "source/binary.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// RFC 8032's first test key: its public key is the RFC's, not ours.
const std::string kHeadSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kHeadPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kNoEntryHash(64, '0');

const AuditStamp kHeadStamp{"2024-05-01T12:00:00Z", "ana", "estacao", std::nullopt};

std::vector<std::string> trail_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string line_hash(const std::string& line) { return json::parse(line)["hash"]; }

// The standard tools' verdict on a head file: the four lines rebuilt from its
// members, verified by openssl with the public key it names.
std::string openssl_head_verdict(const fs::path& head_file) {
  test::require_tool("openssl");
  const json h = json::parse(test::read_text(head_file));
  test::TempDir t;
  test::write_text(t / "text", "zelto-cabeca-trilha-v1\nentradas=" + std::to_string(h["entradas"].get<uint64_t>()) +
                                   "\nultimo_hash=" + h["ultimo_hash"].get<std::string>() +
                                   "\nassinado_em=" + h["assinado_em"].get<std::string>() + "\n");
  test::write_file(t / "pub.der", *hex_decode("302a300506032b6570032100" + h["chave_publica"].get<std::string>()));
  test::write_file(t / "sig", *hex_decode(h["assinatura"].get<std::string>()));
  return test::run("openssl pkeyutl -verify -pubin -inkey " + test::shell_quoted(t / "pub.der") +
                   " -keyform DER -rawin -in " + test::shell_quoted(t / "text") + " -sigfile " +
                   test::shell_quoted(t / "sig") + " 2>&1; true");
}

class AuditHeadTest : public ::testing::Test {
 protected:
  void SetUp() override { test::write_text(dir / "chave", std::string(kSigningKeyTag) + "\n" + kHeadSeed + "\n"); }
  // A made-up process with the key in place (or not).
  Environment env(bool key = true) const {
    std::map<std::string, std::string> vars = {{"ZELTO_CONFIG_DIR", (dir / "cfg").string()},
                                               {"ZELTO_AUDIT_LOG", trail().string()}};
    if (key) vars["ZELTO_SIGNING_KEY"] = (dir / "chave").string();
    return Environment(std::move(vars), 1000);
  }
  fs::path trail() const { return dir / "trilha" / "auditoria.jsonl"; }
  void append(int n, bool key = true) {
    for (int i = 0; i < n; ++i) audit_append(trail(), "inspect", json{{"n", i}}, kHeadStamp, env(key));
  }

  test::TempDir dir;
};

// With a key, every append leaves the head of the trail signed beside it:
// its count and last hash are the trail's, its public key is the key's
// (RFC 8032), and openssl verifies its signature over the four lines.
TEST_F(AuditHeadTest, EveryAppendWithAKeySignsTheHead) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    append(1);
    const std::vector<std::string> lines = trail_lines(test::read_text(trail()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(n));
    const fs::path head_file = audit_head_path(trail());
    EXPECT_EQ(head_file, dir / "trilha" / "auditoria.jsonl.cabeca.json");
    const std::optional<SignedAuditHead> h = read_audit_head(head_file, env());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->head, (AuditHead{static_cast<uint64_t>(n), line_hash(lines.back())}));
    EXPECT_EQ(h->public_key, kHeadPub);
    EXPECT_TRUE(audit_head_signature_valid(*h));
    EXPECT_NE(openssl_head_verdict(head_file).find("Signature Verified Successfully"), std::string::npos);
    EXPECT_EQ(audit_trail_head(trail(), env()), h->head);
  }
  // The file's layout: members in their order, two-space indentation.
  const std::string text = test::read_text(audit_head_path(trail()));
  const std::vector<std::string> lines = trail_lines(text);
  ASSERT_EQ(lines.size(), 9u) << text;
  const char* members[] = {"formato", "entradas", "ultimo_hash", "assinado_em", "chave_publica", "impressao_digital",
                           "assinatura"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[i + 1].rfind(std::string("  \"") + members[i] + "\": ", 0), 0u);
  EXPECT_EQ(lines[1], "  \"formato\": \"zelto-cabeca-trilha-v1\",");
  EXPECT_NE(text.back(), '\n');
}

// Without a key there is no head; a key that cannot be used leaves the entry
// written and says why on standard error.
TEST_F(AuditHeadTest, NoKeyNoHeadAndABadKeyOnlyWarns) {
  append(2, false);
  EXPECT_FALSE(fs::exists(audit_head_path(trail())));
  EXPECT_EQ(read_audit_head(audit_head_path(trail()), env()), std::nullopt);
  test::write_text(dir / "chave", std::string(kSigningKeyTag) + "\nzz\n");
  testing::internal::CaptureStderr();
  append(1);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, "aviso: não foi possível assinar a cabeça da trilha de auditoria (" + trail().string() +
                        "): chave de assinatura corrompida\n");
  EXPECT_EQ(trail_lines(test::read_text(trail())).size(), 3u);
  EXPECT_FALSE(fs::exists(audit_head_path(trail())));
}

// Heads recorded elsewhere held against the trail: one that the trail holds
// at its position, one past the trail's end (entries cut), one whose entry
// has another hash (rewritten), one past a break of the chain.
TEST_F(AuditHeadTest, HeadsAgainstTheTrail) {
  append(5, false);
  const std::vector<std::string> lines = trail_lines(test::read_text(trail()));
  std::vector<std::string> h = {kNoEntryHash};
  for (const auto& l : lines) h.push_back(line_hash(l));
  struct Case {
    const char* name;
    std::string text;  // the trail
    AuditHead head;
    HeadMatch want;
  };
  const std::string whole = test::read_text(trail());
  const std::string first_three = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  const Case cases[] = {
      {"the last entry", whole, {5, h[5]}, HeadMatch::holds},
      {"an entry before the last", whole, {2, h[2]}, HeadMatch::holds},
      {"no entry at all", whole, {0, kNoEntryHash}, HeadMatch::holds},
      {"past the end", whole, {6, h[5]}, HeadMatch::cut},
      {"the last two cut", first_three, {5, h[5]}, HeadMatch::cut},
      {"an emptied trail", "", {5, h[5]}, HeadMatch::cut},
      {"another hash there", whole, {4, h[3]}, HeadMatch::differs},
      {"another hash for no entry", whole, {0, h[1]}, HeadMatch::differs},
      {"past a break", lines[0] + "\n" + lines[2] + "\n", {3, h[3]}, HeadMatch::unverified},
      {"before a break", lines[0] + "\n" + lines[2] + "\n", {1, h[1]}, HeadMatch::holds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir / "copia", c.text);
    const TrailHeadsCheck check = check_trail_heads(dir / "copia", std::vector<AuditHead>{c.head}, env(false));
    EXPECT_EQ(check.heads, std::vector<HeadMatch>{c.want});
    EXPECT_EQ(check.chain, audit_verify(dir / "copia", env(false)));
  }
}

// Text that is no head is refused with one message, whatever is wrong.
TEST(AuditHead, TextThatIsNoHeadIsRefused) {
  const json good = {{"formato", "zelto-cabeca-trilha-v1"}, {"entradas", 3},
                     {"ultimo_hash", std::string(64, 'a')}, {"assinado_em", "2024-05-01T12:00:00Z"},
                     {"chave_publica", kHeadPub}, {"impressao_digital", "x"}, {"assinatura", std::string(128, 'b')}};
  EXPECT_EQ(parse_audit_head(good.dump()).head, (AuditHead{3, std::string(64, 'a')}));
  EXPECT_FALSE(audit_head_signature_valid(parse_audit_head(good.dump())));
  const auto with = [&](const char* member, json value) {
    json j = good;
    if (value.is_discarded()) j.erase(member);
    else j[member] = std::move(value);
    return j.dump();
  };
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"formato\":"},
      {"not an object", "[1,2]"},
      {"empty", ""},
      {"another format", with("formato", "zelto-assinatura-v1")},
      {"no count", with("entradas", json(json::value_t::discarded))},
      {"a negative count", with("entradas", -1)},
      {"a count as text", with("entradas", "3")},
      {"a short hash", with("ultimo_hash", std::string(63, 'a'))},
      {"an upper-case hash", with("ultimo_hash", std::string(64, 'A'))},
      {"a short key", with("chave_publica", kHeadPub.substr(2))},
      {"no signature", with("assinatura", json(json::value_t::discarded))},
      {"a signature of another length", with("assinatura", std::string(126, 'b'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(test::error_of([&] { parse_audit_head(c.second); }), "cabeça da trilha ilegível");
  }
}

// What a manifest records of the trail, read from its stream: the member at
// the top level only, null or absent for none, and anything else refused.
TEST(AuditHead, ManifestRecords) {
  const std::string hash(64, 'c');
  const std::string record = R"({"caminho":"/x/auditoria.jsonl","entradas":7,"ultimo_hash":")" + hash + "\"}";
  struct Case {
    const char* name;
    std::string text;
    std::optional<AuditHead> want;
    bool refused = false;
  };
  const Case cases[] = {
      {"recorded", R"({"relatorio":{"recovered":[]},"trilha_auditoria":)" + record + R"(,"versao":"1.4.0"})",
       AuditHead{7, hash}},
      {"first of the members", R"({"trilha_auditoria":)" + record + "}", AuditHead{7, hash}},
      {"null", R"({"trilha_auditoria":null})", std::nullopt},
      {"absent (an earlier version)", R"({"relatorio":{},"versao":"1.4.0"})", std::nullopt},
      {"only deeper down", R"({"relatorio":{"trilha_auditoria":)" + record + "}}", std::nullopt},
      {"given twice", R"({"trilha_auditoria":)" + record + R"(,"trilha_auditoria":)" + record + "}", {}, true},
      {"null, then given", R"({"trilha_auditoria":null,"trilha_auditoria":)" + record + "}", {}, true},
      {"not an object", R"({"trilha_auditoria":7})", {}, true},
      {"an array", R"({"trilha_auditoria":[7]})", {}, true},
      {"no count", R"({"trilha_auditoria":{"ultimo_hash":")" + hash + "\"}}", {}, true},
      {"a negative count", R"({"trilha_auditoria":{"entradas":-7,"ultimo_hash":")" + hash + "\"}}", {}, true},
      {"a short hash", R"({"trilha_auditoria":{"entradas":7,"ultimo_hash":"cc"}})", {}, true},
      {"a manifest that is no object", "[]", {}, true},
      {"cut short", R"({"trilha_auditoria":)" + record.substr(0, 20), {}, true},
      {"text after it", R"({"versao":"1.4.0"} x)", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    if (c.refused) {
      EXPECT_EQ(test::error_of([&] { read_manifest_head(in); }), "manifesto ilegível");
    } else {
      EXPECT_EQ(read_manifest_head(in), c.want);
    }
  }
  EXPECT_EQ(test::error_of([] { read_manifest_head(fs::path("/nao/existe.json")); }),
            "erro de E/S: No such file or directory (os error 2)");
}

// The record a manifest gets: where the trail is and where it stands; null
// when its last line is no entry.
TEST_F(AuditHeadTest, RecordForAManifest) {
  EXPECT_EQ(audit_head_record(env()),
            (json{{"caminho", trail().string()}, {"entradas", 0}, {"ultimo_hash", kNoEntryHash}}));
  append(2);
  const std::vector<std::string> lines = trail_lines(test::read_text(trail()));
  const json record = audit_head_record(env());
  EXPECT_EQ(record, (json{{"caminho", trail().string()}, {"entradas", 2}, {"ultimo_hash", line_hash(lines[1])}}));
  std::istringstream manifest(json{{"trilha_auditoria", record}}.dump(2));
  EXPECT_EQ(read_manifest_head(manifest), (AuditHead{2, line_hash(lines[1])}));
  test::write_text(trail(), test::read_text(trail()) + "{\"seq\":3}\n");
  EXPECT_TRUE(audit_head_record(env()).is_null());
}

}  // namespace
}  // namespace zelto
