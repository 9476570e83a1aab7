// A decrypted XTS volume read in long runs against OpenSSL's own XTS, one
// library call per sector, for AES-128 and AES-256 keys and 512- and
// 4096-byte sectors.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypt/luks.hpp"
#include "crypt/volume.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// OpenSSL's XTS decryption of each unit from its own tweak input.
Bytes openssl_xts(ByteSpan key, ByteSpan ivs, size_t unit, ByteSpan data) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, key.size() == 32 ? "AES-128-XTS" : "AES-256-XTS", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, c, nullptr, key.data(), nullptr), 1);
  Bytes out(data.size());
  for (size_t u = 0; u * unit < data.size(); ++u) {
    int outl = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, ivs.data() + 16 * u), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data() + u * unit, &outl, data.data() + u * unit, static_cast<int>(unit)),
              1);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

// A volume read in long runs gives, sector for sector, OpenSSL's XTS with
// the plain64 tweak of each sector's 512-byte number.
TEST(XtsVolume, RunsMatchOpenSsl) {
  for (size_t key_bytes : {32u, 64u})
    for (uint64_t ss : {512u, 4096u}) {
      SCOPED_TRACE("key " + std::to_string(key_bytes) + " sector " + std::to_string(ss));
      const Bytes key = test::random_bytes(key_bytes, key_bytes * ss);
      const uint64_t size = 80 * 4096;
      const Bytes stored = test::random_bytes(size, ss + 3);
      DecryptedVolume::Layout l;
      l.size = size;
      l.sector_size = ss;
      l.iv_offset = 5;
      DecryptedVolume v(parse_luks_cipher("aes-xts-plain64", key), std::make_shared<MemorySource>(stored), l);
      Bytes ivs(size / ss * 16, 0);
      for (uint64_t k = 0; k < size / ss; ++k) {
        const uint64_t s = 5 + k * ss / 512;
        for (int i = 0; i < 8; ++i) ivs[16 * k + static_cast<size_t>(i)] = static_cast<uint8_t>(s >> (8 * i));
      }
      Bytes got(size);
      ASSERT_EQ(v.read_at(0, got), size);
      EXPECT_EQ(got, openssl_xts(key, ivs, ss, stored));
    }
}

}  // namespace
}  // namespace zelto
