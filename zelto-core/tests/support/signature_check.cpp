#include "support/signature_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "sign/ed25519.hpp"
#include "source/binary.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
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
  std::string text = read_text(signature_path_for(path));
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

}  // namespace zelto::test
