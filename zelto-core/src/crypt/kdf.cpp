#include "crypt/kdf.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "error/core_error.hpp"

namespace zelto {

void wipe_bytes(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

// One EVP_MD per kind, fetched once; RIPEMD-160 lives in OpenSSL 3's default
// provider (3.0.7 and later) and in the legacy one before that.
const EVP_MD* md_of(HashKind kind) {
  switch (kind) {
    case HashKind::sha1: return EVP_sha1();
    case HashKind::sha256: return EVP_sha256();
    case HashKind::sha512: return EVP_sha512();
    case HashKind::ripemd160: {
      static const EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
      if (md == nullptr) throw CoreError::message("RIPEMD-160 indisponível na biblioteca de criptografia");
      return md;
    }
  }
  return EVP_sha256();
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

size_t hash_size(HashKind kind) {
  switch (kind) {
    case HashKind::sha1: return 20;
    case HashKind::sha256: return 32;
    case HashKind::sha512: return 64;
    case HashKind::ripemd160: return 20;
  }
  return 32;
}

std::optional<HashKind> luks_hash_kind(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "sha1") return HashKind::sha1;
  if (lower == "sha256") return HashKind::sha256;
  if (lower == "sha512") return HashKind::sha512;
  if (lower == "ripemd160" || lower == "rmd160") return HashKind::ripemd160;
  return std::nullopt;
}

SecretBytes luks_digest(HashKind kind, std::span<const std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md_of(kind), nullptr) != 1) throw CoreError::os(ENOMEM);
  for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  SecretBytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  out.resize(len);
  return out;
}

SecretBytes luks_digest(HashKind kind, std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> parts[1] = {bytes};
  return luks_digest(kind, parts);
}

SecretBytes pbkdf2_any(HashKind kind, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                       uint32_t iterations, size_t length) {
  SecretBytes out(length);
  if (length == 0) return out;
  static const uint8_t empty = 0;
  // OpenSSL takes the iteration count as an int: counts above INT_MAX never
  // reach here (the callers cap them far lower).
  const int iter = iterations == 0 ? 1 : static_cast<int>(std::min<uint32_t>(iterations, 0x7fffffffu));
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &empty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                        static_cast<int>(salt.size()), iter, md_of(kind), static_cast<int>(length),
                        out.data()) != 1)
    throw CoreError::message("falha do PBKDF2 na biblioteca de criptografia");
  return out;
}

namespace {

void diffuse(SecretBytes& d, HashKind kind) {
  const size_t ds = hash_size(kind);
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw CoreError::os(ENOMEM);
  uint8_t md[EVP_MAX_MD_SIZE];
  for (size_t start = 0, j = 0; start < d.size(); start += ds, ++j) {
    const size_t len = std::min(ds, d.size() - start);
    const uint8_t counter[4] = {static_cast<uint8_t>(j >> 24), static_cast<uint8_t>(j >> 16),
                                static_cast<uint8_t>(j >> 8), static_cast<uint8_t>(j)};
    unsigned mdlen = 0;
    if (EVP_DigestInit_ex(ctx.get(), md_of(kind), nullptr) != 1) throw CoreError::os(ENOMEM);
    EVP_DigestUpdate(ctx.get(), counter, 4);
    EVP_DigestUpdate(ctx.get(), d.data() + start, len);
    EVP_DigestFinal_ex(ctx.get(), md, &mdlen);
    std::copy(md, md + len, d.begin() + static_cast<std::ptrdiff_t>(start));
  }
  wipe_bytes(md, sizeof md);
}

}  // namespace

SecretBytes af_merge(std::span<const uint8_t> material, size_t key_length, uint32_t stripes, HashKind kind) {
  SecretBytes d(key_length, 0);
  if (stripes == 0 || material.size() / std::max<size_t>(key_length, 1) < stripes) return d;
  for (uint32_t i = 0; i + 1 < stripes; ++i) {
    const uint8_t* s = material.data() + static_cast<size_t>(i) * key_length;
    for (size_t k = 0; k < key_length; ++k) d[k] ^= s[k];
    diffuse(d, kind);
  }
  const uint8_t* last = material.data() + static_cast<size_t>(stripes - 1) * key_length;
  for (size_t k = 0; k < key_length; ++k) d[k] ^= last[k];
  return d;
}

}  // namespace zelto
