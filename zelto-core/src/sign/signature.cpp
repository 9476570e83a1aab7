/*
 * Signs files: the content is hashed with SHA-256, a short text naming the file, its size, digest,
 * time and signer is signed with an Ed25519 key, and the result is written as JSON beside the
 * file. sign_file and sign_file_at share sign_with_key, which loads the key and hands it to a
 * callback that runs write_signature for a path or write_signature_at for a name in an open
 * folder. A CoreError raised there becomes a warning and an empty result; the two write functions
 * called directly throw it.
 */
#include "sign/signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "audit/trail.hpp"
#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utc_time.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string file_name_of(const fs::path& path) {
  std::string name = path.filename().native();
  if (name == "." || name == "..") return {};
  return utf8_lossy(name);
}

}  // namespace

FileDigest file_sha256(const fs::path& path) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) throw CoreError::os(errno);
  const UniqueFd fd(raw);
  return file_sha256(fd.get());
}

// Hashes from the descriptor's current offset to the end and leaves closing to the caller. The
// size is the count of bytes hashed, not what fstat reports, so size and digest describe the same
// data even if the file is growing.
FileDigest file_sha256(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw CoreError::os(ENOMEM);
  std::vector<uint8_t> buf(1 << 20);
  FileDigest d;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CoreError::os(errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    d.size += static_cast<uint64_t>(n);
  }
  uint8_t md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  d.sha256 = hex_encode(ByteSpan(md, sizeof md));
  return d;
}

// These exact bytes are what the key signs, so a verifier has to rebuild them with the same order,
// labels and line ends. A missing signer gives the bare line "assinante=", whereas the JSON holds
// null.
std::string signed_text(const SignatureFile& s) {
  std::string t;
  t += kSignatureFormat;
  t += "\narquivo=" + s.file_name;
  t += "\ntamanho=" + std::to_string(s.size);
  t += "\nsha256=" + s.sha256;
  t += "\nassinado_em=" + s.signed_at;
  t += "\nassinante=" + s.signer.value_or("");
  t += "\n";
  return t;
}

std::string signature_file_json(const SignatureFile& s) {
  // nlohmann's pretty form is exactly the layout wanted: two-space indent,
  // "name": value, no escaping beyond quote, backslash and control characters
  // (\b \f \n \r \t, else \u00xx in lower case), UTF-8 kept as it is.
  nlohmann::ordered_json j;
  // ordered_json keeps the fields in the order they are assigned here; the plain json type would
  // sort them by name.
  j["formato"] = kSignatureFormat;
  j["arquivo"] = s.file_name;
  j["tamanho"] = s.size;
  j["sha256"] = s.sha256;
  j["assinado_em"] = s.signed_at;
  j["assinante"] = s.signer ? nlohmann::ordered_json(*s.signer) : nlohmann::ordered_json(nullptr);
  j["chave_publica"] = s.public_key;
  j["impressao_digital"] = s.fingerprint;
  j["assinatura"] = s.signature;
  try {
    // Strict mode throws on text that is not valid UTF-8. Rethrown as a CoreError, it is caught by
    // sign_with_key like the other signing failures.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw CoreError::json(e.what());
  }
}

fs::path signature_path_for(const fs::path& signed_file) {
  // Appended, not put in place of the extension, so "a.pdf" and "a.txt" in one folder get separate
  // signature files.
  return fs::path(signed_file.native() + std::string(kSignatureSuffix));
}

namespace {

// The signature file's text for a file of that name and digest, signed now.
std::string signature_text(const SigningKey& key, const std::string& file_name, const FileDigest& digest,
                           const std::optional<std::string>& examiner) {
  SignatureFile s;
  s.file_name = file_name;
  s.size = digest.size;
  s.sha256 = digest.sha256;
  s.signed_at = utc_timestamp(unix_now());
  // An empty examiner name counts as none, so the signer stays unset.
  if (examiner && !examiner->empty()) s.signer = utf8_lossy(*examiner);
  s.public_key = hex_encode(key.public_key());
  s.fingerprint = key_fingerprint(key.public_key());
  // Built only once name, size, digest, time and signer are set, since later changes to them would
  // not match the signature. The public key and fingerprint are not part of the signed text.
  std::string text = signed_text(s);
  Ed25519Signature sig =
      key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  s.signature = hex_encode(sig);
  return signature_file_json(s);
}

// Loads the key when one is in place and runs `write` with it: the shared
// course of sign_file and sign_file_at. `write` answers the signature file's
// path.
std::optional<fs::path> sign_with_key(const fs::path& shown, const Environment& env, const SignHooks& hooks,
                                      const std::function<fs::path(const SigningKey&,
                                                                   const std::optional<std::string>&)>& write) {
  std::ostream& warn = hooks.warnings ? *hooks.warnings : std::cerr;
  // Having no key is not an error: nothing is written, warned about or recorded.
  if (!signing_key_present(env)) return std::nullopt;
  const fs::path key_path = signing_key_path(env);
  try {
    SigningKey key = load_signing_key(key_path, env);
    fs::path sig = write(key, env.nonempty_var("ZELTO_EXAMINER"));
    // A record hook takes the place of the audit entry; the two are never both made.
    if (hooks.record) {
      hooks.record(path_text(shown), path_text(sig));
    } else {
      audit_record("sign", nlohmann::json{{"path", path_text(shown)}, {"signature", path_text(sig)}}, env);
    }
    return sig;
  } catch (const CoreError& e) {
    // Signing is optional to the caller's work, so a failure is reported and answered with no
    // value. Only CoreError is handled; other exceptions pass through.
    warn << "aviso: não foi possível assinar " << path_text(shown) << ": " << e.display() << "\n";
    warn.flush();
    return std::nullopt;
  }
}

}  // namespace

fs::path write_signature(const SigningKey& key, const fs::path& path, const std::optional<std::string>& examiner,
                         const Environment& env) {
  const FileDigest digest = file_sha256(path);
  fs::path out = signature_path_for(path);
  write_file_for_user(out, signature_text(key, file_name_of(path), digest, examiner), env);
  return out;
}

std::string write_signature_at(const SigningKey& key, int dir, const std::string& name,
                               const std::optional<std::string>& examiner, const Environment& env) {
  int raw;
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link. O_NONBLOCK keeps a
  // FIFO without a writer from blocking the open, so that the type check below can refuse it.
  do raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) throw CoreError::os(errno);
  const UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw CoreError::os(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Hashed through the descriptor just checked, not by opening the name again, so a file swapped
  // in under that name meanwhile is not the one read.
  const FileDigest digest = file_sha256(fd.get());
  const std::string out = name + std::string(kSignatureSuffix);
  write_file_at(dir, out, signature_text(key, file_name_of(name), digest, examiner), true, env);
  return out;
}

std::optional<fs::path> sign_file(const fs::path& path, const Environment& env, const SignHooks& hooks) {
  return sign_with_key(path, env, hooks, [&](const SigningKey& key, const std::optional<std::string>& examiner) {
    return write_signature(key, path, examiner, env);
  });
}

std::optional<fs::path> sign_file_at(int dir, const std::string& name, const fs::path& shown, const Environment& env,
                                     const SignHooks& hooks) {
  return sign_with_key(shown, env, hooks, [&](const SigningKey& key, const std::optional<std::string>& examiner) {
    // The file is reached only through `dir` and `name`; `shown` is never opened and serves the
    // messages, the record and the answer. The bare name returned here is dropped because callers
    // get a path built from `shown`.
    write_signature_at(key, dir, name, examiner, env);
    return signature_path_for(shown);
  });
}

}  // namespace zelto
