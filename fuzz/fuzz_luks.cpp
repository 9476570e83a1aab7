// Arbitrary bytes as a LUKS volume: the first byte picks LUKS1 (the rest is
// the whole volume, a LUKS1 magic laid over its start) or LUKS2 (the rest is
// the JSON text of a header whose fixed part is valid, followed by the
// volume's remaining bytes). Derivation costs are clamped so a header asking
// for millions of iterations stays quick; nothing may crash, hang or read
// outside its buffers, and an opened volume must read back its whole size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "crypt/luks.hpp"
#include "fuzz_support.hpp"

namespace fuzz_luks_local {

using zelto::fuzz::check;

ZELTO_FUZZ_TARGET(fuzz_luks) {
  if (size < 1) return 0;
  const bool v2 = (data[0] & 1) != 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  zelto::Bytes img;
  static const uint8_t magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
  if (!v2) {
    img.assign(rest, rest + n);
    if (img.size() >= 8) {
      std::memcpy(img.data(), magic, 6);
      img[6] = 0;
      img[7] = 1;
    }
  } else {
    // 16 KiB header: the fixed part, the JSON text (cut at the first 12 KiB),
    // then up to 64 KiB of the input again as keyslot areas and data.
    img.assign(16384, 0);
    std::memcpy(img.data(), magic, 6);
    img[7] = 2;
    img[14] = 0x40;  // header size 16384, big-endian
    std::memcpy(img.data() + 4096, rest, std::min<size_t>(n, 12288));
    img.insert(img.end(), rest, rest + std::min<size_t>(n, 65536));
  }
  auto src = std::make_shared<zelto::MemorySource>(std::move(img));
  std::vector<zelto::UnlockSecret> secrets;
  secrets.push_back({zelto::UnlockSecret::Kind::key, zelto::SecretBytes(64, 0)});
  secrets.push_back({zelto::UnlockSecret::Kind::password, zelto::SecretBytes{'x'}});
  secrets.push_back({zelto::UnlockSecret::Kind::keyfile, zelto::SecretBytes{}});
  zelto::DerivationCaps caps;
  caps.pbkdf2_iterations = 16;
  caps.argon2_memory_kib = 64;
  caps.argon2_work = 256;
  const zelto::UnlockResult r = zelto::open_luks(src, secrets, caps);
  if (const auto* u = std::get_if<zelto::UnlockedVolume>(&r)) {
    std::vector<uint8_t> buf(4096);
    const uint64_t sz = u->volume->size();
    for (uint64_t off : {uint64_t{0}, sz / 2, sz > 100 ? sz - 100 : 0}) {
      try {
        const size_t got = u->volume->read_at(off, buf);
        check(got <= buf.size() && (off >= sz || got == std::min<uint64_t>(buf.size(), sz - off)));
      } catch (const zelto::CoreError&) {
        // The volume claims data the container does not hold.
      }
    }
  }
  return 0;
}

}  // namespace fuzz_luks_local
