#pragma once
// Unlocked encrypted volumes: what every unlocker (LUKS, BitLocker, FileVault
// 2) receives and returns, the per-sector IV rules, the sector ciphers, and
// the DecryptedVolume through which the rest of the system reads plaintext.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypt/aes.hpp"
#include "crypt/secret.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// One candidate secret handed to the unlockers.
struct UnlockSecret {
  enum class Kind { password, recovery, keyfile, key };
  Kind kind = Kind::password;
  SecretBytes bytes;  // UTF-8 text as typed, a key file's content, or raw key bytes
};

// A successful unlock.
struct UnlockedVolume {
  std::string description;         // such as "LUKS2 (aes-xts-plain64)"
  std::optional<SecretBytes> key;  // the key worth remembering (the master key)
  SourcePtr volume;                // the DecryptedVolume
};

// Why a volume stayed locked. Thrown by the unlockers' inner steps and
// returned by their entry points.
class UnlockError : public std::exception {
 public:
  enum class Kind { wrong_secret, unsupported, bad_header };
  UnlockError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static UnlockError wrong_secret() { return {Kind::wrong_secret, {}}; }
  static UnlockError unsupported(std::string text) { return {Kind::unsupported, std::move(text)}; }
  static UnlockError bad_header(std::string text) { return {Kind::bad_header, std::move(text)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
};

using UnlockResult = std::variant<UnlockedVolume, UnlockError>;

// How a sector's 16-byte IV (or XTS tweak input) comes from its 512-byte
// sector number s and its byte offset b.
struct IvMode {
  enum class Kind { plain64, plain, plain64be, essiv, sector_index, encrypted_offset };
  Kind kind = Kind::plain64;
  std::optional<AesKey> key;  // essiv, encrypted_offset
  uint64_t divisor = 1;       // sector_index (never 0)
};

struct SectorCipher {
  enum class Kind { Xts, Cbc, CbcDiffuser };
  Kind kind = Kind::Xts;
  AesKey key;         // Xts: data key; Cbc: the key; CbcDiffuser: data key
  AesKey second_key;  // Xts: tweak key; CbcDiffuser: sector key; Cbc: unused
  IvMode iv;          // unused by CbcDiffuser
};

// A range of the volume read differently from the rest.
struct VolumeSegment {
  bool encrypted = true;
  uint64_t crypt_offset = 0;  // the volume offset whose IV the range's first byte uses
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t source_offset = 0;  // counted from data_offset
  bool zeroed = false;
};

inline constexpr uint64_t kAllEncrypted = std::numeric_limits<uint64_t>::max();

// The plaintext view of an unlocked volume. Immutable once built; read from
// many threads at once (each read keeps its cipher state to itself). A read
// of many sectors is split into pieces that helper threads may read and
// decrypt beside the caller (source/spread.hpp); it returns only when every
// piece is done.
class DecryptedVolume final : public ByteSource {
 public:
  struct Layout {
    std::vector<VolumeSegment> segments;
    uint64_t data_offset = 0;
    uint64_t size = 0;         // a multiple of sector_size
    uint64_t sector_size = 512;
    uint64_t encrypted_end = kAllEncrypted;
    uint64_t iv_offset = 0;
  };
  // Throws CoreError (message) for a sector size below 512 or a size that is
  // not a multiple of it: builders never make one.
  DecryptedVolume(SectorCipher cipher, SourcePtr inner, Layout layout);

  uint64_t size() const override { return layout_.size; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return inner_->gone(); }

  const SectorCipher& cipher() const { return cipher_; }
  const Layout& layout() const { return layout_; }
  const SourcePtr& inner() const { return inner_; }

 private:
  SectorCipher cipher_;
  SourcePtr inner_;
  Layout layout_;
};

// The cipher state for decrypting many sectors on one thread: OpenSSL
// contexts keyed once. Cheap to make; one per read.
class SectorDecryptor {
 public:
  explicit SectorDecryptor(const SectorCipher& cipher);
  ~SectorDecryptor();
  SectorDecryptor(const SectorDecryptor&) = delete;
  SectorDecryptor& operator=(const SectorDecryptor&) = delete;
  // One sector in place; s in 512-byte units (IV offset included), b the
  // byte offset for the offset-based IVs and the diffuser.
  void decrypt(std::span<uint8_t> sector, uint64_t s, uint64_t b);
  // Consecutive sectors of `ss` bytes in place, the first at byte offset b0:
  // sector k has b = b0 + k * ss and s = s_base + b / 512. The same result
  // as decrypt() one by one, with the work of the run done together.
  void decrypt_sectors(std::span<uint8_t> run, uint64_t ss, uint64_t b0, uint64_t s_base);

 private:
  void make_iv(uint8_t* iv, uint64_t s, uint64_t b) const;

  const SectorCipher& cipher_;
  SecretBytes ivs_;
  std::optional<AesContext> data_;
  std::optional<AesContext> iv_;  // essiv or encrypted_offset key; the diffuser's data key (ECB)
  std::optional<AesContext> sector_;  // the diffuser's sector key
};

// One sector in place (see SectorDecryptor).
void decrypt_sector(const SectorCipher& cipher, std::span<uint8_t> bytes, uint64_t s, uint64_t b);

// The IV mode named in a cipher text ("plain64", "essiv:sha256" ...);
// `key` is the material an ESSIV key is hashed from, `cipher_spec` the whole
// cipher text for messages. Throws UnlockError (unsupported).
IvMode parse_iv_mode(std::string_view name, std::span<const uint8_t> key, std::string_view cipher_spec);

}  // namespace zelto
