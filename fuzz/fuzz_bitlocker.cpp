// Arbitrary bytes as BitLocker structures. The first byte picks the reader:
// a whole volume (the rest, with the signature and a first metadata offset
// laid over it so the metadata block is reached; a key-file secret and the
// clear-key path), the same volume opened with a raw key (its mapping read
// back), a .BEK key file with its entry runs, or an AES-CCM key entry and a
// recovery password. Passwords are not offered: their stretch costs the same
// 2^20 rounds whatever the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "crypt/bitlocker.hpp"
#include "fuzz_support.hpp"

namespace fuzz_bitlocker_local {

using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_bitlocker) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (mode == 2) {
    (void)zelto::bitlocker_key_file_key(rest);
    for (const zelto::FveEntry& e : zelto::parse_fve_entry(rest))
      check(e.size >= 8 && e.data.size() == e.size - 8u && e.data.data() >= rest.data() &&
            e.data.data() + e.data.size() <= rest.data() + rest.size());
    return 0;
  }
  if (mode == 3) {
    static const uint8_t key[32] = {1, 2, 3};
    if (auto k = zelto::aes_ccm_decrypt(key, rest)) check(k->size() + 40 == rest.size());
    if (auto r = zelto::bitlocker_recovery_key(rest)) check(r->size() == 16);
    return 0;
  }
  zelto::Bytes img(rest.begin(), rest.end());
  if (img.size() < 1024) img.resize(1024);
  std::memcpy(img.data() + 3, "-FVE-FS-", 8);
  zelto::fuzz::put64(img, 176, 512);
  std::memcpy(img.data() + 512, "-FVE-FS-", 8);
  zelto::fuzz::put16(img, 522, 2);
  auto src = std::make_shared<zelto::MemorySource>(std::move(img));
  std::vector<zelto::UnlockSecret> secrets;
  if (mode == 0) {
    secrets.push_back({zelto::UnlockSecret::Kind::keyfile, zelto::SecretBytes(rest.begin(), rest.end())});
  } else {
    secrets.push_back({zelto::UnlockSecret::Kind::key, zelto::SecretBytes(64, 7)});
  }
  const zelto::UnlockResult r = zelto::open_bitlocker(src, secrets);
  if (const auto* u = std::get_if<zelto::UnlockedVolume>(&r)) zelto::fuzz::check_reads(*u->volume, 12);
  return 0;
}

}  // namespace fuzz_bitlocker_local
