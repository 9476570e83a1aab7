#pragma once
// AES keys and the block-level operations the sector ciphers rest on. The
// cipher work itself is OpenSSL's (AES instructions where the processor has
// them, a constant-time implementation otherwise).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypt/secret.hpp"

namespace zelto {

// An AES-128, -192 or -256 key; the bytes are wiped when the key goes.
struct AesKey {
  SecretBytes bytes;  // 16, 24 or 32
};

// A key from exactly 16, 24 or 32 bytes; no value for any other length.
std::optional<AesKey> aes_key(std::span<const uint8_t> bytes);

using Block = std::span<uint8_t, 16>;
void aes_encrypt_block(const AesKey& key, Block block);
void aes_decrypt_block(const AesKey& key, Block block);

// AES-CBC decryption in place over the whole 16-byte blocks of `bytes`;
// trailing bytes are left as they are.
void aes_cbc_decrypt(const AesKey& key, std::span<const uint8_t, 16> iv, std::span<uint8_t> bytes);

// BitLocker's AES-CBC with the Elephant diffuser, in place, for the sector at
// byte offset `offset`.
void bitlocker_cbc_diffuser_decrypt(const AesKey& data_key, const AesKey& sector_key, std::span<uint8_t> bytes,
                                    uint64_t offset);

// The diffuser's passes alone (decryption direction), in place over the
// whole little-endian 32-bit words of `bytes`.
void bitlocker_diffuser_decrypt_words(std::span<uint8_t> bytes);

// The tweaks of one XTS unit, T(j) = T(0) * x^j in GF(2^128) for each
// 16-byte block of `data`, written to `tweaks` (as long as `data`) and XORed
// into `data`. Runs of units make them this way around the library's ECB;
// `wide` uses 256-bit registers (AVX2), `wide_clmul` those and a carry-less
// multiply (VPCLMULQDQ); each is there only where the processor has it
// (xts_tweak_form_available), the fastest is used, and the tests hold every
// one to the definition.
enum class XtsTweakForm { portable, wide, wide_clmul };
bool xts_tweak_form_available(XtsTweakForm form);
void xts_tweaks_and_xor(XtsTweakForm form, std::span<const uint8_t, 16> t0, std::span<uint8_t> tweaks,
                        std::span<uint8_t> data);

class AesContext;
// The same sector decryption with contexts keyed once: CBC decryption and
// ECB encryption under the data key, ECB encryption under the sector key.
void bitlocker_cbc_diffuser_decrypt(AesContext& data_cbc, AesContext& data_ecb, AesContext& sector_ecb,
                                    std::span<uint8_t> bytes, uint64_t offset);

// An OpenSSL cipher context bound to one key, for one thread: the sector
// ciphers make these once per read and use them for every sector of it.
class AesContext {
 public:
  enum class Mode { EcbEncrypt, EcbDecrypt, CbcDecrypt, XtsDecrypt };
  // XtsDecrypt takes the data key and the tweak key; the others one key.
  AesContext(Mode mode, const AesKey& key, const AesKey* tweak_key = nullptr);
  ~AesContext();
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;
  AesContext(AesContext&&) noexcept;
  AesContext& operator=(AesContext&&) noexcept;

  // ECB over whole blocks, in place.
  void ecb(std::span<uint8_t> bytes);
  // CBC decryption or XTS decryption of whole blocks in place, starting from
  // the 16-byte IV (XTS: the tweak input, encrypted with the tweak key).
  void with_iv(std::span<const uint8_t, 16> iv, std::span<uint8_t> bytes);
  // Many units of `unit` bytes (a multiple of 16), each from its own 16-byte
  // IV in `ivs`, as with_iv would do them one by one: the tweaks or
  // chaining values of the whole run are made together and the blocks go
  // through the library in one call a piece. Small sectors cost the library
  // a full IV set-up each, which was most of their time.
  void with_ivs(std::span<const uint8_t> ivs, size_t unit, std::span<uint8_t> bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto
