#pragma once
// Signature files beside written evidence.
//
// When the examiner has put a signing key in place, every case report and
// recovery manifest gets "<file>.assinatura.json" beside it: the file's name,
// size and SHA-256, the time and the examiner, and an Ed25519 signature over a
// fixed six-line text made of those values, with the public key and its short
// fingerprint. Signing is best effort: without a key nothing happens, and a
// failure only prints "aviso: não foi possível assinar {}: {}" on standard
// error; the signed file is kept either way. The key file is only ever read.
// The key is the examiner's signing key (key/signing_key.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "key/ed25519.hpp"
#include "key/signing_key.hpp"

namespace zelto {

inline constexpr std::string_view kSignatureFormat = "zelto-assinatura-v1";
inline constexpr std::string_view kSignatureSuffix = ".assinatura.json";

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  uint64_t size = 0;   // bytes actually read
};
// Hashes a file in one streaming pass with a 1 MiB buffer; an I/O CoreError
// when it cannot be opened or read.
FileDigest file_sha256(const std::filesystem::path& path);
// The same from an open file's current position to its end.
FileDigest file_sha256(int fd);

// The members of a signature file, in their order.
struct SignatureFile {
  std::string file_name;              // "arquivo": last path component, U+FFFD for invalid UTF-8
  uint64_t size = 0;                  // "tamanho": bytes hashed
  std::string sha256;                 // "sha256"
  std::string signed_at;              // "assinado_em": utc_timestamp of the signing
  std::optional<std::string> signer;  // "assinante": the examiner, null when none
  std::string public_key;             // "chave_publica": 64 hex digits
  std::string fingerprint;            // "impressao_digital"
  std::string signature;              // "assinatura": 128 hex digits
};

// The bytes that are signed: six lines, each ended by a line feed, values
// inserted unescaped ("assinante=" alone when there is no signer).
std::string signed_text(const SignatureFile& s);
// The signature file's text: a two-space pretty JSON object with the members
// formato, arquivo, tamanho, sha256, assinado_em, assinante, chave_publica,
// impressao_digital and assinatura, minimal escaping, no final line feed.
std::string signature_file_json(const SignatureFile& s);
// path + ".assinatura.json".
std::filesystem::path signature_path_for(const std::filesystem::path& signed_file);

// Hashes the file, signs the statement and writes the signature file with
// write_file_for_user (folders made, an old signature replaced, handed to the
// invoking user). An empty examiner counts as none. Answers the signature
// file's path; an I/O CoreError when the file cannot be read or the
// signature not written.
std::filesystem::path write_signature(const SigningKey& key, const std::filesystem::path& path,
                                      const std::optional<std::string>& examiner,
                                      const Environment& env = Environment::process());

// The same for the file `name` of the folder held open as `dir`: the file is
// read and the signature file written there without following a link
// (write_file_at). Answers the signature file's name.
std::string write_signature_at(const SigningKey& key, int dir, const std::string& name,
                               const std::optional<std::string>& examiner,
                               const Environment& env = Environment::process());

// Where sign_file reports; by default standard error and the audit trail.
struct SignHooks {
  std::ostream* warnings = nullptr;  // std::cerr when null
  // Called after a signature file was written, with the signed file's and the
  // signature file's paths as text (invalid UTF-8 replaced by U+FFFD). When
  // empty, the "sign" entry {path, signature} goes to the audit trail
  // (audit_record, with the same Environment).
  std::function<void(const std::string& file, const std::string& signature)> record;
};

// Signs a file just written, when a key file is in place (a regular file at
// signing_key_path, links followed as open_for_reading allows). The examiner is
// ZELTO_EXAMINER. After a signature file was written, its "sign" entry is
// recorded (SignHooks::record). Never fails: without a key nothing happens;
// any failure is the one warning line and no record. Answers the signature
// file's path when one was written.
std::optional<std::filesystem::path> sign_file(const std::filesystem::path& path,
                                               const Environment& env = Environment::process(),
                                               const SignHooks& hooks = {});
// sign_file for the file `name` of the folder held open as `dir`, written
// beside it in that folder (write_signature_at). `shown` is the signed
// file's path for the warning and the trail; the answer is `shown` with the
// signature suffix.
std::optional<std::filesystem::path> sign_file_at(int dir, const std::string& name, const std::filesystem::path& shown,
                                                  const Environment& env = Environment::process(),
                                                  const SignHooks& hooks = {});

}  // namespace zelto
