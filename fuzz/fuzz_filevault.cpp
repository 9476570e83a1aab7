// Arbitrary bytes as Core Storage structures. The first byte picks the
// reader: the property-list, base64 and slice readers over the rest as text,
// or a whole volume whose header is valid, whose metadata block holds the
// input's first 1024 bytes (group descriptor included), and whose encrypted
// metadata is the rest, encrypted here with the header's key so that the
// reader decrypts it back to the fuzzer's bytes. The volume key is given as
// a secret; nothing may crash, hang or read outside its buffers.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

#include "crypt/filevault.hpp"
#include "fuzz_support.hpp"

namespace fuzz_filevault_local {

using zelto::fuzz::check;

constexpr uint8_t kDataKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kTweakKey[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void encrypt_unit(uint8_t* unit, uint64_t number) {
  uint8_t key[32];
  std::memcpy(key, kDataKey, 16);
  std::memcpy(key + 16, kTweakKey, 16);
  uint8_t tweak[16] = {};
  for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>(number >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_xts(), nullptr, key, tweak);
  EVP_EncryptUpdate(ctx.get(), unit, &len, unit, 8192);
}

ZELTO_FUZZ_TARGET(fuzz_filevault) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)zelto::plist_value(text, "com.apple.corestorage.lv.size");
    (void)zelto::plist_value(text, "k");
    check(zelto::plist_values(text, "k", 3).size() <= 3);
    if (auto b = zelto::decode_base64_plist(text)) check(b->size() <= text.size());
    if (auto s = zelto::metadata_slice(rest, 0)) check(s->size() <= 3 * 8192);
    return 0;
  }
  // Header (block size 4096), the metadata block at 4096, the encrypted
  // metadata at 16384 in 8192-byte units.
  const size_t meta_in = std::min<size_t>(rest.size(), 1024);
  const size_t units = std::min<size_t>((rest.size() - meta_in + 8191) / 8192, 4);
  zelto::Bytes img(16384 + units * 8192 + 65536, 0);
  img[10] = 0x10;
  img[88] = 'C';
  img[89] = 'S';
  zelto::fuzz::put32(img, 96, 4096);
  zelto::fuzz::put64(img, 104, 1);
  zelto::fuzz::put32(img, 168, 16);
  std::memcpy(img.data() + 176, kDataKey, 16);
  std::memcpy(img.data() + 304, kTweakKey, 16);
  zelto::fuzz::put32(img, 4096 + 220, 1024);
  zelto::fuzz::put64(img, 4096 + 1024 + 8, units);
  zelto::fuzz::put64(img, 4096 + 1024 + 32, 4);
  // The input's first bytes over the metadata block from offset 200 (the
  // group descriptor's offset and the descriptor itself included).
  std::memcpy(img.data() + 4096 + 200, rest.data(), std::min<size_t>(meta_in, 8192 - 200));
  for (size_t i = 0; i < units; ++i) {
    uint8_t* unit = img.data() + 16384 + i * 8192;
    const size_t from = meta_in + i * 8192;
    std::memcpy(unit, rest.data() + from, std::min<size_t>(8192, rest.size() - from));
    encrypt_unit(unit, i);
  }
  auto src = std::make_shared<zelto::MemorySource>(std::move(img));
  std::vector<zelto::UnlockSecret> secrets;
  secrets.push_back({zelto::UnlockSecret::Kind::key, zelto::SecretBytes(16, 9)});
  const zelto::UnlockResult r = zelto::open_filevault(src, secrets);
  if (const auto* u = std::get_if<zelto::UnlockedVolume>(&r)) zelto::fuzz::check_reads(*u->volume, 12);
  return 0;
}

}  // namespace fuzz_filevault_local
