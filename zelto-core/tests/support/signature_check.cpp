#include "support/signature_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "key/ed25519.hpp"
#include "source/binary.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

// Fails as CoreError on a missing file (read_file would answer nothing).
std::string read_text_or_throw(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CoreError::os(errno);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool decode_into(const std::string& hex, std::span<uint8_t> out) {
  auto b = hex_decode(hex);
  if (!b || b->size() != out.size()) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

}  // namespace

SignatureCheck verify_signature(const fs::path& path) {
  SignatureCheck check;
  std::string text = read_text_or_throw(signature_path_for(path));
  auto fail = [&](const char* why) {
    check.valid = false;
    check.problem = why;
    return check;
  };

  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("arquivo de assinatura ilegível");
  auto str = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string *format = str("formato"), *name = str("arquivo"), *sha = str("sha256"),
                    *when = str("assinado_em"), *pub = str("chave_publica"), *fp = str("impressao_digital"),
                    *sig = str("assinatura");
  auto size_it = j.find("tamanho");
  auto signer_it = j.find("assinante");
  if (!format || !name || !sha || !when || !pub || !fp || !sig || size_it == j.end() ||
      !size_it->is_number_unsigned() || signer_it == j.end() || !(signer_it->is_null() || signer_it->is_string()))
    return fail("arquivo de assinatura ilegível");
  check.claims.file_name = *name;
  check.claims.size = size_it->get<uint64_t>();
  check.claims.sha256 = *sha;
  check.claims.signed_at = *when;
  if (signer_it->is_string()) check.claims.signer = signer_it->get<std::string>();
  check.claims.public_key = *pub;
  check.claims.fingerprint = *fp;
  check.claims.signature = *sig;

  if (*format != kSignatureFormat) return fail("formato de assinatura desconhecido");
  Ed25519PublicKey key{};
  Ed25519Signature signature{};
  if (!decode_into(*pub, key) || !decode_into(*sig, signature)) return fail("arquivo de assinatura ilegível");
  if (key_fingerprint(key) != *fp) return fail("impressão digital não confere com a chave pública");
  std::string statement = signed_text(check.claims);
  if (!ed25519_verify(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(statement.data()),
                                                    statement.size()),
                      signature))
    return fail("assinatura inválida");
  FileDigest now = file_sha256(path);
  if (now.size != check.claims.size || now.sha256 != check.claims.sha256)
    return fail("o arquivo foi alterado depois de assinado");
  check.valid = true;
  return check;
}

std::string openssl_check(const fs::path& path) {
  require_tool("openssl");
  require_tool("sha256sum");
  nlohmann::json j = nlohmann::json::parse(read_text_or_throw(signature_path_for(path)), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "arquivo de assinatura ilegível";
  SignatureFile s;
  try {
    s.file_name = j.at("arquivo").get<std::string>();
    s.size = j.at("tamanho").get<uint64_t>();
    s.sha256 = j.at("sha256").get<std::string>();
    s.signed_at = j.at("assinado_em").get<std::string>();
    if (!j.at("assinante").is_null()) s.signer = j.at("assinante").get<std::string>();
    s.public_key = j.at("chave_publica").get<std::string>();
    s.signature = j.at("assinatura").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return "arquivo de assinatura ilegível";
  }
  auto pub = hex_decode("302a300506032b6570032100" + s.public_key);
  auto sig = hex_decode(s.signature);
  if (!pub || !sig) return "arquivo de assinatura ilegível";
  TempDir dir;
  const std::string statement = signed_text(s);
  write_file(dir / "statement", ByteSpan(reinterpret_cast<const uint8_t*>(statement.data()), statement.size()));
  write_file(dir / "pub.der", *pub);
  write_file(dir / "sig.bin", *sig);
  const std::string out = run("openssl pkeyutl -verify -pubin -inkey '" + (dir / "pub.der").string() +
                              "' -keyform DER -rawin -in '" + (dir / "statement").string() + "' -sigfile '" +
                              (dir / "sig.bin").string() + "' 2>&1; true");
  if (out.find("Signature Verified Successfully") == std::string::npos) return "openssl: " + out;
  const std::string sum = run("sha256sum '" + path.string() + "'").substr(0, 64);
  if (sum != s.sha256 || fs::file_size(path) != s.size) return "o arquivo foi alterado depois de assinado";
  if (s.file_name != path.filename().string()) return "nome do arquivo não confere";
  return "";
}

}  // namespace zelto::test
