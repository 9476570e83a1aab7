#include "crypt/aes.hpp"

#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define ZELTO_XTS_AVX2 1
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

namespace {

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// dst ^= src over n bytes (n a multiple of 8), a word at a time.
void xor_words(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 64 <= n; i += 64) {
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    const __m128i a0 = _mm_xor_si128(_mm_loadu_si128(d), _mm_loadu_si128(s));
    const __m128i a1 = _mm_xor_si128(_mm_loadu_si128(d + 1), _mm_loadu_si128(s + 1));
    const __m128i a2 = _mm_xor_si128(_mm_loadu_si128(d + 2), _mm_loadu_si128(s + 2));
    const __m128i a3 = _mm_xor_si128(_mm_loadu_si128(d + 3), _mm_loadu_si128(s + 3));
    _mm_storeu_si128(d, a0);
    _mm_storeu_si128(d + 1, a1);
    _mm_storeu_si128(d + 2, a2);
    _mm_storeu_si128(d + 3, a3);
  }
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

// The carry-less product of a byte and 0x87: what the bits a shift by up to
// eight pushes past x^127 fold back to (x^128 = x^7 + x^2 + x + 1).
constexpr std::array<uint16_t, 256> kFold = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned v = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((c >> i) & 1) v ^= 0x87u << i;
    t[c] = static_cast<uint16_t>(v);
  }
  return t;
}();

// A tweak as two little-endian halves, and its product with x^k in
// GF(2^128) for 1 <= k <= 8.
struct Tweak {
  uint64_t lo, hi;
};
inline Tweak times_x_pow(Tweak t, unsigned k) {
  return {(t.lo << k) ^ kFold[t.hi >> (64 - k)], (t.hi << k) | (t.lo >> (64 - k))};
}

// The tweaks of one unit, T(j) = T(0) * x^j (little-endian, reduction
// 0x87), written to `tweaks` and at once XORed into `data`: one pass over
// the unit. Eight chains, T(j + 8) = T(j) * x^8 (a shift by one byte and a
// fold of the byte shifted out), so that eight independent steps are in
// flight instead of one long chain of single doublings.
void make_tweaks_and_xor(uint64_t lo, uint64_t hi, uint8_t* tweaks, uint8_t* data, size_t unit) {
  const size_t blocks = unit / 16;
  size_t j = 0;
#ifdef __SSE2__
  if (blocks >= 8) {
    __m128i t[8];
    const Tweak t0{lo, hi};
    t[0] = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    for (unsigned k = 1; k < 8; ++k) {
      const Tweak tk = times_x_pow(t0, k);
      t[k] = _mm_set_epi64x(static_cast<long long>(tk.hi), static_cast<long long>(tk.lo));
    }
    for (; j + 8 <= blocks; j += 8)
      for (size_t i = 0; i < 8; ++i) {
        const size_t at = 16 * (j + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tweaks + at), t[i]);
        __m128i* d = reinterpret_cast<__m128i*>(data + at);
        _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), t[i]));
        const int top = _mm_cvtsi128_si32(_mm_srli_si128(t[i], 15));
        t[i] = _mm_xor_si128(_mm_slli_si128(t[i], 1), _mm_cvtsi32_si128(kFold[static_cast<unsigned>(top) & 0xff]));
      }
    if (j == blocks) return;
    // The tail continues the first chain's order: T(j) is t[0] now.
    alignas(16) uint8_t b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), t[0]);
    lo = load_le64(b);
    hi = load_le64(b + 8);
  }
#endif
  for (; j < blocks; ++j) {
    store_le64(tweaks + 16 * j, lo);
    store_le64(tweaks + 16 * j + 8, hi);
    xor_words(data + 16 * j, tweaks + 16 * j, 16);
    const Tweak n = times_x_pow({lo, hi}, 1);
    lo = n.lo;
    hi = n.hi;
  }
}

#ifdef ZELTO_XTS_AVX2
// The same two steps on 256-bit registers, where the processor has them:
// two tweaks per register (T(j), T(j + 1)), four registers stepped by x^8 —
// the byte shift works within each 128-bit half, and the byte shifted out is
// folded back by shifts (c * 0x87 = c ^ c << 1 ^ c << 2 ^ c << 7).
// Both tweaks of a register times x^k, 1 <= k <= 57: each 64-bit half
// shifted, the low half's top bits carried into the high half, the high
// half's folded back into the low one.
template <int k>
__attribute__((target("avx2"))) inline __m256i times_x_pow_avx2(__m256i v) {
  const __m256i out = _mm256_shuffle_epi32(_mm256_srli_epi64(v, 64 - k), 0x4e);  // halves swapped
  const __m256i low_halves = _mm256_set_epi64x(0, -1, 0, -1);
  const __m256i fold = _mm256_and_si256(
      _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi64(out, 1), _mm256_slli_epi64(out, 2)),
                       _mm256_slli_epi64(out, 7)),
      low_halves);
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi64(v, k), out), fold);
}

// kClmul: the fold as one carry-less multiply (VPCLMULQDQ) instead of
// three shifts and XORs; the processor is asked before that form is used.
template <bool kClmul>
__attribute__((target("avx2,pclmul,vpclmulqdq"))) void make_tweaks_and_xor_avx2(uint64_t lo, uint64_t hi,
                                                                                uint8_t* tweaks, uint8_t* data,
                                                                                size_t unit) {
  const size_t blocks = unit / 16;
  if (blocks < 8) {
    make_tweaks_and_xor(lo, hi, tweaks, data, unit);
    return;
  }
  const Tweak t1 = times_x_pow({lo, hi}, 1);
  __m256i c[4];
  c[0] = _mm256_set_epi64x(static_cast<long long>(t1.hi), static_cast<long long>(t1.lo), static_cast<long long>(hi),
                           static_cast<long long>(lo));
  c[1] = times_x_pow_avx2<2>(c[0]);
  c[2] = times_x_pow_avx2<4>(c[0]);
  c[3] = times_x_pow_avx2<6>(c[0]);
  size_t j = 0;
  for (; j + 8 <= blocks; j += 8)
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = 16 * (j + 2 * k);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(tweaks + at), c[k]);
      __m256i* d = reinterpret_cast<__m256i*>(data + at);
      _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), c[k]));
      const __m256i top = _mm256_srli_si256(c[k], 15);
      __m256i fold;
      if constexpr (kClmul) {
        fold = _mm256_clmulepi64_epi128(top, _mm256_set1_epi64x(0x87), 0x00);
      } else {
        fold = _mm256_xor_si256(_mm256_xor_si256(top, _mm256_slli_epi64(top, 1)),
                                _mm256_xor_si256(_mm256_slli_epi64(top, 2), _mm256_slli_epi64(top, 7)));
      }
      c[k] = _mm256_xor_si256(_mm256_slli_si256(c[k], 1), fold);
    }
  if (j == blocks) return;
  alignas(16) uint8_t b[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(b), _mm256_castsi256_si128(c[0]));
  make_tweaks_and_xor(load_le64(b), load_le64(b + 8), tweaks + 16 * j, data + 16 * j, unit - 16 * j);
}

__attribute__((target("avx2"))) void xor_words_avx2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    const __m256i* s = reinterpret_cast<const __m256i*>(src + i);
    const __m256i a0 = _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_loadu_si256(s));
    const __m256i a1 = _mm256_xor_si256(_mm256_loadu_si256(d + 1), _mm256_loadu_si256(s + 1));
    const __m256i a2 = _mm256_xor_si256(_mm256_loadu_si256(d + 2), _mm256_loadu_si256(s + 2));
    const __m256i a3 = _mm256_xor_si256(_mm256_loadu_si256(d + 3), _mm256_loadu_si256(s + 3));
    _mm256_storeu_si256(d, a0);
    _mm256_storeu_si256(d + 1, a1);
    _mm256_storeu_si256(d + 2, a2);
    _mm256_storeu_si256(d + 3, a3);
  }
  if (i < n) xor_words(dst + i, src + i, n - i);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// VPCLMULQDQ (CPUID leaf 7, ECX bit 10), asked directly: not every compiler
// here names it for __builtin_cpu_supports.
bool have_vpclmul() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return have_avx2() && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1u << 10)) != 0;
  }();
  return yes;
}

void make_tweaks_and_xor_wide(uint64_t lo, uint64_t hi, uint8_t* tweaks, uint8_t* data, size_t unit,
                              bool clmul = have_vpclmul()) {
  if (clmul)
    make_tweaks_and_xor_avx2<true>(lo, hi, tweaks, data, unit);
  else
    make_tweaks_and_xor_avx2<false>(lo, hi, tweaks, data, unit);
}
#endif

// Bytes handled per library call in a run: the tweaks of a piece stay in
// the processor's cache between their two uses.
constexpr size_t kRunPiece = 16 * 1024;

}  // namespace

bool xts_tweak_form_available(XtsTweakForm form) {
  if (form == XtsTweakForm::portable) return true;
#ifdef ZELTO_XTS_AVX2
  return form == XtsTweakForm::wide ? have_avx2() : have_vpclmul();
#else
  return false;
#endif
}

void xts_tweaks_and_xor(XtsTweakForm form, std::span<const uint8_t, 16> t0, std::span<uint8_t> tweaks,
                        std::span<uint8_t> data) {
  const size_t unit = whole_blocks(data.size());
  if (tweaks.size() < unit) throw CoreError::message("xts_tweaks_and_xor: tweak buffer too small");
  if (!xts_tweak_form_available(form)) throw CoreError::message("xts_tweaks_and_xor: form not available");
#ifdef ZELTO_XTS_AVX2
  if (form != XtsTweakForm::portable) {
    make_tweaks_and_xor_wide(load_le64(t0.data()), load_le64(t0.data() + 8), tweaks.data(), data.data(), unit,
                             form == XtsTweakForm::wide_clmul);
    return;
  }
#endif
  make_tweaks_and_xor(load_le64(t0.data()), load_le64(t0.data() + 8), tweaks.data(), data.data(), unit);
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
  make_tweaks_and_xor(load_le64(t.data()), load_le64(t.data() + 8), t.data(), bytes.data(), n);
  update(impl_->ctx, bytes.first(n));
  xor_words(bytes.data(), t.data(), n);
}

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
#ifdef ZELTO_XTS_AVX2
      if (have_avx2()) {
        for (size_t u = 0; u < k; ++u)
          make_tweaks_and_xor_wide(load_le64(t0 + 16 * u), load_le64(t0 + 16 * u + 8), tw + u * unit,
                                   piece.data() + u * unit, unit);
        update(m.run_data, piece);
        xor_words_avx2(piece.data(), tw, piece.size());
        continue;
      }
#endif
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

namespace {

inline uint32_t rotl32(uint32_t v, int r) { return r == 0 ? v : (v << r) | (v >> (32 - r)); }

// The passes over n words, indices taken modulo n: the plain form, for
// sectors too small or odd for the unrolled one.
void diffuser_passes_generic(uint32_t* d, size_t n) {
  static constexpr int rb[4] = {0, 10, 0, 25};
  static constexpr int ra[4] = {9, 0, 13, 0};
  for (int pass = 0; pass < 3; ++pass)
    for (size_t i = 0; i < n; ++i) d[i] += d[(i + 2) % n] ^ rotl32(d[(i + 5) % n], rb[i % 4]);
  for (int pass = 0; pass < 5; ++pass)
    for (size_t i = 0; i < n; ++i) d[i] += d[(i + n - 2 % n) % n] ^ rotl32(d[(i + n - 5 % n) % n], ra[i % 4]);
}

// The same with the wrap-around kept to the few words that need it and the
// rotations unrolled by four (n a multiple of 4, at least 16).
void diffuser_passes(uint32_t* d, size_t n) {
  if (n < 16 || n % 4 != 0) {
    diffuser_passes_generic(d, n);
    return;
  }
  for (int pass = 0; pass < 3; ++pass) {
    size_t i = 0;
    for (; i + 8 <= n; i += 4) {  // i + 3 + 5 < n + 1: no wrap
      d[i] += d[i + 2] ^ d[i + 5];
      d[i + 1] += d[i + 3] ^ rotl32(d[i + 6], 10);
      d[i + 2] += d[i + 4] ^ d[i + 7];
      d[i + 3] += d[i + 5] ^ rotl32(d[i + 8 < n ? i + 8 : i + 8 - n], 25);
    }
    for (; i < n; ++i) {
      static constexpr int rb[4] = {0, 10, 0, 25};
      const size_t j2 = i + 2 < n ? i + 2 : i + 2 - n;
      const size_t j5 = i + 5 < n ? i + 5 : i + 5 - n;
      d[i] += d[j2] ^ rotl32(d[j5], rb[i % 4]);
    }
  }
  for (int pass = 0; pass < 5; ++pass) {
    for (size_t i = 0; i < 8; ++i) {
      static constexpr int ra[4] = {9, 0, 13, 0};
      const size_t j2 = i >= 2 ? i - 2 : i + n - 2;
      const size_t j5 = i >= 5 ? i - 5 : i + n - 5;
      d[i] += d[j2] ^ rotl32(d[j5], ra[i % 4]);
    }
    for (size_t i = 8; i < n; i += 4) {
      d[i] += d[i - 2] ^ rotl32(d[i - 5], 9);
      d[i + 1] += d[i - 1] ^ d[i - 4];
      d[i + 2] += d[i] ^ rotl32(d[i - 3], 13);
      d[i + 3] += d[i + 1] ^ d[i - 2];
    }
  }
}

}  // namespace

void bitlocker_diffuser_decrypt_words(std::span<uint8_t> bytes) {
  const size_t n = bytes.size() / 4;
  if (n == 0) return;
  uint32_t small[1024];
  std::vector<uint32_t> big;
  uint32_t* d = small;
  if (n > 1024) {
    big.resize(n);
    d = big.data();
  }
  for (size_t i = 0; i < n; ++i)
    d[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
           static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  diffuser_passes(d, n);
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) bytes[4 * i + static_cast<size_t>(k)] = static_cast<uint8_t>(d[i] >> (8 * k));
  wipe_bytes(d, n * sizeof(uint32_t));
}

void bitlocker_cbc_diffuser_decrypt(const AesKey& data_key, const AesKey& sector_key, std::span<uint8_t> bytes,
                                    uint64_t offset) {
  AesContext data(AesContext::Mode::CbcDecrypt, data_key);
  AesContext iv(AesContext::Mode::EcbEncrypt, data_key);
  AesContext sector(AesContext::Mode::EcbEncrypt, sector_key);
  bitlocker_cbc_diffuser_decrypt(data, iv, sector, bytes, offset);
}

void bitlocker_cbc_diffuser_decrypt(AesContext& data_cbc, AesContext& data_ecb, AesContext& sector_ecb,
                                    std::span<uint8_t> bytes, uint64_t offset) {
  uint8_t e[16] = {};
  for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(offset >> (8 * i));
  uint8_t iv[16];
  std::memcpy(iv, e, 16);
  data_ecb.ecb(std::span<uint8_t>(iv, 16));
  data_cbc.with_iv(iv, bytes);
  bitlocker_diffuser_decrypt_words(bytes);
  uint8_t k[32];
  std::memcpy(k, e, 16);
  std::memcpy(k + 16, e, 16);
  k[31] = 0x80;
  sector_ecb.ecb(std::span<uint8_t>(k, 32));
  const size_t whole = bytes.size() / 32 * 32;
  for (size_t i = 0; i < whole; i += 32)
    for (size_t j = 0; j < 32; ++j) bytes[i + j] ^= k[j];
  for (size_t i = whole; i < bytes.size(); ++i) bytes[i] ^= k[i - whole];
  wipe_bytes(k, sizeof k);
  wipe_bytes(iv, sizeof iv);
}

}  // namespace zelto
