/*
 * Checks Ed25519 key derivation, signing and verification against an RFC 8032 vector and two other
 * implementations, OpenSSL and libsodium. Numbered seeds give each library the same 32 bytes, so
 * public keys can be compared byte for byte. Signatures are checked by verifying them rather than
 * by value, since two over one message must differ. Altered messages, signatures and keys must be
 * refused, and a moved key must still sign for the public key taken before the move.
 */
#include "key/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "source/binary.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// Must give the same seed for the same n: the signing test calls it a second time to derive
// libsodium's copy of the key.
Ed25519Seed seed_from(uint64_t n) {
  Bytes b = test::random_bytes(32, n);
  Ed25519Seed s{};
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// OpenSSL's own derivation and verification, as an independent reference.
std::array<uint8_t, 32> openssl_public_key(const Ed25519Seed& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  // The && keeps a null key from being used. A failure here is recorded but does not stop the
  // test.
  EXPECT_TRUE(k && EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) == 1);
  return pub;
}

bool openssl_verify(const Ed25519PublicKey& pub, ByteSpan msg, const Ed25519Signature& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so OpenSSL wants a null digest and the one-shot call below.
  // A setup failure also returns false, like a bad signature.
  if (!k || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

TEST(Ed25519, PublicKeyFollowsTheStandardDerivation) {
  // RFC 8032, section 7.1, test 1.
  auto seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  SigningKey rfc{std::span<const uint8_t, 32>(seed->data(), 32)};
  EXPECT_EQ(hex_encode(rfc.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // RFC test 1's own signature of the empty message verifies here.
  auto rfc_sig = hex_decode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  ASSERT_TRUE(rfc_sig);
  EXPECT_TRUE(ed25519_verify(rfc.public_key(), {}, std::span<const uint8_t, 64>(rfc_sig->data(), 64)));

  for (uint64_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    Ed25519Seed s = seed_from(n);
    SigningKey key(s);
    uint8_t pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, s.data());
    EXPECT_EQ(hex_encode(key.public_key()), hex_encode(ByteSpan(pk, 32)));
    EXPECT_EQ(key.public_key(), openssl_public_key(s));
  }
}

TEST(Ed25519, HedgedSignaturesVerifyEverywhereAndDiffer) {
  for (uint64_t n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    SigningKey key(seed_from(100 + n));
    // Lengths vary without reaching zero: n = 1 gives 37, n = 8 gives 296, n = 9 wraps to 33.
    Bytes msg = test::random_bytes(n * 37 % 300, n);
    Ed25519Signature a = key.sign(msg);
    Ed25519Signature b = key.sign(msg);
    EXPECT_NE(a, b) << "fresh randomness in every nonce";
    // The first 32 bytes are R, which depends on the nonce, so a difference here shows that the
    // nonce itself changed.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 32), std::vector<uint8_t>(b.begin(), b.begin() + 32));
    for (const auto& sig : {a, b}) {
      EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig));
      EXPECT_TRUE(openssl_verify(key.public_key(), msg, sig));
      uint8_t sk[64], pk[32];
      crypto_sign_seed_keypair(pk, sk, seed_from(100 + n).data());
      EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk), 0);
    }
    // Any change breaks it: the message, R, S, or the key.
    Bytes changed = msg;
    changed.push_back(0);
    EXPECT_FALSE(ed25519_verify(key.public_key(), changed, a));
    // The first and last bytes of R (0 and 31) and of S (32 and 63).
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      Ed25519Signature bad = a;
      bad[at] ^= 1;
      EXPECT_FALSE(ed25519_verify(key.public_key(), msg, bad)) << at;
      EXPECT_FALSE(openssl_verify(key.public_key(), msg, bad)) << at;
    }
    SigningKey other(seed_from(999));
    EXPECT_FALSE(ed25519_verify(other.public_key(), msg, a));
  }
}

TEST(Ed25519, MovedKeySignsTheSame) {
  SigningKey a(seed_from(5));
  Ed25519PublicKey pub = a.public_key();
  SigningKey b(std::move(a));
  EXPECT_EQ(b.public_key(), pub);
  Bytes msg = {1, 2, 3};
  EXPECT_TRUE(ed25519_verify(pub, msg, b.sign(msg)));
}

}  // namespace
}  // namespace zelto
