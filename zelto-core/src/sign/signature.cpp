#include "sign/signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Overwrites a buffer that held secret text when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() { sodium_memzero(s.data(), s.size()); }
};

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Reads a whole file through open_for_reading, refusing files above `cap`.
// Any failure is the I/O error of the system call.
std::string read_capped(const fs::path& path, uint64_t cap, const Environment& env) {
  UniqueFd fd = open_for_reading(path, env);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      sodium_memzero(text.data(), text.size());
      sodium_memzero(buf, sizeof buf);
      throw CoreError::os(err);
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > cap) {
      sodium_memzero(text.data(), text.size());
      sodium_memzero(buf, sizeof buf);
      throw CoreError::os(EFBIG);
    }
    // Grow by hand so that no reallocation leaves an unwiped copy behind.
    if (text.capacity() < text.size() + static_cast<size_t>(n)) {
      std::string bigger;
      bigger.reserve(std::max<size_t>(2 * text.capacity(), text.size() + static_cast<size_t>(n)));
      bigger = text;
      sodium_memzero(text.data(), text.size());
      text.swap(bigger);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next non-blank trimmed line from `rest`, advancing it.
std::optional<std::string_view> next_line(std::string_view& rest) {
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_unicode_whitespace(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::string file_name_of(const fs::path& path) {
  std::string name = path.filename().native();
  if (name == "." || name == "..") return {};
  return utf8_lossy(name);
}

// Decodes exactly out.size() bytes from twice as many hex digits, in place
// (so that a secret is never copied).
bool decode_hex(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    auto b = parse_hex_pair(text, 2 * i);
    if (!b) return false;
    out[i] = *b;
  }
  return true;
}

}  // namespace

fs::path signing_key_path(const Environment& env) {
  if (auto p = env.nonempty_var("ZELTO_SIGNING_KEY")) return *p;
  return config_dir(env) / "assinatura.key";
}

SigningKey load_signing_key(const fs::path& key_path, const Environment& env) {
  std::string text;
  try {
    text = read_capped(key_path, limits::kMaxKeyFileBytes, env);
  } catch (const CoreError& e) {
    throw CoreError::message("não foi possível ler a chave " + path_text(key_path) + ": " +
                             (e.io_error() ? e.io_error()->text() : e.display()));
  }
  Wipe wipe_text{text};
  if (!is_valid_utf8(text))
    throw CoreError::message("não foi possível ler a chave " + path_text(key_path) +
                             ": stream did not contain valid UTF-8");

  std::string_view rest = text;
  auto tag = next_line(rest);
  if (!tag || *tag != kSigningKeyTag)
    throw CoreError::message(path_text(key_path) + " não é uma chave de assinatura do Zeltó");

  auto line = next_line(rest);
  const CoreError corrupt = CoreError::message("chave de assinatura corrompida");
  if (!line || line->size() % 2 != 0) throw corrupt;
  for (char c : *line)
    if (static_cast<unsigned char>(c) >= 0x80) throw corrupt;
  Ed25519Seed seed{};
  bool ok = decode_hex(*line, seed);
  // An all-zero seed is no secret at all: refuse it rather than sign with it.
  ok = ok && !sodium_is_zero(seed.data(), seed.size());
  if (!ok) {
    sodium_memzero(seed.data(), seed.size());
    throw corrupt;
  }
  SigningKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

FileDigest file_sha256(const fs::path& path) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) throw CoreError::os(errno);
  UniqueFd fd(raw);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw CoreError::os(ENOMEM);
  std::vector<uint8_t> buf(1 << 20);
  FileDigest d;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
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


std::string key_fingerprint(std::span<const uint8_t, 32> public_key) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(public_key.data(), public_key.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex = hex_encode(ByteSpan(md, 10));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ':';
    out += hex.substr(i, 4);
  }
  return out;
}

std::optional<uint8_t> parse_hex_pair(std::string_view text, size_t position) {
  if (position >= text.size() || text.size() - position < 2) return std::nullopt;
  int hi = hex_value(text[position]), lo = hex_value(text[position + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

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
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw CoreError::json(e.what());
  }
}

fs::path signature_path_for(const fs::path& signed_file) {
  return fs::path(signed_file.native() + std::string(kSignatureSuffix));
}

fs::path write_signature(const SigningKey& key, const fs::path& path, const std::optional<std::string>& examiner,
                         const Environment& env) {
  FileDigest digest = file_sha256(path);
  SignatureFile s;
  s.file_name = file_name_of(path);
  s.size = digest.size;
  s.sha256 = digest.sha256;
  s.signed_at = utc_timestamp(unix_now());
  if (examiner && !examiner->empty()) s.signer = utf8_lossy(*examiner);
  s.public_key = hex_encode(key.public_key());
  s.fingerprint = key_fingerprint(key.public_key());
  std::string text = signed_text(s);
  Ed25519Signature sig =
      key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  s.signature = hex_encode(sig);
  fs::path out = signature_path_for(path);
  write_file_for_user(out, signature_file_json(s), env);
  return out;
}

std::optional<fs::path> sign_file(const fs::path& path, const Environment& env, const SignHooks& hooks) {
  std::ostream& warn = hooks.warnings ? *hooks.warnings : std::cerr;
  fs::path key_path = signing_key_path(env);
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    SigningKey key = load_signing_key(key_path, env);
    fs::path sig = write_signature(key, path, env.nonempty_var("ZELTO_EXAMINER"), env);
    if (hooks.record) {
      hooks.record(path_text(path), path_text(sig));
    } else {
      audit_record("sign", nlohmann::json{{"path", path_text(path)}, {"signature", path_text(sig)}}, env);
    }
    return sig;
  } catch (const CoreError& e) {
    warn << "aviso: não foi possível assinar " << path_text(path) << ": " << e.display() << "\n";
    warn.flush();
    return std::nullopt;
  }
}

}  // namespace zelto
