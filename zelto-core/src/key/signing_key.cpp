/*
 * Finds the Ed25519 seed file, turns its text into a SigningKey and shortens a public key to a
 * printable fingerprint. Loading runs in one direction: read_capped fetches the text, next_line
 * takes the tag and then the seed line off its front, and decode_hex fills a stack array that the
 * SigningKey constructor reads. The secret bytes are zeroed along the way, by Wipe for the text
 * and by explicit calls for the read buffer and the seed, so a new exit path has to keep that up.
 */
#include "key/signing_key.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// Overwrites a buffer that held secret text when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() { sodium_memzero(s.data(), s.size()); }
};

std::string key_path_text(const fs::path& p) { return utf8_lossy(p.native()); }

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
      // Saved first, because the calls that follow may change errno.
      int err = errno;
      sodium_memzero(text.data(), text.size());
      sodium_memzero(buf, sizeof buf);
      throw CoreError::os(err);
    }
    if (n == 0) break;
    // Tested before appending, so a file of exactly `cap` bytes still passes and one byte more
    // gives EFBIG.
    if (text.size() + static_cast<size_t>(n) > cap) {
      sodium_memzero(text.data(), text.size());
      sodium_memzero(buf, sizeof buf);
      throw CoreError::os(EFBIG);
    }
    // Grow by hand so that no reallocation leaves an unwiped copy behind.
    if (text.capacity() < text.size() + static_cast<size_t>(n)) {
      std::string bigger;
      // Reserving before the copy means the append below fits without reallocating: 8192 bytes
      // held in a full buffer plus 8192 read reserve 16384.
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
    // A last line without a newline must empty `rest` here, since npos + 1 wraps to 0 and would
    // yield the same line for ever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_unicode_whitespace(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// Decodes exactly out.size() bytes from twice as many hex digits, in place
// (so that a secret is never copied).
bool decode_hex(std::string_view text, std::span<uint8_t> out) {
  // On a later bad digit `out` keeps the bytes decoded so far, so the caller has to wipe it on
  // failure too.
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

bool signing_key_present(const Environment& env) {
  struct stat st;
  // Any stat failure, not just a missing file, counts as no key.
  return ::stat(signing_key_path(env).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SigningKey load_signing_key(const fs::path& key_path, const Environment& env) {
  std::string text;
  try {
    text = read_capped(key_path, limits::kMaxKeyFileBytes, env);
  } catch (const CoreError& e) {
    throw CoreError::message("não foi possível ler a chave " + key_path_text(key_path) + ": " +
                             (e.io_error() ? e.io_error()->text() : e.display()));
  }
  // Declared after `text`, so it is destroyed first and zeroes a string that is still alive.
  Wipe wipe_text{text};
  if (!is_valid_utf8(text))
    throw CoreError::message("não foi possível ler a chave " + key_path_text(key_path) +
                             ": stream did not contain valid UTF-8");

  // The lines taken from here are views into `text`, which must not change while they are in use.
  std::string_view rest = text;
  auto tag = next_line(rest);
  if (!tag || *tag != kSigningKeyTag)
    throw CoreError::message(key_path_text(key_path) + " não é uma chave de assinatura do Zeltó");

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
  // The first test keeps the unsigned subtraction from wrapping; position 63 of 64 characters
  // leaves one digit and gives no value.
  if (position >= text.size() || text.size() - position < 2) return std::nullopt;
  int hi = hex_value(text[position]), lo = hex_value(text[position + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // For "a3" this is 10 * 16 + 3 = 163.
  return static_cast<uint8_t>(hi * 16 + lo);
}

}  // namespace zelto
