#include "crypt/aes.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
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
  // Runs of units (with_ivs): ECB with the data key, and for XTS ECB with
  // the tweak key, made on first use from the keys kept here.
  SecretBytes data_key, tweak_key;
  EVP_CIPHER_CTX* run_data = nullptr;
  EVP_CIPHER_CTX* run_tweak = nullptr;
  SecretBytes scratch;

  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(tweak);
    EVP_CIPHER_CTX_free(run_data);
    EVP_CIPHER_CTX_free(run_tweak);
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
  if (mode == Mode::XtsDecrypt || mode == Mode::CbcDecrypt) impl_->data_key = key.bytes;
  if (mode == Mode::XtsDecrypt && tweak_key != nullptr) impl_->tweak_key = tweak_key->bytes;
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

namespace {

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

[[maybe_unused]] void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// dst ^= src over n bytes (n a multiple of 8), a word at a time.
void xor_words(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
#endif
  for (; i < n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

// The tweaks of one unit, T(j+1) = T(j) * x in GF(2^128) (little-endian,
// reduction 0x87), written to `tweaks` and at once XORed into `data`: one
// pass over the unit instead of two.
void make_tweaks_and_xor(uint64_t lo, uint64_t hi, uint8_t* tweaks, uint8_t* data, size_t unit) {
  for (size_t j = 0; j < unit; j += 16) {
#ifdef __SSE2__
    const __m128i t = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tweaks + j), t);
    __m128i* d = reinterpret_cast<__m128i*>(data + j);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), t));
#else
    store_le64(tweaks + j, lo);
    store_le64(tweaks + j + 8, hi);
    xor_words(data + j, tweaks + j, 16);
#endif
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (carry * 0x87);
  }
}

// Bytes handled per library call in a run: the tweaks of a piece stay in
// the processor's cache between their two uses.
constexpr size_t kRunPiece = 64 * 1024;

}  // namespace

void AesContext::with_ivs(std::span<const uint8_t> ivs, size_t unit, std::span<uint8_t> bytes) {
  Impl& m = *impl_;
  const size_t units = ivs.size() / 16;
  const bool batched = (m.mode == Mode::XtsDecrypt || m.mode == Mode::CbcDecrypt) && unit != 0 && unit % 16 == 0 &&
                       ivs.size() % 16 == 0 && bytes.size() == units * unit;
  if (!batched) {
    for (size_t u = 0; u < units && u * unit < bytes.size(); ++u)
      with_iv(std::span<const uint8_t, 16>(ivs.data() + 16 * u, 16),
              bytes.subspan(u * unit, std::min(unit, bytes.size() - u * unit)));
    return;
  }
  const size_t kb = m.data_key.size();
  if (m.run_data == nullptr) {
    m.run_data = make_ctx(cipher_for(Mode::EcbDecrypt, kb), m.data_key.data(), false);
    if (m.run_data == nullptr) crypto_failed();
  }
  if (m.mode == Mode::XtsDecrypt && m.run_tweak == nullptr) {
    m.run_tweak = make_ctx(cipher_for(Mode::EcbEncrypt, kb), m.tweak_key.data(), true);
    if (m.run_tweak == nullptr) crypto_failed();
  }
  const size_t per_piece = std::max<size_t>(1, kRunPiece / unit);
  for (size_t first = 0; first < units; first += per_piece) {
    const size_t k = std::min(per_piece, units - first);
    const std::span<uint8_t> piece = bytes.subspan(first * unit, k * unit);
    const uint8_t* piece_ivs = ivs.data() + 16 * first;
    if (m.mode == Mode::XtsDecrypt) {
      // T0 = E(tweak key, IV) for every unit in one call, then T(j+1) =
      // T(j) * x in GF(2^128) (little-endian, reduction 0x87) per block;
      // P = D(data key, C ^ T) ^ T.
      m.scratch.resize(k * 16 + k * unit);
      uint8_t* t0 = m.scratch.data();
      uint8_t* tw = t0 + k * 16;
      std::memcpy(t0, piece_ivs, k * 16);
      update(m.run_tweak, std::span<uint8_t>(t0, k * 16));
      for (size_t u = 0; u < k; ++u)
        make_tweaks_and_xor(load_le64(t0 + 16 * u), load_le64(t0 + 16 * u + 8), tw + u * unit,
                            piece.data() + u * unit, unit);
      update(m.run_data, piece);
      xor_words(piece.data(), tw, piece.size());
    } else {
      // CBC: P(j) = D(C(j)) ^ C(j-1), with the unit's IV before its first
      // block; the ciphertext is kept aside before it is decrypted over.
      m.scratch.resize(piece.size());
      std::memcpy(m.scratch.data(), piece.data(), piece.size());
      update(m.run_data, piece);
      for (size_t u = 0; u < k; ++u) {
        uint8_t* p = piece.data() + u * unit;
        const uint8_t* c = m.scratch.data() + u * unit;
        xor_words(p, piece_ivs + 16 * u, 16);
        xor_words(p + 16, c, unit - 16);
      }
    }
  }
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
