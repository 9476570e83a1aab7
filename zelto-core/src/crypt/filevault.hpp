#pragma once
// FileVault 2 on Core Storage: the metadata (AES-XTS under a key the volume
// header carries), the wrapped keys in its property lists, the volume key a
// password unwraps, and the logical volume as a DecryptedVolume. Nothing is
// written to the volume.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/kdf.hpp"
#include "crypt/volume.hpp"

namespace zelto {

// One crypto user of the encryption context: a password unwraps its KEK.
struct FileVaultUser {
  std::array<uint8_t, 16> salt{};
  uint32_t iterations = 0;
  std::array<uint8_t, 24> wrapped_kek{};
};

// What the encrypted metadata gives; a later block's piece replaces an
// earlier one's.
struct FileVaultMaterial {
  std::vector<FileVaultUser> users;  // each user's passphrase structure, in order
  std::array<uint8_t, 24> wrapped_volume_key{};
  std::array<uint8_t, 16> family_uuid{};
  uint64_t data_offset = 0;  // bytes
  uint64_t data_size = 0;    // bytes the logical volume's segment maps
  uint32_t segments = 0;     // entries in the segment block
  uint64_t first_block = 0;  // the logical block the segment starts at
  uint64_t lv_size = 0;      // bytes
  bool has_keys = false;
  bool has_family = false;
  bool has_data_offset = false;
  bool has_size = false;
};

// Opens the logical volume with the first key secret of 16 bytes or more,
// else the first password that unwraps the keys.
// `budget`: the volume's derivation budget and its job's stop (none: a
// default one); a stop throws UnlockInterrupted.
UnlockResult open_filevault(const SourcePtr& volume, std::span<const UnlockSecret> secrets,
                            DerivationBudget* budget = nullptr);

// The text of the value element right after <key>KEY</key>, trimmed; none
// when no occurrence has a non-empty one.
std::optional<std::string> plist_value(std::string_view xml, std::string_view key);
// The same for every occurrence with a non-empty value, in order, at most
// `cap` of them.
std::vector<std::string> plist_values(std::string_view xml, std::string_view key, size_t cap);

// Base64 with white space and "=" skipped anywhere; none for any other
// character outside the alphabet.
std::optional<Bytes> decode_base64_plist(std::string_view text);

// The XML text whose offset and size (u32 each) stand at `at` of a decrypted
// 8192-byte block, when it lies within the block.
std::optional<std::string> metadata_slice(std::span<const uint8_t> block, size_t at);

// RFC 3394 unwrap of one 16-byte key (24 bytes wrapped) with the default
// initial value.
std::optional<SecretBytes> aes_key_unwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped);

// The unlocked logical volume for a volume key of 16 bytes.
UnlockedVolume filevault_volume(const FileVaultMaterial& material, const SourcePtr& volume,
                                std::span<const uint8_t, 16> volume_key);

}  // namespace zelto
