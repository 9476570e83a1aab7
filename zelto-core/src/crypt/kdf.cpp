/*
 * Turns passphrases and keyslot contents into key bytes on top of OpenSSL's digest API. A hash
 * name from a header becomes a HashKind, which picks the EVP digest and its length for plain
 * digests, PBKDF2 and the stripe merge alike. The caller charges a derivation to its
 * DerivationBudget first and then runs pbkdf2_any, which takes nothing from the budget itself and
 * only polls it for a stop. af_merge comes last and folds decrypted stripes into a candidate key.
 * The derivation counter is shared by the whole process.
 */
#include "crypt/kdf.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>

#include "error/core_error.hpp"

namespace zelto {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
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
      // The static keeps the result of the first fetch for the life of the process, a null one
      // included: after a failed fetch each later call throws without trying again.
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
  // Reached only by a value outside the enum. It has to agree with the SHA-256 fallback of md_of,
  // because pbkdf2_any takes this many bytes from the digest that md_of picked.
  return 32;
}

std::optional<HashKind> luks_hash_kind(std::string_view name) {
  std::string lower(name);
  // Folding by hand keeps the result independent of the process locale; bytes outside A-Z pass
  // unchanged, so "SHA256" matches and "sha-256" does not.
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
  // Sized for the largest digest OpenSSL can write, then cut to the length it reports, for example
  // from 64 bytes to 20 for SHA-1.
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

namespace {

// Raised just before the work starts: a derivation refused by a cap or the budget leaves it
// unchanged, and so does a PBKDF2 request for zero bytes.
std::atomic<uint64_t> g_derivations{0};

// How many iterations run between two stop checks: a few milliseconds.
constexpr uint32_t kIterationsPerCheck = 1u << 14;

CoreError pbkdf2_failure() { return CoreError::message("falha do PBKDF2 na biblioteca de criptografia"); }

}  // namespace

uint64_t key_derivations_started() { return g_derivations.load(); }
void note_key_derivation() { g_derivations.fetch_add(1); }

void DerivationBudget::check_stop() const {
  if (stop_requested()) throw UnlockInterrupted{};
}

bool DerivationBudget::take_pbkdf2(uint64_t iterations) {
  check_stop();
  // Comparing before subtracting keeps the unsigned remainder from wrapping. With 1000 left, 600
  // is granted and leaves 400; another 600 is refused and still leaves 400, so a later 300 fits.
  if (iterations > pbkdf2_left_) return false;
  pbkdf2_left_ -= iterations;
  return true;
}

bool DerivationBudget::take_argon2(uint64_t work) {
  // The stop comes before the cost check, so a stopped job ends with UnlockInterrupted even when
  // its budget is spent too.
  check_stop();
  if (work > argon2_left_) return false;
  argon2_left_ -= work;
  return true;
}

std::string derivation_budget_spent() {
  return "o custo de derivação de chaves deste volume passou do limite (cabeçalho com chaves demais ou caras demais)";
}

// PBKDF2 over HMAC with the inner and outer pad states hashed once and copied
// for every iteration (as fast as the library's own, and it can stop).
SecretBytes pbkdf2_any(HashKind kind, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                       uint32_t iterations, size_t length, const DerivationBudget* budget) {
  SecretBytes out(length);
  if (length == 0) return out;
  note_key_derivation();
  const EVP_MD* md = md_of(kind);
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  const size_t hs = hash_size(kind);
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> inner(EVP_MD_CTX_new()), outer(EVP_MD_CTX_new()),
      work(EVP_MD_CTX_new());
  if (!inner || !outer || !work || block > 256 || hs > EVP_MAX_MD_SIZE) throw pbkdf2_failure();
  SecretBytes key(block, 0);
  // HMAC keys fill exactly one hash block, padded with zeros. For SHA-256 (64-byte blocks) a
  // 64-byte password is copied as it is, while one of 65 bytes is replaced by its 32-byte digest.
  if (password.size() > block) {
    unsigned len = 0;
    if (EVP_Digest(password.data(), password.size(), key.data(), &len, md, nullptr) != 1) throw pbkdf2_failure();
  } else {
    std::copy(password.begin(), password.end(), key.begin());
  }
  SecretBytes pad(block);
  for (size_t i = 0; i < block; ++i) pad[i] = key[i] ^ 0x36;
  if (EVP_DigestInit_ex(inner.get(), md, nullptr) != 1 || EVP_DigestUpdate(inner.get(), pad.data(), block) != 1)
    throw pbkdf2_failure();
  for (size_t i = 0; i < block; ++i) pad[i] = key[i] ^ 0x5c;
  if (EVP_DigestInit_ex(outer.get(), md, nullptr) != 1 || EVP_DigestUpdate(outer.get(), pad.data(), block) != 1)
    throw pbkdf2_failure();
  uint8_t u[EVP_MAX_MD_SIZE], x[EVP_MAX_MD_SIZE], t[EVP_MAX_MD_SIZE];
  // One HMAC: the inner state over `parts`, the outer over its digest, into u.
  auto hmac = [&](std::initializer_list<std::span<const uint8_t>> parts) {
    unsigned len = 0;
    // Copying the saved state avoids hashing the pad block again on each iteration. The inputs are
    // consumed before u is written in the last step, which is why the iteration loop may pass u
    // itself as the input.
    if (EVP_MD_CTX_copy_ex(work.get(), inner.get()) != 1) throw pbkdf2_failure();
    for (auto p : parts) EVP_DigestUpdate(work.get(), p.data(), p.size());
    EVP_DigestFinal_ex(work.get(), x, &len);
    if (EVP_MD_CTX_copy_ex(work.get(), outer.get()) != 1) throw pbkdf2_failure();
    EVP_DigestUpdate(work.get(), x, hs);
    EVP_DigestFinal_ex(work.get(), u, &len);
  };
  const uint32_t count = std::max<uint32_t>(iterations, 1);
  size_t done = 0;
  // Each output block hashes the salt followed by its own big-endian number, starting at 1. A
  // 32-byte key from SHA-1 takes two blocks: 20 bytes from block 1 and the first 12 of block 2.
  for (uint32_t index = 1; done < length; ++index) {
    const uint8_t be[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                           static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    hmac({salt, std::span<const uint8_t>(be, 4)});
    std::copy(u, u + hs, t);
    // The HMAC over the salt was iteration 1, so a count of 1 skips this loop.
    for (uint32_t j = 1; j < count; ++j) {
      // The first check falls at j = 16384, and j restarts with each output block, so a count of
      // 16384 or less runs its blocks without a check.
      if (budget && j % kIterationsPerCheck == 0) budget->check_stop();
      hmac({std::span<const uint8_t>(u, hs)});
      for (size_t k = 0; k < hs; ++k) t[k] ^= u[k];
    }
    const size_t n = std::min(hs, length - done);
    std::copy(t, t + n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  wipe_bytes(u, sizeof u);
  wipe_bytes(x, sizeof x);
  wipe_bytes(t, sizeof t);
  return out;
}

namespace {

// Replaces each digest-sized piece of d, in place, with the hash of its big-endian index and its
// old bytes. The last piece may be short: 32 bytes under SHA-1 split into 20 and 12, and only the
// first 12 bytes of the second digest are kept.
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
  // Dividing avoids the overflow that stripes * key_length could have, and the max avoids a
  // division by zero. 100 bytes of material hold three 32-byte stripes, so asking for four returns
  // here without merging.
  if (stripes == 0 || material.size() / std::max<size_t>(key_length, 1) < stripes) return d;
  // All stripes but the last are XORed in and then diffused, so their order matters. With a single
  // stripe the loop does not run and the result is that stripe.
  for (uint32_t i = 0; i + 1 < stripes; ++i) {
    const uint8_t* s = material.data() + static_cast<size_t>(i) * key_length;
    for (size_t k = 0; k < key_length; ++k) d[k] ^= s[k];
    diffuse(d, kind);
  }
  // The last stripe is XORed in without a diffusion after it; one more diffuse call would give a
  // different key.
  const uint8_t* last = material.data() + static_cast<size_t>(stripes - 1) * key_length;
  for (size_t k = 0; k < key_length; ++k) d[k] ^= last[k];
  return d;
}

}  // namespace zelto
