#pragma once
// LUKS1 and LUKS2 volumes: reading the header, deriving each keyslot's key
// from a passphrase, checking candidates against the header's digests, and
// building the DecryptedVolume of the data. Nothing is ever written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypt/kdf.hpp"
#include "crypt/volume.hpp"
#include "limits.hpp"

namespace zelto {

// Ceilings on what one derivation may cost. A keyslot or digest above them
// is not derived: the unlock reports it as unsupported when nothing else
// opens the volume. The fuzz targets lower them so hostile headers stay quick.
struct DerivationCaps {
  uint32_t pbkdf2_iterations = limits::kMaxPbkdf2Iterations;
  uint64_t argon2_memory_kib = limits::kMaxArgon2MemoryKiB;
  uint64_t argon2_work = limits::kMaxArgon2Work;  // memory KiB x passes
  // The volume's derivation budget and its job's stop; none: a budget of the
  // default size for this call, and no stop.
  DerivationBudget* budget = nullptr;
};

// The Argon2 memory one derivation may take on this machine, in KiB: the
// caps' ceiling, and at most a share of the machine's memory.
uint64_t argon2_memory_cap_kib(uint64_t ceiling_kib);

// Opens a LUKS1 or LUKS2 volume with the first secret that fits: `key`
// secrets as master keys, `password` and `keyfile` secrets as passphrases
// (recovery keys are BitLocker's). Throws nothing but CoreError for a
// failure of the crypto library itself, and UnlockInterrupted when the
// budget's stop was asked for.
UnlockResult open_luks(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                       const DerivationCaps& caps = {});

// The cipher named by a text such as "aes-xts-plain64" with its key.
// Throws UnlockError (unsupported).
SectorCipher parse_luks_cipher(std::string_view cipher_spec, std::span<const uint8_t> key);

// The volume behind a LUKS1 header. Throws UnlockError (unsupported).
UnlockedVolume luks1_volume(std::string_view cipher_spec, const SourcePtr& source, uint64_t payload_offset,
                            std::span<const uint8_t> master_key);

namespace luks_detail {
// The LUKS2 branch, after the magic and version were read.
UnlockedVolume open_luks2(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                          const DerivationCaps& caps);
// Decrypts a copy of a keyslot's area with the area key and merges its
// stripes into the candidate master key.
SecretBytes recover_candidate(std::span<const uint8_t> area, std::string_view area_cipher,
                              std::span<const uint8_t> area_key, size_t key_size, uint32_t stripes, HashKind af_hash);
// The text of an I/O error reading a header, as bad_header carries it.
std::string io_text(const CoreError& e);
// The text of a cap a keyslot or digest went over.
std::string pbkdf2_over_cap(uint64_t iterations, const DerivationCaps& caps);
}  // namespace luks_detail

}  // namespace zelto
