/*
 * Opens LUKS volumes: open_luks reads the magic and version and hands over to the LUKS1 code here
 * or to open_luks2. Failures travel as thrown UnlockError values up to open_luks, which returns
 * them as its result, while UnlockInterrupted and crypto library errors pass through to the
 * caller. For LUKS1, master keys are tried first, then each active keyslot with each passphrase:
 * derive the area key, decrypt and merge the area, and check the candidate against the header's
 * digest. Only a candidate that passes reaches luks1_volume. Both versions share recover_candidate
 * and parse_luks_cipher, and one budget pays for everything derived.
 */
#include "crypt/luks.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>

#include "crypt/kdf.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

constexpr uint8_t kMagic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
// The keyslot table ends exactly here: eight entries of 48 bytes from offset 208 give 208 + 384 =
// 592.
constexpr size_t kLuks1HeaderBytes = 592;
constexpr uint32_t kKeyslotActive = 0x00AC71F3;

std::string lowered_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A 32-byte text field: up to its first NUL, as UTF-8 with bad sequences
// replaced.
std::string text_field(ByteSpan header, size_t off) {
  auto field = header.subspan(off, 32);
  size_t len = 0;
  while (len < field.size() && field[len] != 0) ++len;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(field.data()), len));
}

// The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the contents differ.
bool equal_secret(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

UnlockedVolume open_luks1(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                          const DerivationCaps& caps) {
  Bytes header;
  try {
    header = read_range(*source, 0, kLuks1HeaderBytes);
  } catch (const CoreError& e) {
    throw UnlockError::bad_header(luks_detail::io_text(e));
  }
  if (header.size() < kLuks1HeaderBytes) throw UnlockError::bad_header("cabeçalho LUKS1 truncado");
  const ByteSpan h(header);
  const std::string hash_spec = text_field(h, 72);
  const auto hash = luks_hash_kind(hash_spec);
  if (!hash) throw UnlockError::unsupported("hash " + hash_spec);
  // The header keeps the cipher name and its mode in separate fields; "aes" and "xts-plain64" are
  // joined into the "aes-xts-plain64" form that parse_luks_cipher splits again.
  const std::string cipher_spec = text_field(h, 8) + "-" + text_field(h, 40);
  // Offsets are stored in 512-byte sectors, and widening before the multiplication keeps large
  // ones from wrapping at 32 bits. A stored 4096 means byte 2097152.
  const uint64_t payload = uint64_t{be32(h, 104)} * 512;
  const uint32_t key_bytes = be32(h, 108);
  if (key_bytes == 0 || key_bytes > 128) throw UnlockError::bad_header("tamanho de chave inválido");
  const ByteSpan mk_digest = h.subspan(112, 20);
  const ByteSpan mk_salt = h.subspan(132, 32);
  const uint32_t mk_iterations = be32(h, 164);
  // Every candidate is checked against this digest: above the cap, no
  // candidate could be, so nothing is derived at all.
  if (mk_iterations > caps.pbkdf2_iterations)
    throw UnlockError::unsupported(luks_detail::pbkdf2_over_cap(mk_iterations, caps));

  DerivationBudget& budget = *caps.budget;
  // The latest reason why something was not derived. It does not end the search, but if nothing
  // opens the volume it is reported in place of a wrong secret.
  std::string pending;
  auto matches = [&](std::span<const uint8_t> candidate) {
    // Checking a candidate is a derivation too, so each passphrase tried on a slot is charged
    // twice: once for the area key and once here. Zero iterations are charged as one, which is
    // what pbkdf2_any runs.
    if (!budget.take_pbkdf2(std::max<uint32_t>(mk_iterations, 1))) {
      pending = derivation_budget_spent();
      return false;
    }
    return equal_secret(pbkdf2_any(*hash, candidate, mk_salt, mk_iterations, 20, &budget), mk_digest);
  };

  // Master keys go first because each costs one derivation and no keyslot read. The length test
  // stands before matches so that a key of the wrong size costs nothing.
  for (const UnlockSecret& s : secrets)
    if (s.kind == UnlockSecret::Kind::key && s.bytes.size() == key_bytes && matches(s.bytes))
      return luks1_volume(cipher_spec, source, payload, s.bytes);

  for (int slot = 0; slot < 8; ++slot) {
    const size_t at = 208 + 48 * static_cast<size_t>(slot);
    if (be32(h, at) != kKeyslotActive) continue;
    const uint32_t iterations = be32(h, at + 4);
    const ByteSpan salt = h.subspan(at + 8, 32);
    const uint64_t material = uint64_t{be32(h, at + 40)} * 512;
    const uint32_t stripes = be32(h, at + 44);
    if (stripes == 0 || stripes > limits::kMaxLuksStripes) continue;
    bool any_passphrase = false;
    for (const UnlockSecret& s : secrets)
      any_passphrase |= s.kind == UnlockSecret::Kind::password || s.kind == UnlockSecret::Kind::keyfile;
    // Without a password or keyfile no slot can be tried, so the search ends before any area is
    // read.
    if (!any_passphrase) break;
    if (iterations > caps.pbkdf2_iterations) {
      pending = luks_detail::pbkdf2_over_cap(iterations, caps);
      continue;
    }
    // Rounded up to whole sectors: 4000 stripes of 24 bytes are 96000 bytes, or 187.5 sectors, so
    // 188 sectors (96256 bytes) are read. Both factors were bounded above.
    const uint64_t area_size = (uint64_t{stripes} * key_bytes + 511) / 512 * 512;
    // The offset is tested first so that the subtraction cannot wrap. An area reaching past the
    // end of the source rules out this slot only, not the volume.
    if (material > source->size() || area_size > source->size() - material) continue;
    SecretBytes area;
    try {
      // Read once per slot, since all passphrases work on the same encrypted area. The plain
      // buffer is wiped as soon as its copy exists.
      Bytes read = read_range(*source, material, area_size);
      area = secret_copy(read);
      wipe_bytes(read.data(), read.size());
    } catch (const CoreError&) {
      continue;
    }
    if (area.size() < area_size) continue;
    for (const UnlockSecret& s : secrets) {
      if (s.kind != UnlockSecret::Kind::password && s.kind != UnlockSecret::Kind::keyfile) continue;
      if (!budget.take_pbkdf2(std::max<uint32_t>(iterations, 1))) {
        pending = derivation_budget_spent();
        continue;
      }
      const SecretBytes derived = pbkdf2_any(*hash, s.bytes, salt, iterations, key_bytes, &budget);
      SecretBytes candidate = luks_detail::recover_candidate(area, cipher_spec, derived, key_bytes, stripes, *hash);
      if (matches(candidate)) return luks1_volume(cipher_spec, source, payload, candidate);
    }
  }
  if (!pending.empty()) throw UnlockError::unsupported(pending);
  throw UnlockError::wrong_secret();
}

}  // namespace

uint64_t argon2_memory_cap_kib(uint64_t ceiling_kib) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return ceiling_kib;
  // Dividing the page count first keeps the product from overflowing, at the cost of dropping up
  // to 1023 pages. 4194304 pages of 4096 bytes give 4096 * 4096 = 16777216 KiB, which is 16 GiB.
  const uint64_t machine_kib = static_cast<uint64_t>(pages) / 1024 * static_cast<uint64_t>(page);
  return std::min(ceiling_kib, machine_kib / limits::kArgon2MemoryShareDivisor);
}

namespace luks_detail {

std::string io_text(const CoreError& e) { return e.io_error() ? e.io_error()->text() : e.text(); }

std::string pbkdf2_over_cap(uint64_t iterations, const DerivationCaps& caps) {
  return "iterações PBKDF2 " + std::to_string(iterations) + " acima do limite de " +
         std::to_string(caps.pbkdf2_iterations);
}

SecretBytes recover_candidate(std::span<const uint8_t> area, std::string_view area_cipher,
                              std::span<const uint8_t> area_key, size_t key_size, uint32_t stripes,
                              HashKind af_hash) {
  const SectorCipher cipher = parse_luks_cipher(area_cipher, area_key);
  // Decryption works in place, so it runs on a copy: the caller uses the same encrypted area again
  // for its next passphrase.
  SecretBytes plain(area.begin(), area.end());
  SectorDecryptor dec(cipher);
  // Sector numbers count from the start of the area, not of the disk, so the first sector is
  // decrypted as number 0 wherever the keyslot lies.
  for (size_t i = 0; i * 512 < plain.size(); ++i) {
    const size_t len = std::min<size_t>(512, plain.size() - i * 512);
    dec.decrypt(std::span<uint8_t>(plain.data() + i * 512, len), i, 512 * uint64_t{i});
  }
  return af_merge(plain, key_size, stripes, af_hash);
}

}  // namespace luks_detail

// Splits the text at its first two dashes. "aes-xts-plain64" gives the cipher "aes", the mode
// "xts" and the IV name "plain64", while "aes-cbc" has no third part and gets "plain". Cipher and
// mode ignore ASCII case; the IV name is passed on as written.
SectorCipher parse_luks_cipher(std::string_view cipher_spec, std::span<const uint8_t> key) {
  const size_t dash = cipher_spec.find('-');
  if (dash == std::string_view::npos) throw UnlockError::unsupported(std::string(cipher_spec));
  const std::string_view cipher_name = cipher_spec.substr(0, dash);
  if (lowered_ascii(cipher_name) != "aes")
    throw UnlockError::unsupported("cifra " + std::string(cipher_name) + " (apenas AES)");
  const std::string_view rest = cipher_spec.substr(dash + 1);
  const size_t dash2 = rest.find('-');
  const std::string mode = lowered_ascii(rest.substr(0, dash2));
  const std::string_view iv_name = dash2 == std::string_view::npos ? std::string_view("plain") : rest.substr(dash2 + 1);
  const std::string bad_key = "chave inválida para " + std::string(cipher_spec);
  SectorCipher c;
  if (mode == "xts") {
    // XTS uses two AES keys of equal length, stored one after the other: a 64-byte key gives 32
    // bytes for the data and 32 for the tweak. An odd length cannot be split.
    if (key.size() % 2 != 0) throw UnlockError::unsupported(bad_key);
    const size_t half = key.size() / 2;
    auto data = aes_key(key.first(half));
    auto tweak = aes_key(key.subspan(half));
    if (!data || !tweak) throw UnlockError::unsupported(bad_key);
    c.kind = SectorCipher::Kind::Xts;
    c.key = std::move(*data);
    c.second_key = std::move(*tweak);
    c.iv = parse_iv_mode(iv_name, key.first(half), cipher_spec);
    return c;
  }
  if (mode == "cbc") {
    auto k = aes_key(key);
    if (!k) throw UnlockError::unsupported(bad_key);
    c.kind = SectorCipher::Kind::Cbc;
    c.key = std::move(*k);
    c.iv = parse_iv_mode(iv_name, key, cipher_spec);
    return c;
  }
  throw UnlockError::unsupported("modo " + mode);
}

UnlockedVolume luks1_volume(std::string_view cipher_spec, const SourcePtr& source, uint64_t payload_offset,
                            std::span<const uint8_t> master_key) {
  SectorCipher cipher = parse_luks_cipher(cipher_spec, master_key);
  DecryptedVolume::Layout layout;
  layout.data_offset = payload_offset;
  const uint64_t total = source->size();
  // A payload offset past the end gives an empty volume instead of a wrapped size. Otherwise a
  // partial last sector is dropped: 10000000 bytes with the payload at 2097152 leave 7902848, cut
  // to 7902720.
  layout.size = payload_offset > total ? 0 : (total - payload_offset) / 512 * 512;
  layout.sector_size = 512;
  UnlockedVolume v;
  v.description = "LUKS1 (" + std::string(cipher_spec) + ")";
  v.key = secret_copy(master_key);
  v.volume = std::make_shared<DecryptedVolume>(std::move(cipher), source, std::move(layout));
  return v;
}

UnlockResult open_luks(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                       const DerivationCaps& given) {
  DerivationBudget own;
  // The caps are copied so that the local budget can be filled in without touching the caller's.
  // The code below dereferences caps.budget without a null test and relies on this.
  DerivationCaps caps = given;
  if (caps.budget == nullptr) caps.budget = &own;
  try {
    Bytes head;
    try {
      head = read_range(*source, 0, 8);
    } catch (const CoreError& e) {
      throw UnlockError::bad_header(luks_detail::io_text(e));
    }
    // The size test must come first: std::equal reads six bytes and be16 the two after them.
    if (head.size() < 8 || !std::equal(kMagic, kMagic + 6, head.begin()))
      throw UnlockError::bad_header("não é LUKS");
    const uint16_t version = be16(head, 6);
    if (version == 1) return open_luks1(source, secrets, caps);
    if (version == 2) return luks_detail::open_luks2(source, secrets, caps);
    throw UnlockError::unsupported("LUKS versão " + std::to_string(version));
  } catch (const UnlockError& e) {
    return e;
  }
}

}  // namespace zelto
