#pragma once
// BitLocker volumes (FVE metadata version 2): the volume master key opened by
// a password, a recovery password, a .BEK key file or a clear key, the
// full-volume key it decrypts, and the DecryptedVolume that hides the
// metadata blocks and puts the relocated boot sectors back. Nothing is
// written to the volume.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypt/kdf.hpp"
#include "crypt/volume.hpp"

namespace zelto {

// Opens a BitLocker volume with the secrets in their order (see the .cpp for
// which kind opens which protector). Throws nothing but CoreError for a
// failure of the crypto library itself.
// `budget`: the volume's derivation budget and its job's stop (none: a
// default one); a stop throws UnlockInterrupted.
UnlockResult open_bitlocker(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                            DerivationBudget* budget = nullptr);

// One FVE entry of a run: its declared size, types and the data after its
// 8-byte header (a view into the bytes parsed).
struct FveEntry {
  uint16_t size = 0;
  uint16_t entry_type = 0;
  uint16_t value_type = 0;
  std::span<const uint8_t> data;
};

// The entries of a run, stopping at the first entry whose size is below 8 or
// which would run past the end, or when fewer than 8 bytes remain.
std::vector<FveEntry> parse_fve_entry(std::span<const uint8_t> bytes);

// 2^20 rounds of SHA-256 over the 88-byte record (last hash, initial hash,
// salt, counter).
SecretBytes bitlocker_stretch_key(std::span<const uint8_t, 32> initial_hash, std::span<const uint8_t, 16> salt);

// AES-CCM decryption of an encrypted key entry (nonce 12, tag 16, then the
// ciphertext): the plaintext after its 12-byte key-entry header, or no value
// when the key length, the blob, the tag or the plaintext's length is wrong.
std::optional<SecretBytes> aes_ccm_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> blob);

// The 16 bytes a recovery password stands for (the eight 6-digit groups
// divided by 11), or no value when the text breaks the rules: exactly 48
// digits once everything else is dropped, each group at most 720895 and a
// multiple of 11.
std::optional<SecretBytes> bitlocker_recovery_key(std::span<const uint8_t> text);

// The 32-byte key a .BEK file holds, or no value.
std::optional<SecretBytes> bitlocker_key_file_key(std::span<const uint8_t> file);

}  // namespace zelto
