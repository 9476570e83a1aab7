// A decrypted XTS volume read in long runs against OpenSSL's own XTS, one
// library call per sector, for AES-128 and AES-256 keys and 512- and
// 4096-byte sectors.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypt/aes.hpp"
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

// Every form of the tweak sequence against the doubling as published, one
// block at a time: T(j+1) = T(j) << 1, and 0x87 into the low byte when bit
// 127 falls out. Start tweaks with every carry pattern; units shorter than
// one group of eight blocks and units that end mid-group.
TEST(XtsTweaks, EveryFormFollowsTheDoubling) {
  std::vector<Bytes> starts = {Bytes(16, 0xff), Bytes(16, 0), test::random_bytes(16, 7), test::random_bytes(16, 8)};
  starts[1][15] = 0x80;  // the first step folds at once
  for (XtsTweakForm form : {XtsTweakForm::portable, XtsTweakForm::wide, XtsTweakForm::wide_clmul}) {
    if (!xts_tweak_form_available(form)) continue;
    for (size_t unit : {16u, 48u, 128u, 144u, 272u, 512u, 784u, 4096u})
      for (size_t s = 0; s < starts.size(); ++s) {
        SCOPED_TRACE("form " + std::to_string(static_cast<int>(form)) + " unit " + std::to_string(unit) + " start " +
                     std::to_string(s));
        const Bytes data = test::random_bytes(unit, unit + s);
        Bytes want_tweaks(unit), want_data = data;
        Bytes t = starts[s];
        for (size_t j = 0; j < unit; j += 16) {
          std::copy(t.begin(), t.end(), want_tweaks.begin() + static_cast<std::ptrdiff_t>(j));
          for (size_t i = 0; i < 16; ++i) want_data[j + i] ^= t[i];
          const bool out = (t[15] & 0x80) != 0;
          for (size_t i = 15; i > 0; --i) t[i] = static_cast<uint8_t>(t[i] << 1 | t[i - 1] >> 7);
          t[0] = static_cast<uint8_t>(t[0] << 1);
          if (out) t[0] ^= 0x87;
        }
        Bytes tweaks(unit), got = data;
        xts_tweaks_and_xor(form, std::span<const uint8_t, 16>(starts[s].data(), 16), tweaks, got);
        EXPECT_EQ(tweaks, want_tweaks);
        EXPECT_EQ(got, want_data);
      }
  }
}

// Runs of units through AesContext::with_ivs against OpenSSL's XTS one call
// per unit: both key sizes, units of one group and of groups with a tail,
// runs longer than one piece of the batched path, start tweaks at random.
TEST(XtsVolume, BatchedRunsMatchOpenSsl) {
  for (size_t key_bytes : {32u, 64u})
    for (size_t unit : {128u, 272u, 512u, 784u, 4096u})
      for (size_t units : {1u, 2u, 11u, 67u}) {
        SCOPED_TRACE("key " + std::to_string(key_bytes) + " unit " + std::to_string(unit) + " units " +
                     std::to_string(units));
        const Bytes key = test::random_bytes(key_bytes, key_bytes + unit);
        const Bytes ivs = test::random_bytes(16 * units, units * 3 + unit);
        const Bytes stored = test::random_bytes(unit * units, unit + units);
        const AesKey data_key = *aes_key(ByteSpan(key).first(key_bytes / 2));
        const AesKey tweak_key = *aes_key(ByteSpan(key).subspan(key_bytes / 2));
        AesContext ctx(AesContext::Mode::XtsDecrypt, data_key, &tweak_key);
        Bytes got = stored;
        ctx.with_ivs(ivs, unit, got);
        EXPECT_EQ(got, openssl_xts(key, ivs, unit, stored));
      }
}

// Reads that start and end inside sectors and inside the runs the volume
// decrypts at once, on a volume whose sector numbers pass 2^64 - 1 and wrap
// to 0 (plain64 keeps the low 64 bits), against OpenSSL sector by sector.
TEST(XtsVolume, PartialReadsAcrossTheSectorNumberWrap) {
  for (size_t key_bytes : {32u, 64u})
    for (uint64_t ss : {512u, 4096u}) {
      SCOPED_TRACE("key " + std::to_string(key_bytes) + " sector " + std::to_string(ss));
      const Bytes key = test::random_bytes(key_bytes, key_bytes * 3 + ss);
      const uint64_t size = 160 * 4096;
      const uint64_t first = ~uint64_t{0} - 300;  // the wrap falls inside the volume
      const Bytes stored = test::random_bytes(size, ss + 11);
      DecryptedVolume::Layout l;
      l.size = size;
      l.sector_size = ss;
      l.iv_offset = first;
      DecryptedVolume v(parse_luks_cipher("aes-xts-plain64", key), std::make_shared<MemorySource>(stored), l);
      Bytes ivs(size / ss * 16, 0);
      for (uint64_t k = 0; k < size / ss; ++k) {
        const uint64_t s = first + k * ss / 512;
        for (int i = 0; i < 8; ++i) ivs[16 * k + static_cast<size_t>(i)] = static_cast<uint8_t>(s >> (8 * i));
      }
      const Bytes want = openssl_xts(key, ivs, ss, stored);
      const std::pair<uint64_t, uint64_t> reads[] = {
          {0, size}, {ss / 2 + 7, 3 * ss + 100}, {5 * ss - 16, 300 * 1024 + 33}, {size - ss - 9, ss + 9}, {17, 1}};
      for (const auto& [at, len] : reads) {
        SCOPED_TRACE("read at " + std::to_string(at) + " length " + std::to_string(len));
        Bytes got(len);
        ASSERT_EQ(v.read_at(at, got), len);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(at)));
      }
    }
}

}  // namespace
}  // namespace zelto
