// Reading a DecryptedVolume: which bytes of the container each sector comes
// from, with which IV, what is left in clear, and what reads give back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "crypt/luks.hpp"
#include "crypt/volume.hpp"
#include "source/spread.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

SectorCipher xts(uint64_t seed) { return parse_luks_cipher("aes-xts-plain64", test::random_bytes(64, seed)); }

std::shared_ptr<DecryptedVolume> volume(SectorCipher c, SourcePtr inner, DecryptedVolume::Layout l) {
  return std::make_shared<DecryptedVolume>(std::move(c), std::move(inner), std::move(l));
}

DecryptedVolume::Layout lay(uint64_t size, uint64_t ss = 512, uint64_t data_offset = 0, uint64_t iv_offset = 0,
                            uint64_t encrypted_end = kAllEncrypted) {
  DecryptedVolume::Layout l;
  l.size = size;
  l.sector_size = ss;
  l.data_offset = data_offset;
  l.iv_offset = iv_offset;
  l.encrypted_end = encrypted_end;
  return l;
}

Bytes read_all(const ByteSource& v, uint64_t off, size_t n) {
  Bytes out(n);
  out.resize(v.read_at(off, out));
  return out;
}

// The plaintext of a volume taken one sector at a time with decrypt_sector,
// the unit the cipher tests compare with Python.
Bytes sector_by_sector(const SectorCipher& c, ByteSpan stored, uint64_t data_offset, uint64_t size, uint64_t ss,
                       uint64_t iv_offset) {
  Bytes out;
  for (uint64_t l = 0; l < size; l += ss) {
    Bytes sector(stored.begin() + static_cast<std::ptrdiff_t>(data_offset + l),
                 stored.begin() + static_cast<std::ptrdiff_t>(data_offset + l + ss));
    decrypt_sector(c, sector, iv_offset + l / 512, l);
    out.insert(out.end(), sector.begin(), sector.end());
  }
  return out;
}

TEST(DecryptedVolume, ReadsAnyRangeAsTheSectorsDecryptWhole) {
  for (uint64_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    const Bytes stored = test::random_bytes(3000 + 64 * ss, ss);
    const uint64_t size = 60 * ss;
    const SectorCipher c = xts(1);
    auto inner = std::make_shared<test::FaultySource>(stored);
    inner->cap_per_read(1000);  // the container answers in short reads
    auto v = volume(xts(1), inner, lay(size, ss, 3000, 7));
    const Bytes plain = sector_by_sector(c, stored, 3000, size, ss, 7);
    struct Range {
      uint64_t off, len;
    };
    // Mid-sector to mid-next-sector, whole runs, a run with partial ends, the
    // last bytes, a request past the end (cut), at the end (nothing).
    const Range ranges[] = {{ss - 100, 300}, {0, size}, {ss + 1, 10 * ss}, {size - 5, 5}, {size - 10, 100},
                            {size, 10},     {size + 1, 10}};
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
      const uint64_t end = std::min(size, r.off + r.len);
      const Bytes want = r.off >= size ? Bytes{} : Bytes(plain.begin() + static_cast<std::ptrdiff_t>(r.off),
                                                         plain.begin() + static_cast<std::ptrdiff_t>(end));
      EXPECT_EQ(read_all(*v, r.off, static_cast<size_t>(r.len)), want);
    }
    EXPECT_EQ(read_all(*v, 0, 0), Bytes{});
  }
}

// Long runs are decrypted together (the tweaks or chaining values of many
// sectors made at once, pieces of the run through the library in one call):
// every cipher and IV kind, both sector sizes, runs over several pieces and
// a run cut by the end of the encrypted part, all as sector-by-sector
// decryption (OpenSSL's own XTS and CBC, checked against Python) gives.
TEST(DecryptedVolume, LongRunsDecryptAsSectorBySector) {
  const char* ciphers[] = {"aes-xts-plain64", "aes-xts-plain", "aes-cbc-essiv:sha256", "aes-cbc-plain64",
                           "aes-cbc-plain64be"};
  for (const char* name : ciphers)
    for (size_t key_bytes : {32u, 48u, 64u})
      for (uint64_t ss : {512u, 4096u}) {
        const bool is_xts = std::string_view(name).starts_with("aes-xts");
        if (!is_xts && key_bytes == 64) continue;  // CBC: AES-128/192/256 keys of 16/24/32 bytes
        const size_t kb = is_xts ? key_bytes : key_bytes - 16;
        SCOPED_TRACE(std::string(name) + " key " + std::to_string(kb) + " sector " + std::to_string(ss));
        const Bytes key = test::random_bytes(kb, kb + ss);
        const uint64_t size = 70 * 4096;  // several 64 KiB pieces
        const Bytes stored = test::random_bytes(1024 + size, ss + 7);
        const SectorCipher c = parse_luks_cipher(name, key);
        auto v = volume(parse_luks_cipher(name, key), std::make_shared<MemorySource>(stored), lay(size, ss, 1024, 9));
        const Bytes plain = sector_by_sector(c, stored, 1024, size, ss, 9);
        EXPECT_EQ(read_all(*v, 0, size), plain);
        EXPECT_EQ(read_all(*v, 3 * ss, size - 5 * ss), Bytes(plain.begin() + 3 * ss, plain.end() - 2 * ss));
        // The encrypted part ends inside the run (and inside a sector).
        const uint64_t end = 37 * ss + 100;
        auto cut = volume(parse_luks_cipher(name, key), std::make_shared<MemorySource>(stored),
                          lay(size, ss, 1024, 9, end));
        const Bytes got = read_all(*cut, 0, size);
        const uint64_t decrypted = 38 * ss;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + decrypted), Bytes(plain.begin(), plain.begin() + decrypted));
        EXPECT_EQ(Bytes(got.begin() + decrypted, got.end()), Bytes(stored.begin() + 1024 + decrypted, stored.end()));
      }
}

// The plaintext of any layout taken one sector at a time, each sector found
// in the segments, read from where it is stored and decrypted alone with
// decrypt_sector: the rule a read follows, written out without runs.
Bytes plain_by_sector(const SectorCipher& c, ByteSpan stored, const DecryptedVolume::Layout& L) {
  Bytes out;
  for (uint64_t l = 0; l < L.size; l += L.sector_size) {
    const VolumeSegment* seg = nullptr;
    for (const VolumeSegment& g : L.segments)
      if (g.start <= l && l < g.start + g.length) {
        seg = &g;
        break;
      }
    Bytes sector(L.sector_size, 0);
    if (seg == nullptr || !seg->zeroed) {
      const uint64_t at = L.data_offset + (seg ? seg->source_offset + (l - seg->start) : l);
      std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(at), L.sector_size, sector.begin());
      if (seg && seg->encrypted) {
        const uint64_t b = seg->crypt_offset + (l - seg->start);
        decrypt_sector(c, sector, b / 512, b);
      } else if (!seg && l < L.encrypted_end) {
        decrypt_sector(c, sector, L.iv_offset + l / 512, l);
      }
    }
    out.insert(out.end(), sector.begin(), sector.end());
  }
  return out;
}

SectorCipher bitlocker_like(SectorCipher::Kind kind, size_t half, uint64_t ss, uint64_t seed) {
  const Bytes key = test::random_bytes(2 * half, seed);
  SectorCipher c;
  c.kind = kind;
  c.key = *aes_key(ByteSpan(key).first(half));
  c.second_key = *aes_key(ByteSpan(key).subspan(half));
  if (ss > 512) {
    c.iv.kind = IvMode::Kind::sector_index;
    c.iv.divisor = ss;
  }
  return c;
}

// Reads of several MiB are split into pieces that helper threads read and
// decrypt beside the caller: every cipher, both sector sizes, requests
// starting and ending inside sectors, segments and the end of the encrypted
// part inside the run give what one thread gives and what decrypting sector
// by sector gives.
TEST(DecryptedVolume, LongReadsOverManyThreadsDecryptAsSectorBySector) {
  constexpr uint64_t kSize = 5ull << 20;
  struct Case {
    const char* name;
    SectorCipher cipher;
    uint64_t ss;
    bool segments;
    uint64_t encrypted_end;
  };
  const Case cases[] = {
      {"xts-256", parse_luks_cipher("aes-xts-plain64", test::random_bytes(64, 21)), 512, false, kAllEncrypted},
      {"xts-128", parse_luks_cipher("aes-xts-plain64", test::random_bytes(32, 22)), 4096, false, kAllEncrypted},
      {"cbc-essiv", parse_luks_cipher("aes-cbc-essiv:sha256", test::random_bytes(32, 23)), 512, false,
       kAllEncrypted},
      {"cbc-plain64", parse_luks_cipher("aes-cbc-plain64", test::random_bytes(16, 24)), 4096, false, kAllEncrypted},
      // The encrypted part ends inside a piece and inside a sector.
      {"xts-256 cut", parse_luks_cipher("aes-xts-plain64", test::random_bytes(64, 25)), 4096, false,
       (2ull << 20) + 300 * 1024 + 100},
      {"bitlocker xts-128", bitlocker_like(SectorCipher::Kind::Xts, 16, 512, 26), 512, true, kAllEncrypted},
      {"bitlocker xts-256", bitlocker_like(SectorCipher::Kind::Xts, 32, 4096, 27), 4096, true, kAllEncrypted},
      {"bitlocker diffuser", bitlocker_like(SectorCipher::Kind::CbcDiffuser, 32, 512, 28), 512, true,
       (4ull << 20) + 512},
  };
  const Bytes stored = test::random_bytes(1536 + kSize + (2ull << 20), 29);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DecryptedVolume::Layout L = lay(kSize, k.ss, 1536, 11, k.encrypted_end);
    if (k.segments) {
      // Inside the runs of the long reads: a hidden range, one stored in
      // clear elsewhere, one decrypted with the IVs of another offset (as
      // BitLocker's relocated boot sectors are).
      const uint64_t ss = k.ss;
      L.segments = {
          {.encrypted = false, .crypt_offset = 0, .start = (1ull << 20) + 8 * ss, .length = 40 * ss,
           .source_offset = 0, .zeroed = true},
          {.encrypted = false, .crypt_offset = 0, .start = (2ull << 20) - 3 * ss, .length = 9 * ss,
           .source_offset = kSize + 64 * ss, .zeroed = false},
          {.encrypted = true, .crypt_offset = kSize + ss, .start = 3 * ss, .length = 200 * ss,
           .source_offset = kSize + 100 * ss, .zeroed = false},
      };
    }
    const Bytes plain = plain_by_sector(k.cipher, stored, L);
    auto v = volume(k.cipher, std::make_shared<MemorySource>(stored), L);
    struct Range {
      uint64_t off, len;
    };
    const Range ranges[] = {
        {0, kSize},                                   // the whole volume
        {k.ss - 3, kSize - 2 * k.ss + 10},            // both ends inside sectors
        {(1ull << 20) + 17, (3ull << 20) + 1000},     // from inside a piece
        {kSize - (3ull << 19) - 5, 4ull << 20},       // cut at the end of the volume
        {3 * k.ss, (1ull << 20) - k.ss},              // just under the spread size: one thread
    };
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
      const uint64_t end = std::min(kSize, r.off + r.len);
      const Bytes want(plain.begin() + static_cast<std::ptrdiff_t>(r.off),
                       plain.begin() + static_cast<std::ptrdiff_t>(end));
      EXPECT_EQ(read_all(*v, r.off, static_cast<size_t>(r.len)), want);
      set_spread_helpers(0);
      EXPECT_EQ(read_all(*v, r.off, static_cast<size_t>(r.len)), want);
      set_spread_helpers(~0u);
    }
  }
}

// A container that notes the threads reading it and holds the first long
// read until a read from another thread has come (bounded, so that a read
// nobody helps fails the test instead of hanging it).
class ThreadNotingSource final : public ByteSource {
 public:
  explicit ThreadNotingSource(Bytes data) : inner_(std::move(data)) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    std::unique_lock lk(m_);
    threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
    if (out.size() > 4096 && !held_) {
      held_ = true;
      cv_.wait_for(lk, std::chrono::seconds(60), [&] { return threads_.size() > 1; });
    }
    lk.unlock();
    return inner_.read_at(offset, out);
  }
  size_t threads() const {
    std::lock_guard lk(m_);
    return threads_.size();
  }

 private:
  MemorySource inner_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::set<std::thread::id> threads_;
  mutable bool held_ = false;
};

TEST(DecryptedVolume, ALongReadIsSharedWithHelperThreads) {
  if (spread_helper_count() == 0) GTEST_SKIP() << "one core: no helper threads";
  const Bytes stored = test::random_bytes(4ull << 20, 30);
  auto inner = std::make_shared<ThreadNotingSource>(stored);
  const SectorCipher c = xts(31);
  auto v = volume(xts(31), inner, lay(4ull << 20));
  EXPECT_EQ(read_all(*v, 0, 4ull << 20), sector_by_sector(c, stored, 0, 4ull << 20, 512, 0));
  EXPECT_GE(inner->threads(), 2u);
}

// A failing container in the middle of a long read: the read fails with the
// error one thread meets first, and the volume ending before the container
// does fails as it does on one thread.
TEST(DecryptedVolume, LongReadFailuresAreTheOnesOneThreadMeets) {
  constexpr uint64_t kSize = 6ull << 20;
  const Bytes stored = test::random_bytes(kSize, 32);
  auto failing = [&](std::initializer_list<std::pair<uint64_t, int>> bad) {
    auto f = std::make_shared<test::FaultySource>(stored);
    for (const auto& [at, err] : bad) f->fail_range(at, 1, err);
    return volume(xts(33), f, lay(kSize));
  };
  // One bad byte in the fourth MiB; two of different kinds, the earlier one
  // in a piece a helper may reach after the later one failed.
  const std::shared_ptr<DecryptedVolume> vols[] = {
      failing({{(3ull << 20) + 5000, EIO}}),
      failing({{(1ull << 20) + 700000, ENXIO}, {(4ull << 20) + 1, EIO}}),
  };
  for (const auto& v : vols) {
    for (const uint64_t off : {0ull, 777ull}) {
      SCOPED_TRACE(off);
      std::string spread_error = test::error_of([&] { read_all(*v, off, kSize); });
      set_spread_helpers(0);
      std::string one_error = test::error_of([&] { read_all(*v, off, kSize); });
      set_spread_helpers(~0u);
      EXPECT_NE(one_error, "");
      EXPECT_EQ(spread_error, one_error);
    }
  }
  // The bytes before the first bad one still read.
  EXPECT_EQ(read_all(*vols[1], 0, 1ull << 20).size(), 1ull << 20);

  // A volume claiming 2 MiB more than its container holds.
  auto short_v = volume(xts(34), std::make_shared<MemorySource>(stored), lay(kSize + (2ull << 20)));
  for (const unsigned helpers : {~0u, 0u}) {
    SCOPED_TRACE(helpers);
    set_spread_helpers(helpers);
    EXPECT_EQ(read_all(*short_v, 1000, kSize - 1000).size(), kSize - 1000);
    EXPECT_EQ(test::error_of([&] { read_all(*short_v, 1ull << 20, 6ull << 20); }), "erro de E/S: fim da origem");
  }
  set_spread_helpers(~0u);
}

TEST(DecryptedVolume, BigSectorsCountIvsInUnitsOf512) {
  // Sector at volume offset 8192 of a 4096-byte-sector volume: plain64 uses
  // IV 16 (its 512-byte number), sector_index with divisor 4096 uses 2.
  const Bytes key = test::random_bytes(64, 3);
  const Bytes stored = test::random_bytes(3 * 4096, 4);
  SectorCipher c = parse_luks_cipher("aes-xts-plain64", key);
  auto v = volume(std::move(c), std::make_shared<MemorySource>(stored), lay(3 * 4096, 4096));
  const Bytes third(stored.begin() + 8192, stored.end());
  Bytes want16 = third;
  decrypt_sector(parse_luks_cipher("aes-xts-plain64", key), want16, 16, 8192);
  EXPECT_EQ(read_all(*v, 8192, 4096), want16);

  SectorCipher by_index = parse_luks_cipher("aes-xts-plain64", key);
  by_index.iv.kind = IvMode::Kind::sector_index;
  by_index.iv.divisor = 4096;
  Bytes want2 = third;
  SectorCipher plain2 = parse_luks_cipher("aes-xts-plain64", key);
  decrypt_sector(plain2, want2, 2, 8192);
  auto v2 = volume(std::move(by_index), std::make_shared<MemorySource>(stored), lay(3 * 4096, 4096));
  EXPECT_EQ(read_all(*v2, 8192, 4096), want2);
  EXPECT_NE(want2, want16);
}

TEST(DecryptedVolume, SectorsFromTheEncryptedEndAreReadAsStored) {
  const Bytes stored = test::random_bytes(8 * 512, 5);
  const SectorCipher c = xts(6);
  auto v = volume(xts(6), std::make_shared<MemorySource>(stored), lay(8 * 512, 512, 0, 0, 3 * 512));
  const Bytes got = read_all(*v, 0, 8 * 512);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 3 * 512), sector_by_sector(c, stored, 0, 3 * 512, 512, 0));
  EXPECT_EQ(Bytes(got.begin() + 3 * 512, got.end()), Bytes(stored.begin() + 3 * 512, stored.end()));
}

TEST(DecryptedVolume, SegmentsZeroCopyOrDecryptWithTheirOwnIvs) {
  Bytes stored = test::random_bytes(16 * 512, 7);
  auto inner = std::make_shared<test::FaultySource>(stored);
  inner->fail_range(2 * 512, 512);  // behind the zeroed range: never read
  const SectorCipher c = xts(8);
  DecryptedVolume::Layout l;
  l.size = 8 * 512;
  l.segments = {
      {.encrypted = false, .crypt_offset = 0, .start = 0, .length = 512, .source_offset = 6 * 512, .zeroed = false},
      {.encrypted = false, .crypt_offset = 0, .start = 512, .length = 1024, .source_offset = 0, .zeroed = true},
      // Stored at 10*512, decrypted with the IVs of volume offset 12*512.
      {.encrypted = true, .crypt_offset = 12 * 512, .start = 4 * 512, .length = 1024, .source_offset = 10 * 512,
       .zeroed = false},
  };
  auto v = volume(xts(8), inner, l);
  const Bytes got = read_all(*v, 0, 8 * 512);
  auto slice = [&](uint64_t at, uint64_t n) {
    return Bytes(got.begin() + static_cast<std::ptrdiff_t>(at), got.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  EXPECT_EQ(slice(0, 512), Bytes(stored.begin() + 6 * 512, stored.begin() + 7 * 512));
  EXPECT_EQ(slice(512, 1024), Bytes(1024, 0));
  for (uint64_t k = 0; k < 2; ++k) {
    Bytes want(stored.begin() + static_cast<std::ptrdiff_t>((10 + k) * 512),
               stored.begin() + static_cast<std::ptrdiff_t>((11 + k) * 512));
    decrypt_sector(c, want, 12 + k, (12 + k) * 512);
    EXPECT_EQ(slice((4 + k) * 512, 512), want) << k;
  }
  // Outside every segment: the sector at its own place with its own IV.
  Bytes want6(stored.begin() + 6 * 512, stored.begin() + 7 * 512);
  decrypt_sector(c, want6, 6, 6 * 512);
  EXPECT_EQ(slice(6 * 512, 512), want6);
}

TEST(DecryptedVolume, ContainerFailuresEndTheRead) {
  const Bytes stored = test::random_bytes(4 * 512 + 100, 9);
  // The volume claims one sector more than the container holds.
  auto short_v = volume(xts(1), std::make_shared<MemorySource>(stored), lay(5 * 512, 512, 100));
  EXPECT_EQ(read_all(*short_v, 0, 4 * 512).size(), 4u * 512);
  EXPECT_EQ(test::error_of([&] { read_all(*short_v, 4 * 512 + 10, 10); }), "erro de E/S: fim da origem");
  auto bad = std::make_shared<test::FaultySource>(stored);
  bad->fail_range(700, 1);
  auto bad_v = volume(xts(1), bad, lay(4 * 512, 512, 100));
  EXPECT_NE(test::error_of([&] { read_all(*bad_v, 0, 2048); }), "");
  EXPECT_EQ(read_all(*bad_v, 1024, 512).size(), 512u);
  EXPECT_NE(test::error_of([] {
              DecryptedVolume(xts(1), std::make_shared<MemorySource>(Bytes(10)), lay(1000));
            }),
            "");
}

TEST(DecryptedVolume, EightThreadsReadWhatOneReads) {
  // Small reads (each on its own thread), and reads of over a MiB that are
  // spread over the helper threads while seven other readers do the same.
  struct Case {
    const char* cipher;
    size_t key_bytes;
    uint64_t size;
    size_t step, step_growth;
  };
  for (const Case& k : {Case{"aes-cbc-essiv:sha256", 32, 256 * 1024, 1000, 777},
                        Case{"aes-xts-plain64", 64, 6ull << 20, (1u << 20) + 4096 + 3, 77777}}) {
    SCOPED_TRACE(k.cipher);
    const Bytes stored = test::random_bytes(k.size, 10);
    auto v = volume(parse_luks_cipher(k.cipher, test::random_bytes(k.key_bytes, 11)),
                    std::make_shared<MemorySource>(stored), lay(k.size));
    set_spread_helpers(0);
    const Bytes one = read_all(*v, 0, k.size);
    set_spread_helpers(~0u);
    std::vector<Bytes> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        Bytes out(k.size);
        // Each thread reads in pieces of its own size, unaligned.
        const size_t step = k.step + k.step_growth * t;
        for (size_t off = 0; off < out.size(); off += step)
          v->read_at(off, std::span<uint8_t>(out.data() + off, std::min(step, out.size() - off)));
        got[t] = std::move(out);
      });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < 8; ++t) EXPECT_EQ(got[t], one) << t;
  }
}

}  // namespace
}  // namespace zelto
