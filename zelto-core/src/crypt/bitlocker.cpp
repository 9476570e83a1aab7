/*
 * Opens a BitLocker volume for reading: it recognises the boot sector, finds a metadata block,
 * turns the caller's secrets into a volume key and builds a DecryptedVolume from that key and a
 * map of segments. Keys are unwrapped in a chain: a secret gives a candidate, the candidate opens
 * a VMK, and the VMK opens the FVEK, with AES-CCM tags telling right from wrong at both steps. The
 * metadata is a flat run of entries that may hold nested runs, so one parser serves the block, the
 * VMK entries and key files alike. Parsed entries are views, so the buffer under them must outlive
 * them. Password and recovery attempts draw on one derivation budget.
 */
#include "crypt/bitlocker.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "crypt/kdf.hpp"
#include "crypt/luks.hpp"
#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// Looked for at byte 3 of the boot sector and at byte 0 of a metadata block.
constexpr uint8_t kSignature[8] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'};
// The volume identifiers of a header without the signature (BitLocker To Go
// and the Windows 7 layout), as stored.
constexpr uint8_t kIdentifiers[2][16] = {
    {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A, 0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01},
    {0x3B, 0x4D, 0xA8, 0x92, 0x80, 0xDD, 0x0E, 0x4D, 0x9E, 0x4E, 0xB1, 0xE3, 0x28, 0x4E, 0xAE, 0xD8},
};
constexpr uint64_t kHiddenBlockBytes = 65536;
// The 64-byte block header and the 48-byte metadata header after it; the entries start at byte
// 112.
constexpr size_t kBlockHeadBytes = 112;

// Entry types and value types are separate number spaces in one enum: 3 and 15 occur in both.
// Compare kEntry names with entry_type and kValue names with value_type, as the compiler will not
// notice a mix-up.
enum : uint16_t {
  kEntryVmk = 2,
  kEntryFvek = 3,
  kEntryRelocated = 15,
  kValueKey = 1,
  kValueStretchKey = 3,
  kValueAesCcm = 5,
  kValueVmk = 8,
  kValueExternalKey = 9,
  kValueOffsetSize = 15,
};
// Stored at byte 26 of a VMK entry's data; it decides which kind of secret is tried on that VMK.
enum : uint16_t {
  kProtectClear = 0x0000,
  kProtectKeyFile = 0x0200,
  kProtectRecovery = 0x0800,
  kProtectPassword = 0x2000,
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

void sha256(std::span<const uint8_t> in, uint8_t out[32]) {
  unsigned len = 0;
  if (EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw CoreError::message("falha do SHA-256 na biblioteca de criptografia");
}

// The length is tested first, so input too short for the pattern gives false and is not read past
// its end.
bool starts_with(ByteSpan b, size_t at, std::span<const uint8_t> what) {
  return b.size() >= at + what.size() && std::memcmp(b.data() + at, what.data(), what.size()) == 0;
}

// The first sub-entry of a run with the value type.
const FveEntry* first_of(const std::vector<FveEntry>& run, uint16_t value_type) {
  // The result points into `run`, so it is good only while that vector lives unchanged.
  for (const FveEntry& e : run)
    if (e.value_type == value_type) return &e;
  return nullptr;
}

// The key of a key sub-entry: 32 bytes after the method, from data of at
// least 36 bytes.
std::optional<SecretBytes> key_of(const FveEntry& e) {
  if (e.value_type != kValueKey || e.data.size() < 36) return std::nullopt;
  return secret_copy(e.data.subspan(4, 32));
}

// The password as UTF-16 little-endian, characters outside the Basic
// Multilingual Plane as surrogate pairs; bytes that are not UTF-8 count as
// U+FFFD.
SecretBytes utf16le(std::span<const uint8_t> utf8) {
  const std::string_view text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
  SecretBytes out;
  // Twice the input is enough: a one-byte character becomes 2 bytes and a four-byte one becomes 4.
  out.reserve(utf8.size() * 2);
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    // Moves on by at least one byte, so a reported length of 0 cannot stall the loop.
    i += std::max<size_t>(c.len, 1);
    const uint32_t cp = c.cp;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits give 0xD83D, the low ten 0xDE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// What open_volume needs from one metadata block. `vmks` and `fvek` view the buffer of `entries`,
// so `entries` must not change once they are filled.
struct Metadata {
  std::vector<uint64_t> hidden;  // noted block offsets
  uint64_t encrypted_size = 0;
  uint64_t relocated_offset = 0;
  uint64_t relocated_size = 0;
  uint16_t method = 0;
  Bytes entries;  // owns the bytes the views below point into
  std::vector<FveEntry> vmks;
  std::optional<FveEntry> fvek;
};

// The first readable version-2 metadata block of the three.
Metadata read_metadata(const ByteSource& src, ByteSpan header, size_t offsets_at) {
  Metadata m;
  const uint64_t size = src.size();
  for (int i = 0; i < 3; ++i) {
    const uint64_t off = le64(header, offsets_at + 8 * static_cast<size_t>(i));
    if (off == 0) continue;
    m.hidden.push_back(off);
    if (off >= size) continue;
    Bytes head;
    Bytes body;
    // A copy that cannot be read or fails a check only moves the search to the next offset; the
    // error is thrown when no offset is left.
    try {
      head = read_range(src, off, kBlockHeadBytes);
      if (head.size() < kBlockHeadBytes || !starts_with(head, 0, kSignature) || le16(head, 10) != 2) continue;
      const uint32_t msize = le32(head, 64);
      // The size counts the 48-byte metadata header, so a smaller one would put the start of the
      // entries past the end of the body. The upper limit bounds what a damaged field can make us
      // read.
      if (msize < 48 || msize > limits::kMaxFveMetadataBytes) continue;
      const auto at = checked_add(off, uint64_t{64});
      if (!at) continue;
      body = read_range(src, *at, msize);
      if (body.size() < msize) continue;
    } catch (const CoreError&) {
      continue;
    }
    m.encrypted_size = le64(head, 16);
    // Stored as a count of 512-byte sectors: 16 means 8192 bytes. Widened before multiplying,
    // since a large count would overflow 32 bits.
    m.relocated_size = uint64_t{le32(head, 28)} * 512;
    m.relocated_offset = le64(head, 56);
    m.method = le16(head, 100);
    // The body was read from byte 64 of the block, so 48 bytes in is byte 112. Copied into `m`
    // before parsing because `body` ends with this iteration while the views live on.
    m.entries.assign(body.begin() + 48, body.end());
    for (const FveEntry& e : parse_fve_entry(m.entries)) {
      if (e.entry_type == kEntryVmk && e.value_type == kValueVmk) m.vmks.push_back(e);
      if (e.entry_type == kEntryFvek && e.value_type == kValueAesCcm) m.fvek = e;
      // Two 64-bit numbers, offset then length; when present they replace the pair taken from the
      // block header.
      if (e.entry_type == kEntryRelocated && e.value_type == kValueOffsetSize && e.data.size() >= 16) {
        m.relocated_offset = le64(e.data, 0);
        m.relocated_size = le64(e.data, 8);
      }
    }
    return m;
  }
  throw UnlockError::unsupported("metadados FVE ilegíveis ou do Windows Vista");
}

// The candidate a secret gives for a VMK of the protection, or none.
std::optional<SecretBytes> candidate_of(const UnlockSecret& s, uint16_t protection, const FveEntry* stretch,
                                        DerivationBudget& budget) {
  // `initial` must hold 32 bytes, as the fixed-size span made from its pointer checks nothing. The
  // salt is bytes 4 to 19 of the stretch entry, hence the minimum of 20.
  auto stretched = [&](std::span<const uint8_t> initial) -> std::optional<SecretBytes> {
    if (stretch == nullptr || stretch->data.size() < 20) return std::nullopt;
    // A million hashes each: metadata naming many protectors spends the
    // volume's budget like a header naming many keyslots.
    if (!budget.take_pbkdf2(uint64_t{1} << 20)) throw UnlockError::unsupported(derivation_budget_spent());
    note_key_derivation();
    return bitlocker_stretch_key(std::span<const uint8_t, 32>(initial.data(), 32),
                                 std::span<const uint8_t, 16>(stretch->data.data() + 4, 16));
  };
  // Each case compares the protection before any hashing, so a secret of the wrong kind spends
  // none of the budget.
  switch (s.kind) {
    case UnlockSecret::Kind::password: {
      if (protection != kProtectPassword || stretch == nullptr) return std::nullopt;
      // A password is hashed twice before stretching, as UTF-16 without a terminator; a recovery
      // key is hashed once, from its 16 binary bytes.
      SecretBytes once(32), twice(32);
      const SecretBytes wide = utf16le(s.bytes);
      sha256(wide, once.data());
      sha256(once, twice.data());
      return stretched(twice);
    }
    case UnlockSecret::Kind::recovery: {
      if (protection != kProtectRecovery || stretch == nullptr) return std::nullopt;
      const std::optional<SecretBytes> key = bitlocker_recovery_key(s.bytes);
      if (!key) return std::nullopt;
      SecretBytes initial(32);
      sha256(*key, initial.data());
      return stretched(initial);
    }
    case UnlockSecret::Kind::keyfile:
      // The file holds a full-strength key, so it is used as it is, without stretching.
      if (protection != kProtectKeyFile) return std::nullopt;
      return bitlocker_key_file_key(s.bytes);
    case UnlockSecret::Kind::key: return std::nullopt;
  }
  return std::nullopt;
}

// The full-volume key material: the last raw key, or the FVEK that the
// first VMK opened by a candidate decrypts.
SecretBytes key_material(const Metadata& m, std::span<const UnlockSecret> secrets, DerivationBudget& budget) {
  // A raw key stands in for the FVEK itself: no protector is opened and other secrets given with
  // it are not tried. open_volume then checks its length only.
  const UnlockSecret* raw = nullptr;
  for (const UnlockSecret& s : secrets)
    if (s.kind == UnlockSecret::Kind::key) raw = &s;
  if (raw != nullptr) return raw->bytes;

  for (const FveEntry& vmk : m.vmks) {
    // 28 bytes of fixed fields come before the nested entries, so anything no longer than that has
    // nothing to open.
    if (vmk.data.size() <= 28) continue;
    const uint16_t protection = le16(vmk.data, 26);
    const std::vector<FveEntry> subs = parse_fve_entry(vmk.data.subspan(28));
    const FveEntry* ccm = first_of(subs, kValueAesCcm);
    if (ccm == nullptr) continue;
    const FveEntry* stretch = first_of(subs, kValueStretchKey);
    // Candidates are gathered before the first is tried, so two passwords against one password
    // protector cost two stretches even if the first is right.
    std::vector<SecretBytes> candidates;
    // With clear protection the key lies in the metadata beside the VMK it wraps, so the volume
    // opens with no secret at all.
    if (protection == kProtectClear)
      for (const FveEntry& e : subs)
        if (auto k = key_of(e)) candidates.push_back(std::move(*k));
    for (const UnlockSecret& s : secrets)
      if (auto c = candidate_of(s, protection, stretch, budget)) candidates.push_back(std::move(*c));
    for (const SecretBytes& c : candidates) {
      std::optional<SecretBytes> opened = aes_ccm_decrypt(c, ccm->data);
      // A failed tag here only means a wrong candidate, so the next one is tried.
      if (!opened || opened->size() < 32) continue;
      const std::span<const uint8_t> vmk_key(opened->data(), 32);
      // open_volume has made sure that `fvek` is present before calling.
      std::optional<SecretBytes> fvek = aes_ccm_decrypt(vmk_key, m.fvek->data);
      // The VMK passed its own tag, so the secret was right and the metadata is at fault; trying
      // further candidates would end in a misleading wrong-secret error.
      if (!fvek) throw UnlockError::bad_header("FVEK não decifra com a VMK");
      return std::move(*fvek);
    }
  }
  throw UnlockError::wrong_secret();
}

// `needed` is the least key material, in bytes, that cipher_of will cut its keys from.
struct Method {
  const char* label;
  size_t needed;
};

Method method_of(uint16_t method) {
  switch (method) {
    // 48 and not 32: the sector key starts at byte 32 whatever the AES size, so AES-128 needs 32 +
    // 16.
    case 0x8000: return {"AES-128-CBC + difusor", 48};
    case 0x8001: return {"AES-256-CBC + difusor", 64};
    case 0x8002: return {"AES-128-CBC", 16};
    case 0x8003: return {"AES-256-CBC", 32};
    case 0x8004: return {"AES-128-XTS", 32};
    case 0x8005: return {"AES-256-XTS", 64};
    default: break;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", method);
  throw UnlockError::unsupported(std::string("método de cifragem BitLocker 0x") + hex);
}

// The caller must have checked the key against `needed`, because `part` cuts without testing. Its
// lengths are 16 or 32, so aes_key always returns a value there.
SectorCipher cipher_of(uint16_t method, std::span<const uint8_t> key, uint64_t sector_size) {
  auto part = [&](size_t at, size_t len) { return *aes_key(key.subspan(at, len)); };
  SectorCipher c;
  switch (method) {
    case 0x8000:
    case 0x8001: {
      const size_t len = method == 0x8000 ? 16 : 32;
      c.kind = SectorCipher::Kind::CbcDiffuser;
      c.key = part(0, len);
      // For AES-128 this leaves bytes 16 to 31 unused. No IV mode is set, since
      // bitlocker_cbc_diffuser_decrypt derives the IV from the sector offset.
      c.second_key = part(32, len);
      break;
    }
    case 0x8002:
    case 0x8003: {
      const size_t len = method == 0x8002 ? 16 : 32;
      c.kind = SectorCipher::Kind::Cbc;
      c.key = part(0, len);
      // The data key serves twice here: for the sectors and for encrypting the offset into an IV.
      c.iv.kind = IvMode::Kind::encrypted_offset;
      c.iv.key = part(0, len);
      break;
    }
    default: {
      const size_t len = method == 0x8004 ? 16 : 32;
      c.kind = SectorCipher::Kind::Xts;
      c.key = part(0, len);
      // Unlike the diffuser layout, the tweak key follows directly: bytes 16 to 31 for AES-128, 32
      // to 63 for AES-256.
      c.second_key = part(len, len);
      // The tweak is the sector's number in crypt sectors either way.
      if (sector_size > 512) {
        c.iv.kind = IvMode::Kind::sector_index;
        c.iv.divisor = sector_size;
      } else {
        c.iv.kind = IvMode::Kind::plain64;
      }
      break;
    }
  }
  return c;
}

UnlockedVolume open_volume(const SourcePtr& source, std::span<const UnlockSecret> secrets, DerivationBudget& budget) {
  Bytes header;
  try {
    header = read_range(*source, 0, 512);
  } catch (const CoreError& e) {
    throw UnlockError::bad_header(luks_detail::io_text(e));
  }
  if (header.size() < 512) throw UnlockError::bad_header("não é BitLocker");
  // Where the three 8-byte metadata offsets begin. Both places end within the 512 bytes read: 440
  // + 24 = 464.
  size_t offsets_at = 0;
  if (starts_with(header, 3, kSignature)) {
    offsets_at = 176;
  } else if (starts_with(header, 424, kIdentifiers[0]) || starts_with(header, 424, kIdentifiers[1])) {
    offsets_at = 440;
  } else {
    throw UnlockError::bad_header("não é BitLocker");
  }
  const uint16_t bytes_per_sector = le16(header, 11);
  // A zero or undersized field falls back to 512, which also keeps the divisions by sector_size
  // below valid.
  const uint64_t sector_size = bytes_per_sector > 512 ? bytes_per_sector : 512;

  const Metadata m = read_metadata(*source, header, offsets_at);
  if (!m.fvek) throw UnlockError::bad_header("sem FVEK");
  const uint64_t total = source->size();
  // The boot sectors are read from where they were moved: that place must
  // lie within the volume.
  const bool relocated = m.relocated_size != 0 && m.relocated_offset != 0;
  // Written as a subtraction because offset + size could overflow; testing the size first keeps
  // the subtraction from wrapping. With a total of 1000, size 600 and offset 500, 500 > 400 is
  // refused.
  if (relocated && (m.relocated_size > total || m.relocated_offset > total - m.relocated_size))
    throw UnlockError::bad_header("setores de início realocados fora do volume");

  SecretBytes key = key_material(m, secrets, budget);
  const Method method = method_of(m.method);
  if (key.size() < method.needed) throw UnlockError::bad_header("tamanho de chave incompatível com o método");

  DecryptedVolume::Layout layout;
  layout.data_offset = 0;
  // A partial sector at the end is left out: 1300 bytes with 512-byte sectors give 1024.
  layout.size = total / sector_size * sector_size;
  layout.sector_size = sector_size;
  layout.iv_offset = 0;
  // A nonzero size below the total marks a volume encrypted only up to that point; zero or
  // anything larger counts as wholly encrypted.
  layout.encrypted_end = m.encrypted_size != 0 && m.encrypted_size < total ? m.encrypted_size : kAllEncrypted;
  for (uint64_t off : m.hidden) {
    VolumeSegment s;
    s.encrypted = false;
    s.zeroed = true;
    s.start = off;
    s.length = kHiddenBlockBytes;
    layout.segments.push_back(s);
  }
  if (relocated) {
    // The place the boot sectors were moved to reads as zeros, while the start of the volume is
    // served from there.
    VolumeSegment hide;
    hide.encrypted = false;
    hide.zeroed = true;
    hide.start = m.relocated_offset;
    hide.length = m.relocated_size;
    layout.segments.push_back(hide);
    VolumeSegment boot;
    boot.encrypted = true;
    boot.start = 0;
    boot.length = m.relocated_size;
    boot.source_offset = m.relocated_offset;
    // The same offset as the source: the sectors are decrypted by where they are stored, not by
    // where they appear.
    boot.crypt_offset = m.relocated_offset;
    layout.segments.push_back(boot);
  }
  UnlockedVolume v;
  v.description = std::string("BitLocker (") + method.label + ")";
  // cipher_of copies its keys out of `key`, so this has to come before `key` is moved into the
  // result.
  v.volume = std::make_shared<DecryptedVolume>(cipher_of(m.method, key, sector_size), source, std::move(layout));
  v.key = std::move(key);
  return v;
}

}  // namespace

// Splits a run into entries that view `bytes`. The stored size includes the 8-byte header, so 44
// means 36 bytes of data. A size below 8 or beyond the rest ends the run and keeps what was
// parsed; that check also holds `at` within the input, so the subtraction in the loop cannot wrap.
std::vector<FveEntry> parse_fve_entry(std::span<const uint8_t> bytes) {
  std::vector<FveEntry> out;
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    const uint16_t size = le16(bytes, at);
    if (size < 8 || size > bytes.size() - at) break;
    out.push_back({size, le16(bytes, at + 2), le16(bytes, at + 4), bytes.subspan(at + 8, size - 8u)});
    at += size;
  }
  return out;
}

SecretBytes bitlocker_stretch_key(std::span<const uint8_t, 32> initial_hash, std::span<const uint8_t, 16> salt) {
  // Bytes 0 to 31 hold the previous digest, 32 to 63 the initial hash, 64 to 79 the salt and 80 to
  // 87 the round counter. The zero fill matters: the first round hashes 32 zero bytes as its
  // previous digest.
  SecretBytes record(88, 0);
  std::memcpy(record.data() + 32, initial_hash.data(), 32);
  std::memcpy(record.data() + 64, salt.data(), 16);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw CoreError::os(ENOMEM);
  // A million digests: fetched once, so that each initialisation skips the
  // library's look-up of the algorithm by name (about two thirds of the
  // stretch's time otherwise).
  static const std::unique_ptr<EVP_MD, MdFree> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  const EVP_MD* md = fetched ? fetched.get() : EVP_sha256();
  for (uint64_t counter = 0; counter < (uint64_t{1} << 20); ++counter) {
    // Little-endian: round 258 is stored as 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) record[80 + static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
    unsigned len = 0;
    // The digest goes back over the start of its own input, which is fine because the update has
    // already consumed the record.
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), record.data(), 88) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), record.data(), &len) != 1)
      throw CoreError::message("falha do SHA-256 na biblioteca de criptografia");
  }
  return SecretBytes(record.begin(), record.begin() + 32);
}

// The blob is a 12-byte nonce, a 16-byte tag and the ciphertext. The plaintext opens with 12 bytes
// of header that are dropped, so the caller gets the key bytes alone. Any failure, a wrong key
// included, gives no value.
std::optional<SecretBytes> aes_ccm_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> blob) {
  const std::optional<AesKey> k = aes_key(key);
  if (!k || blob.size() < 36) return std::nullopt;
  const std::span<const uint8_t> nonce = blob.first(12);
  const std::span<const uint8_t> ciphertext = blob.subspan(28);
  // A 12-byte nonce leaves 3 bytes of a CCM block for the length, so nothing longer can be
  // expressed.
  if (ciphertext.size() > 0xFFFFFF) return std::nullopt;
  const size_t n = ciphertext.size();

  // CCM runs AES forwards for both the key stream and the MAC, so one encrypting context does the
  // whole job.
  AesContext ecb(AesContext::Mode::EcbEncrypt, *k);
  auto counter_block = [&](uint32_t i, uint8_t* b) {
    b[0] = 0x02;
    std::memcpy(b + 1, nonce.data(), 12);
    b[13] = static_cast<uint8_t>(i >> 16);
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
  };
  SecretBytes plain(ciphertext.begin(), ciphertext.end());
  std::array<uint8_t, 16> block{};
  // Data counters start at 1; block 0 is kept for masking the tag.
  for (size_t at = 0, i = 1; at < n; at += 16, ++i) {
    counter_block(static_cast<uint32_t>(i), block.data());
    ecb.ecb(block);
    for (size_t j = 0; j < 16 && at + j < n; ++j) plain[at + j] ^= block[j];
  }
  std::array<uint8_t, 16> tag{};
  counter_block(0, tag.data());
  ecb.ecb(tag);
  // Removes the mask from the stored tag, leaving the plain MAC to compare with.
  for (size_t j = 0; j < 16; ++j) tag[j] ^= blob[12 + j];

  std::array<uint8_t, 16> mac{};
  // CCM's flags for a 16-byte tag and a 3-byte length: 8 * 7 + 2 = 0x3A.
  mac[0] = 0x3A;
  std::memcpy(mac.data() + 1, nonce.data(), 12);
  mac[13] = static_cast<uint8_t>(n >> 16);
  mac[14] = static_cast<uint8_t>(n >> 8);
  mac[15] = static_cast<uint8_t>(n);
  ecb.ecb(mac);
  for (size_t at = 0; at < n; at += 16) {
    // A short last block counts as padded with zeros: the remaining MAC bytes simply stay as they
    // are.
    for (size_t j = 0; j < 16 && at + j < n; ++j) mac[j] ^= plain[at + j];
    ecb.ecb(mac);
  }
  // Compared in constant time, so the time taken does not tell how many bytes matched.
  const bool ok = CRYPTO_memcmp(mac.data(), tag.data(), 16) == 0;
  wipe_bytes(block.data(), block.size());
  wipe_bytes(mac.data(), mac.size());
  // At least one byte must remain after the 12-byte header.
  if (!ok || n < 13) return std::nullopt;
  return SecretBytes(plain.begin() + 12, plain.end());
}

// Reads eight groups of six digits, skipping every other character, so dashes and spaces do not
// matter; more or fewer than 48 digits give no value.
std::optional<SecretBytes> bitlocker_recovery_key(std::span<const uint8_t> text) {
  std::array<uint8_t, 48> digits{};
  size_t count = 0;
  for (uint8_t c : text) {
    if (c < '0' || c > '9') continue;
    if (count == digits.size()) return std::nullopt;
    digits[count++] = static_cast<uint8_t>(c - '0');
  }
  if (count != digits.size()) return std::nullopt;
  SecretBytes out(16);
  for (size_t g = 0; g < 8; ++g) {
    uint32_t v = 0;
    for (size_t d = 0; d < 6; ++d) v = v * 10 + digits[g * 6 + d];
    // Each group is a 16-bit number times 11, so a single mistyped digit always breaks the
    // division. The limit keeps the quotient within 65535. 135795 / 11 = 12345 = 0x3039, stored as
    // 39 30.
    if (v > 720895 || v % 11 != 0) return std::nullopt;
    const uint32_t q = v / 11;
    out[2 * g] = static_cast<uint8_t>(q);
    out[2 * g + 1] = static_cast<uint8_t>(q >> 8);
  }
  wipe_bytes(digits.data(), digits.size());
  return out;
}

// Skips the file's 48-byte header, then the 24 bytes of fixed fields in an external-key entry, and
// returns the first 32-byte key nested there.
std::optional<SecretBytes> bitlocker_key_file_key(std::span<const uint8_t> file) {
  if (file.size() < 48) return std::nullopt;
  for (const FveEntry& e : parse_fve_entry(file.subspan(48))) {
    if (e.value_type != kValueExternalKey || e.data.size() <= 24) continue;
    for (const FveEntry& sub : parse_fve_entry(e.data.subspan(24)))
      if (auto k = key_of(sub)) return k;
  }
  return std::nullopt;
}

UnlockResult open_bitlocker(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                            DerivationBudget* budget) {
  // Used when the caller passes no budget, giving this call an allowance of its own; a caller's
  // budget carries its spending over between calls.
  DerivationBudget own;
  try {
    return open_volume(source, secrets, budget ? *budget : own);
  } catch (const UnlockError& e) {
    return e;
  }
}

}  // namespace zelto
