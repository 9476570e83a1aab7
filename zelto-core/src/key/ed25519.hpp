#pragma once
// Ed25519 signing with a hedged nonce.
//
// Plain Ed25519 derives the nonce from the secret key and the message alone,
// so a fault or a glitch while signing the same text twice can leak the key.
// Here 16 bytes of fresh system randomness are mixed into the nonce as well:
// r = SHA-512(prefix || random || message) mod L. The result is still an
// ordinary RFC 8032 signature R || S that every standard verifier accepts; it
// only differs from one signing to the next.

#include <array>
#include <cstdint>
#include <span>

namespace zelto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// An Ed25519 key pair made from a 32-byte seed by the standard rule (the
// public key equals what any RFC 8032 implementation derives from the seed).
// The secret parts are overwritten with zeros when the key is dropped.
class SigningKey {
 public:
  explicit SigningKey(std::span<const uint8_t, 32> seed);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&&) = delete;

  const Ed25519PublicKey& public_key() const { return public_; }

  // Signs the bytes with a fresh hedged nonce.
  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  void wipe();
  std::array<uint8_t, 32> scalar_{};  // the clamped secret scalar, reduced mod L
  std::array<uint8_t, 32> prefix_{};  // the second half of SHA-512(seed)
  Ed25519PublicKey public_{};
};

// The standard verification (libsodium's: canonical S, no small-order keys).
bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature);

}  // namespace zelto
