/*
 * Turns a Core Storage volume plus the user's secrets into a readable logical volume. The header
 * in the first 512 bytes yields a metadata cipher. The metadata blocks it decrypts fill a
 * FileVaultMaterial piece by piece, and a secret then leads to the 16-byte volume key from which
 * the DecryptedVolume is built. Inner functions report failure by throwing UnlockError, which the
 * outermost entry point turns into a returned result. The parsing and unwrapping helpers return no
 * value instead, so a malformed piece is skipped while the search goes on.
 */
#include "crypt/filevault.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "crypt/kdf.hpp"
#include "crypt/luks.hpp"
#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utf8.hpp"
#include "types/base64.hpp"

namespace zelto {

namespace {

// Used for the disk label and for each encrypted metadata block; metadata_slice refuses a block of
// any other length.
constexpr size_t kMetaBlock = 8192;
constexpr const char* kNotCoreStorage = "não é um volume Core Storage";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly `out.size()` bytes; false when the volume ends first. An I/O
// error becomes bad_header with its text.
bool read_block(const ByteSource& src, uint64_t offset, std::span<uint8_t> out) {
  try {
    return read_full(src, offset, out) == out.size();
  } catch (const CoreError& e) {
    throw UnlockError::bad_header(luks_detail::io_text(e));
  }
}

// block number x block size, within the volume.
uint64_t block_offset(uint64_t block, uint64_t block_size, uint64_t volume_size, const char* what) {
  // An overflowing product is reported like one past the end. Only the start is checked here, so a
  // block that begins inside the volume but runs over its end is left to read_block.
  const auto at = checked_mul(block, block_size);
  if (!at || *at >= volume_size) throw UnlockError::bad_header(std::string(what) + " fora do volume");
  return *at;
}

// The optionals from aes_key are dereferenced untested, so both keys must have a valid AES length;
// the callers pass 16 bytes each.
SectorCipher xts(std::span<const uint8_t> data_key, std::span<const uint8_t> tweak_key) {
  SectorCipher c;
  c.kind = SectorCipher::Kind::Xts;
  c.key = *aes_key(data_key);
  c.second_key = *aes_key(tweak_key);
  c.iv.kind = IvMode::Kind::plain64;
  return c;
}

std::optional<uint64_t> parse_hex_u64(std::string_view s) {
  // Sixteen digits fill 64 bits exactly, so the shift below never pushes a digit out. "1F" gives
  // 1, then 1 * 16 + 15 = 31.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// Size and family are recorded separately: a list without a usable family still sets the size, and
// a family found in an earlier block stays.
void take_volume_plist(std::string_view xml, FileVaultMaterial& m) {
  const std::optional<std::string> size = plist_value(xml, "com.apple.corestorage.lv.size");
  if (!size) return;
  m.has_size = true;
  std::string_view digits = *size;
  while (digits.substr(0, 2) == "0x") digits.remove_prefix(2);
  // The presence flag is already set, so text that isn't hexadecimal counts as a size of 0 rather
  // than as a missing size. "0x2000" gives 8192.
  m.lv_size = parse_hex_u64(digits).value_or(0);
  const std::optional<std::string> family = plist_value(xml, "com.apple.corestorage.lv.familyUUID");
  if (!family) return;
  // Keeping only the hex digits drops the dashes of a UUID: 36 characters become 32 digits, hence
  // the 16 bytes required below.
  std::string hex;
  for (char c : *family)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) hex.push_back(c);
  const std::optional<Bytes> uuid = hex_decode(hex);
  if (!uuid || uuid->size() != 16) return;
  std::copy(uuid->begin(), uuid->end(), m.family_uuid.begin());
  m.has_family = true;
}

// The encryption context lists one passphrase structure per crypto user
// (each Mac user who may unlock, in order); any of them may be the one a
// password opens.
void take_key_plist(std::string_view xml, FileVaultMaterial& m) {
  const std::optional<std::string> vol = plist_value(xml, "KEKWrappedVolumeKeyStruct");
  if (!vol) return;
  const std::optional<Bytes> v = decode_base64_plist(*vol);
  if (!v || v->size() < 32) return;
  // Users are gathered in a local list and stored only once the volume key and at least one user
  // are usable, so an unusable block leaves earlier keys untouched.
  std::vector<FileVaultUser> users;
  for (const std::string& pass : plist_values(xml, "PassphraseWrappedKEKStruct", limits::kMaxCoreStorageCryptoUsers)) {
    const std::optional<Bytes> p = decode_base64_plist(pass);
    // 172 is the end of the last field read, the four-byte iteration count at 168. A shorter
    // structure drops that user alone.
    if (!p || p->size() < 172) continue;
    FileVaultUser u;
    std::copy_n(p->begin() + 8, 16, u.salt.begin());
    std::copy_n(p->begin() + 32, 24, u.wrapped_kek.begin());
    u.iterations = le32(*p, 168);
    users.push_back(u);
  }
  if (users.empty()) return;
  m.users = std::move(users);
  std::copy_n(v->begin() + 8, 24, m.wrapped_volume_key.begin());
  m.has_keys = true;
}

// Runs in a fixed order: header, disk label, group descriptor, metadata blocks, checks on the
// gathered material, then the secrets. Key secrets go before passwords wherever they stand in the
// list.
UnlockedVolume open_core_storage(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                                 DerivationBudget& budget) {
  const ByteSource& src = *source;
  const uint64_t total = src.size();
  uint8_t header[512];
  if (!read_block(src, 0, header)) throw UnlockError::bad_header(kNotCoreStorage);
  const ByteSpan h(header, sizeof header);
  if (h[88] != 'C' || h[89] != 'S' || h[10] != 0x10) throw UnlockError::bad_header(kNotCoreStorage);
  const uint32_t block_size = le32(h, 96);
  if (block_size == 0 || block_size > 1048576 || le32(h, 168) != 16)
    throw UnlockError::unsupported("Core Storage com chave de metadados que não é AES-128");
  const SectorCipher meta_cipher = xts(h.subspan(176, 16), h.subspan(304, 16));

  const uint64_t meta_at = block_offset(le64(h, 104), block_size, total, "bloco de metadados Core Storage");
  SecretBytes meta(kMetaBlock);
  if (!read_block(src, meta_at, meta)) throw UnlockError::bad_header("rótulo do disco truncado");
  // This offset is in bytes from the disk label, unlike the block numbers passed to block_offset.
  const auto gd_at = checked_add(meta_at, le32(meta, 220));
  uint8_t gd[40];
  if (!gd_at || *gd_at >= total) throw UnlockError::bad_header("descritor de grupos truncado");
  if (!read_block(src, *gd_at, gd)) throw UnlockError::bad_header("descritor de grupos truncado");
  const uint64_t count = std::min<uint64_t>(le64(ByteSpan(gd, 40), 8), limits::kMaxCoreStorageMetadataBlocks);
  FileVaultMaterial m;
  // With no blocks the material stays empty and the completeness check below rejects the volume.
  if (count > 0) {
    const uint64_t first =
        block_offset(le64(ByteSpan(gd, 40), 32), block_size, total, "metadados cifrados Core Storage");
    SecretBytes block(kMetaBlock);
    for (uint64_t i = 0; i < count; ++i) {
      // Blocks follow each other every 8192 bytes, whatever block size the header declares.
      const auto at = checked_add(first, i * kMetaBlock);
      if (!at || !read_block(src, *at, block)) break;
      // Must come before decryption, which would turn an unused block of zeros into noise. The
      // first such block ends the scan.
      if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) break;
      // The number passed is the block's index in this run, not its position on the volume. Type
      // and fields are readable only after this call.
      decrypt_sector(meta_cipher, block, i, 0);
      switch (le16(block, 10)) {
        case 0x0305:
          // The logical volume's segments: a count, then 40-byte entries
          // (the logical block, the number of blocks, the physical block).
          m.segments = le32(block, 64);
          m.first_block = le64(block, 80);
          // Widened before multiplying: 2097152 blocks of 4096 bytes make 8 GiB, which 32 bits
          // can't hold.
          m.data_size = uint64_t{le32(block, 88)} * block_size;
          m.data_offset = uint64_t{le32(block, 104)} * block_size;
          m.has_data_offset = true;
          break;
        case 0x001A:
          if (auto xml = metadata_slice(block, 128)) take_volume_plist(*xml, m);
          break;
        case 0x0019:
          if (auto xml = metadata_slice(block, 112)) take_key_plist(*xml, m);
          break;
        default: break;
      }
    }
  }
  // The pieces come from different blocks in any order, so completeness can be judged only after
  // the scan.
  if (!m.has_keys || !m.has_family || !m.has_data_offset || !m.has_size)
    throw UnlockError::bad_header("metadados Core Storage incompletos");
  // Only a logical volume in one piece is read; a volume in several would
  // read as its first piece followed by whatever lies after it.
  if (m.segments == 0 || m.first_block != 0)
    throw UnlockError::bad_header("segmento do volume lógico Core Storage inválido");
  if (m.segments > 1)
    throw UnlockError::unsupported("volume lógico Core Storage em " + std::to_string(m.segments) + " segmentos");
  if (m.data_offset > total) throw UnlockError::bad_header("dados do volume lógico Core Storage fora do volume");
  // Compares the size rounded down to whole sectors, as filevault_volume will expose it: 1000000
  // bytes count as 1953 * 512 = 999936.
  if (m.lv_size / 512 * 512 > m.data_size)
    throw UnlockError::bad_header("volume lógico Core Storage maior que o seu segmento");

  // A raw key skips derivation and unwrapping; bytes past the sixteenth are ignored.
  for (const UnlockSecret& s : secrets)
    if (s.kind == UnlockSecret::Kind::key && s.bytes.size() >= 16)
      return filevault_volume(m, source, std::span<const uint8_t, 16>(s.bytes.data(), 16));
  // A count above the cap would hold the unlock for hours on one password:
  // such a user is not derived, and when no other user opens, the volume is
  // reported as such rather than as a wrong password.
  const bool any_password = std::any_of(secrets.begin(), secrets.end(),
                                        [](const UnlockSecret& s) { return s.kind == UnlockSecret::Kind::password; });
  for (const UnlockSecret& s : secrets) {
    if (s.kind != UnlockSecret::Kind::password) continue;
    for (const FileVaultUser& u : m.users) {
      if (u.iterations > limits::kMaxPbkdf2Iterations) continue;
      // The budget is charged before the work, with the same count that is derived; a count of 0
      // becomes 1 in both places. A spent budget ends the whole attempt, not just this user.
      if (!budget.take_pbkdf2(std::max<uint32_t>(u.iterations, 1)))
        throw UnlockError::unsupported(derivation_budget_spent());
      const SecretBytes derived =
          pbkdf2_any(HashKind::sha256, s.bytes, u.salt, std::max<uint32_t>(u.iterations, 1), 16, &budget);
      // The unwrap's integrity check is the password test: a wrong password yields a wrong derived
      // key, no KEK, and the next user is tried.
      const std::optional<SecretBytes> kek = aes_key_unwrap(derived, u.wrapped_kek);
      if (!kek) continue;
      const std::optional<SecretBytes> key = aes_key_unwrap(*kek, m.wrapped_volume_key);
      if (!key) continue;
      return filevault_volume(m, source, std::span<const uint8_t, 16>(key->data(), 16));
    }
  }
  // Reached only when nothing opened. Without a password among the secrets, the cap played no part
  // and the result is a wrong secret.
  for (const FileVaultUser& u : m.users)
    if (any_password && u.iterations > limits::kMaxPbkdf2Iterations)
      throw UnlockError::unsupported(luks_detail::pbkdf2_over_cap(u.iterations, DerivationCaps{}));
  throw UnlockError::wrong_secret();
}

}  // namespace

std::optional<std::string> plist_value(std::string_view xml, std::string_view key) {
  std::vector<std::string> v = plist_values(xml, key, 1);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

// A plain text search, not an XML parser: the value ends at the first matching end tag. With key
// K, "<key>K</key><string> ab </string>" gives "ab".
std::vector<std::string> plist_values(std::string_view xml, std::string_view key, size_t cap) {
  const std::string needle = "<key>" + std::string(key) + "</key>";
  std::vector<std::string> out;
  size_t from = 0;
  while (out.size() < cap) {
    const size_t found = xml.find(needle, from);
    if (found == std::string_view::npos) break;
    // Moving on before the checks lets each "continue" below resume the search past this
    // occurrence instead of finding it again.
    from = found + 1;
    const size_t open = found + needle.size();
    // The value's tag must touch the key's end tag; even white space between them disqualifies the
    // occurrence.
    if (open >= xml.size() || xml[open] != '<') continue;
    const size_t close = xml.find('>', open);
    if (close == std::string_view::npos) continue;
    if (xml[close - 1] == '/') continue;
    // Stops at a space too, so a tag with attributes such as <integer size="64"> is still matched
    // with </integer>.
    const size_t name_end = xml.find_first_of(" >", open + 1);
    const std::string end_tag = "</" + std::string(xml.substr(open + 1, name_end - open - 1)) + ">";
    const size_t end = xml.find(end_tag, close + 1);
    if (end == std::string_view::npos) continue;
    const std::string_view value = trim(xml.substr(close + 1, end - close - 1));
    if (!value.empty()) out.emplace_back(value);
  }
  return out;
}

std::optional<Bytes> decode_base64_plist(std::string_view text) {
  return base64::decode_skipping(text, "\t\n\r =");
}

std::optional<std::string> metadata_slice(std::span<const uint8_t> block, size_t at) {
  const std::optional<uint32_t> off = try_le32(block, at);
  const std::optional<uint32_t> len = try_le32(block, at + 4);
  // The offset is tested before the subtraction, which therefore can't wrap. At offset 8000 the
  // length may be at most 192.
  if (!off || !len || block.size() != kMetaBlock || *off >= kMetaBlock || *len > kMetaBlock - *off)
    return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(block.data()) + *off, *len));
}

std::optional<SecretBytes> aes_key_unwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped) {
  const std::optional<AesKey> k = aes_key(kek);
  if (!k || kek.size() != 16 || wrapped.size() != 24) return std::nullopt;
  uint8_t a[8];
  SecretBytes r(wrapped.begin() + 8, wrapped.end());  // R1, R2
  std::memcpy(a, wrapped.data(), 8);
  std::array<uint8_t, 16> b{};
  // Undoes the wrapping steps in reverse, so t runs from 12 (j = 5, i = 2) down to 1; another
  // order would give garbage.
  for (int j = 5; j >= 0; --j) {
    for (int i = 2; i >= 1; --i) {
      const uint64_t t = 2 * static_cast<uint64_t>(j) + static_cast<uint64_t>(i);
      std::memcpy(b.data(), a, 8);
      // Mixes t in as a big-endian number; as it never exceeds 12, only b[7] really changes.
      for (int x = 0; x < 8; ++x) b[7 - static_cast<size_t>(x)] ^= static_cast<uint8_t>(t >> (8 * x));
      std::memcpy(b.data() + 8, r.data() + 8 * (i - 1), 8);
      aes_decrypt_block(*k, b);
      std::memcpy(a, b.data(), 8);
      std::memcpy(r.data() + 8 * (i - 1), b.data() + 8, 8);
    }
  }
  wipe_bytes(b.data(), b.size());
  // The register returns to eight 0xA6 bytes only when key and data match, so r must not be used
  // before this test.
  for (uint8_t x : a)
    if (x != 0xA6) return std::nullopt;
  return r;
}

// The volume key serves as the XTS data key; the tweak key is the first 16 bytes of SHA-256 over
// the volume key followed by the family UUID. Hence a volume can't be opened without its family.
UnlockedVolume filevault_volume(const FileVaultMaterial& material, const SourcePtr& volume,
                                std::span<const uint8_t, 16> volume_key) {
  uint8_t both[32];
  std::memcpy(both, volume_key.data(), 16);
  std::memcpy(both + 16, material.family_uuid.data(), 16);
  uint8_t digest[32];
  unsigned len = 0;
  if (EVP_Digest(both, sizeof both, digest, &len, EVP_sha256(), nullptr) != 1)
    throw CoreError::message("falha do SHA-256 na biblioteca de criptografia");
  DecryptedVolume::Layout layout;
  layout.data_offset = material.data_offset;
  layout.size = material.lv_size / 512 * 512;
  layout.sector_size = 512;
  layout.encrypted_end = kAllEncrypted;
  layout.iv_offset = 0;
  UnlockedVolume v;
  v.description = "FileVault 2 (Core Storage, AES-128-XTS)";
  // Hands back the same 16 bytes that open_filevault accepts as a key secret.
  v.key = secret_copy(volume_key);
  v.volume = std::make_shared<DecryptedVolume>(xts(volume_key, std::span<const uint8_t>(digest, 16)), volume,
                                               std::move(layout));
  wipe_bytes(both, sizeof both);
  wipe_bytes(digest, sizeof digest);
  return v;
}

// Only UnlockError becomes a result; other exceptions, such as the SHA-256 failure, reach the
// caller.
UnlockResult open_filevault(const SourcePtr& volume, std::span<const UnlockSecret> secrets,
                            DerivationBudget* budget) {
  DerivationBudget own;
  try {
    return open_core_storage(volume, secrets, budget ? *budget : own);
  } catch (const UnlockError& e) {
    return e;
  }
}

}  // namespace zelto
