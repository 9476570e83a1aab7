#include "crypt/aes.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "error/core_error.hpp"

namespace zelto {

namespace {

// Ciphers fetched once per process; fetching on every use would take the
// provider store's lock for each sector.
const EVP_CIPHER* cipher_for(AesContext::Mode mode, size_t key_bytes) {
  static const EVP_CIPHER* table[3][3] = {};
  static const bool ready = [] {
    const char* names[3][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
                               {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
                               {"AES-128-XTS", nullptr, "AES-256-XTS"}};
    for (int m = 0; m < 3; ++m)
      for (int k = 0; k < 3; ++k)
        if (names[m][k] != nullptr) table[m][k] = EVP_CIPHER_fetch(nullptr, names[m][k], nullptr);
    return true;
  }();
  (void)ready;
  const int k = key_bytes == 16 ? 0 : key_bytes == 24 ? 1 : 2;
  switch (mode) {
    case AesContext::Mode::EcbEncrypt:
    case AesContext::Mode::EcbDecrypt: return table[0][k];
    case AesContext::Mode::CbcDecrypt: return table[1][k];
    case AesContext::Mode::XtsDecrypt: return table[2][k];
  }
  return nullptr;
}

[[noreturn]] void crypto_failed() { throw CoreError::message("falha da biblioteca de criptografia (AES)"); }

size_t whole_blocks(size_t n) { return n - n % 16; }

}  // namespace

struct AesContext::Impl {
  Mode mode;
  EVP_CIPHER_CTX* ctx = nullptr;
  // XTS without OpenSSL's XTS (AES-192, which it lacks): the data key in ECB
  // and the tweak key, whose tweak sequence this code computes.
  EVP_CIPHER_CTX* tweak = nullptr;
  bool own_xts = false;
  std::vector<uint8_t> tweaks;

  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(tweak);
  }
};

static EVP_CIPHER_CTX* make_ctx(const EVP_CIPHER* c, const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || c == nullptr) {
    EVP_CIPHER_CTX_free(ctx);
    crypto_failed();
  }
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

AesContext::AesContext(Mode mode, const AesKey& key, const AesKey* tweak_key) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  const size_t kb = key.bytes.size();
  if (kb != 16 && kb != 24 && kb != 32) crypto_failed();
  if (mode == Mode::XtsDecrypt) {
    if (tweak_key == nullptr || tweak_key->bytes.size() != kb) crypto_failed();
    const EVP_CIPHER* xts = cipher_for(mode, kb);
    if (xts != nullptr) {
      SecretBytes both(key.bytes.begin(), key.bytes.end());
      both.insert(both.end(), tweak_key->bytes.begin(), tweak_key->bytes.end());
      impl_->ctx = make_ctx(xts, both.data(), false);
    }
    if (impl_->ctx == nullptr) {
      // No XTS in the library for this key size (or it refused the pair):
      // ECB with the data key, tweaks computed here.
      impl_->own_xts = true;
      impl_->ctx = make_ctx(cipher_for(Mode::EcbDecrypt, kb), key.bytes.data(), false);
      impl_->tweak = make_ctx(cipher_for(Mode::EcbEncrypt, kb), tweak_key->bytes.data(), true);
      if (impl_->ctx == nullptr || impl_->tweak == nullptr) crypto_failed();
    }
    return;
  }
  impl_->ctx = make_ctx(cipher_for(mode, kb), key.bytes.data(), mode == Mode::EcbEncrypt);
  if (impl_->ctx == nullptr) crypto_failed();
}

AesContext::~AesContext() = default;
AesContext::AesContext(AesContext&&) noexcept = default;
AesContext& AesContext::operator=(AesContext&&) noexcept = default;

static void update(EVP_CIPHER_CTX* ctx, std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, 1u << 30);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, bytes.data() + done, &outl, bytes.data() + done, static_cast<int>(chunk)) != 1)
      crypto_failed();
    done += chunk;
  }
}

void AesContext::ecb(std::span<uint8_t> bytes) {
  const size_t n = whole_blocks(bytes.size());
  if (n != 0) update(impl_->ctx, bytes.first(n));
}

void AesContext::with_iv(std::span<const uint8_t, 16> iv, std::span<uint8_t> bytes) {
  const size_t n = whole_blocks(bytes.size());
  if (n == 0) return;
  if (!impl_->own_xts) {
    if (EVP_CipherInit_ex(impl_->ctx, nullptr, nullptr, nullptr, iv.data(), -1) != 1) crypto_failed();
    update(impl_->ctx, bytes.first(n));
    return;
  }
  // XTS by hand: T0 = E(tweak key, IV), T(i+1) = T(i) * x in GF(2^128);
  // P = D(data key, C ^ T) ^ T for every whole block.
  auto& t = impl_->tweaks;
  t.resize(n);
  std::memcpy(t.data(), iv.data(), 16);
  update(impl_->tweak, std::span<uint8_t>(t.data(), 16));
  for (size_t off = 16; off < n; off += 16) {
    const uint8_t* prev = t.data() + off - 16;
    uint8_t* cur = t.data() + off;
    uint8_t carry = 0;
    for (int i = 0; i < 16; ++i) {
      const uint8_t b = prev[i];
      cur[i] = static_cast<uint8_t>((b << 1) | carry);
      carry = static_cast<uint8_t>(b >> 7);
    }
    if (carry != 0) cur[0] ^= 0x87;
  }
  for (size_t i = 0; i < n; ++i) bytes[i] ^= t[i];
  update(impl_->ctx, bytes.first(n));
  for (size_t i = 0; i < n; ++i) bytes[i] ^= t[i];
}

std::optional<AesKey> aes_key(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16 && bytes.size() != 24 && bytes.size() != 32) return std::nullopt;
  return AesKey{secret_copy(bytes)};
}

void aes_encrypt_block(const AesKey& key, Block block) { AesContext(AesContext::Mode::EcbEncrypt, key).ecb(block); }

void aes_decrypt_block(const AesKey& key, Block block) { AesContext(AesContext::Mode::EcbDecrypt, key).ecb(block); }

void aes_cbc_decrypt(const AesKey& key, std::span<const uint8_t, 16> iv, std::span<uint8_t> bytes) {
  AesContext(AesContext::Mode::CbcDecrypt, key).with_iv(iv, bytes);
}

void bitlocker_cbc_diffuser_decrypt(const AesKey& data_key, const AesKey& sector_key, std::span<uint8_t> bytes,
                                    uint64_t offset) {
  uint8_t e[16] = {};
  for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(offset >> (8 * i));
  uint8_t iv[16];
  std::memcpy(iv, e, 16);
  aes_encrypt_block(data_key, iv);
  aes_cbc_decrypt(data_key, iv, bytes);

  const size_t n = bytes.size() / 4;
  if (n != 0) {
    std::vector<uint32_t> d(n);
    for (size_t i = 0; i < n; ++i)
      d[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    auto rotl = [](uint32_t v, int r) { return r == 0 ? v : (v << r) | (v >> (32 - r)); };
    static constexpr int rb[4] = {0, 10, 0, 25};
    static constexpr int ra[4] = {9, 0, 13, 0};
    for (int pass = 0; pass < 3; ++pass)
      for (size_t i = 0; i < n; ++i) d[i] += d[(i + 2) % n] ^ rotl(d[(i + 5) % n], rb[i % 4]);
    for (int pass = 0; pass < 5; ++pass)
      for (size_t i = 0; i < n; ++i) d[i] += d[(i + n - 2 % n) % n] ^ rotl(d[(i + n - 5 % n) % n], ra[i % 4]);
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(d[i] >> (8 * k));
    wipe_bytes(d.data(), d.size() * sizeof(uint32_t));
  }

  uint8_t k[32];
  std::memcpy(k, e, 16);
  std::memcpy(k + 16, e, 16);
  k[31] = 0x80;
  AesContext ecb(AesContext::Mode::EcbEncrypt, sector_key);
  ecb.ecb(std::span<uint8_t>(k, 32));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= k[i % 32];
  wipe_bytes(k, sizeof k);
  wipe_bytes(iv, sizeof iv);
}

}  // namespace zelto
