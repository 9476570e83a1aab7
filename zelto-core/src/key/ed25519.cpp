#include "key/ed25519.hpp"

#include <sodium.h>

#include <stdexcept>

namespace zelto {
namespace {

void ensure_sodium() {
  static const int rc = sodium_init();  // thread-safe, idempotent
  if (rc < 0) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

SigningKey::SigningKey(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  uint8_t h[64];
  crypto_hash_sha512(h, seed.data(), seed.size());
  // RFC 8032 clamping of the first half gives the secret scalar.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  uint8_t wide[64] = {};
  std::copy(h, h + 32, wide);
  crypto_core_ed25519_scalar_reduce(scalar_.data(), wide);
  std::copy(h + 32, h + 64, prefix_.begin());
  // The clamped scalar is never 0 mod L, so this cannot fail; a multiple of B
  // by a reduced scalar is the same point as by the clamped one (B has order L).
  crypto_scalarmult_ed25519_base_noclamp(public_.data(), scalar_.data());
  sodium_memzero(h, sizeof h);
  sodium_memzero(wide, sizeof wide);
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : scalar_(other.scalar_), prefix_(other.prefix_), public_(other.public_) {
  other.wipe();
}

SigningKey::~SigningKey() { wipe(); }

void SigningKey::wipe() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(prefix_.data(), prefix_.size());
}

Ed25519Signature SigningKey::sign(std::span<const uint8_t> message) const {
  Ed25519Signature sig{};
  uint8_t noise[16], h[64], r[32], k[32], ka[32];
  for (;;) {
    randombytes_buf(noise, sizeof noise);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, prefix_.data(), prefix_.size());
    crypto_hash_sha512_update(&st, noise, sizeof noise);
    crypto_hash_sha512_update(&st, message.data(), message.size());
    crypto_hash_sha512_final(&st, h);
    sodium_memzero(&st, sizeof st);
    crypto_core_ed25519_scalar_reduce(r, h);
    // Fails only for r = 0 (probability about 2^-252): draw again.
    if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r) == 0) break;
  }
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, public_.data(), public_.size());
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(k, h);
  crypto_core_ed25519_scalar_mul(ka, k, scalar_.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, r, ka);
  sodium_memzero(noise, sizeof noise);
  sodium_memzero(h, sizeof h);
  sodium_memzero(r, sizeof r);
  sodium_memzero(ka, sizeof ka);
  return sig;
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace zelto
