// Decrypted-volume reads against OpenSSL's own rate for the same cipher in
// the same run (what `openssl speed -evp aes-256-xts -decrypt -bytes 4096`
// measures), and PBKDF2 as the unlock runs it. A 1 GiB volume held in memory,
// and the same bytes as a page-cached file (BM_PageCached*: what a scan of an
// image pays, the kernel's copy included); reads are 8 MiB and sequential, as
// the scan makes them. Such reads are spread over helper threads, so volume
// reads are timed by the wall clock; the page-cached cases also run with the
// caller alone (spread:0). BitLocker's ciphers and key stretch run beside
// (FileVault's AES-128-XTS of 512-byte sectors is BM_BitLockerXts128/512).
// bench/crypt_vs_tools.sh prints the tools' own figures beside.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypt/bitlocker.hpp"
#include "crypt/filevault.hpp"
#include "crypt/kdf.hpp"
#include "crypt/luks.hpp"
#include "recover/write_one.hpp"
#include "noise.hpp"
#include "source/spread.hpp"

namespace bench_crypt {

constexpr size_t kTotal = 1u << 30;
constexpr size_t kRead = 8u << 20;

// The stored volume, made once for every benchmark of the run: copying a
// fresh 1 GiB source for each would cost more than the reads measured.
const std::shared_ptr<zelto::MemorySource>& stored_source() {
  static const std::shared_ptr<zelto::MemorySource> d = [] {
    zelto::Bytes v(kTotal);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < v.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(v.data() + i, &x, 8);
    }
    return std::make_shared<zelto::MemorySource>(std::move(v));
  }();
  return d;
}
const zelto::Bytes& stored() { return stored_source()->bytes(); }

// OpenSSL decrypting the same bytes in 4096-byte units with a fresh IV each.
void openssl_units(benchmark::State& state, const char* name, size_t key_bytes) {
  const auto& d = stored();
  std::vector<uint8_t> out(kRead);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  std::vector<uint8_t> key(key_bytes, 0x11);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t iv[16] = {};
  for (auto _ : state) {
    for (size_t off = 0; off < d.size(); off += kRead)
      for (size_t u = 0; u < kRead; u += 4096) {
        iv[0] = static_cast<uint8_t>(u);
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        int outl = 0;
        EVP_DecryptUpdate(ctx, out.data() + u, &outl, d.data() + off + u, 4096);
      }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void volume_reads(benchmark::State& state, const char* cipher_spec, size_t key_bytes) {
  const auto& src = stored_source();
  zelto::Bytes key(key_bytes);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  zelto::DecryptedVolume::Layout l;
  l.size = kTotal;
  l.sector_size = static_cast<uint64_t>(state.range(0));
  zelto::DecryptedVolume v(zelto::parse_luks_cipher(cipher_spec, key), src, l);
  std::vector<uint8_t> out(kRead);
  for (auto _ : state) {
    for (size_t off = 0; off < kTotal; off += kRead) v.read_at(off, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_OpenSslXts256(benchmark::State& s) { openssl_units(s, "AES-256-XTS", 64); }
void BM_VolumeXts256(benchmark::State& s) { volume_reads(s, "aes-xts-plain64", 64); }
void BM_OpenSslCbc256(benchmark::State& s) { openssl_units(s, "AES-256-CBC", 32); }
void BM_VolumeCbcEssiv256(benchmark::State& s) { volume_reads(s, "aes-cbc-essiv:sha256", 32); }

// BitLocker's and FileVault's ciphers as their unlockers build them: AES-XTS
// with the tweak counted in crypt sectors, and AES-CBC with the diffuser.
zelto::SectorCipher bitlocker_cipher(zelto::SectorCipher::Kind kind, size_t half, uint64_t sector) {
  zelto::Bytes key(2 * half);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  zelto::SectorCipher c;
  c.kind = kind;
  c.key = *zelto::aes_key(std::span<const uint8_t>(key).first(half));
  c.second_key = *zelto::aes_key(std::span<const uint8_t>(key).subspan(half));
  if (sector > 512) {
    c.iv.kind = zelto::IvMode::Kind::sector_index;
    c.iv.divisor = sector;
  }
  return c;
}

void bitlocker_reads(benchmark::State& state, zelto::SectorCipher::Kind kind, size_t half) {
  const auto& src = stored_source();
  zelto::DecryptedVolume::Layout l;
  l.size = kTotal;
  l.sector_size = static_cast<uint64_t>(state.range(0));
  // The hidden metadata blocks and the relocated boot sectors, as a volume has them.
  l.segments.push_back({false, 0, 1u << 20, 65536, 0, true});
  l.segments.push_back({false, 0, 2u << 20, 65536, 0, true});
  l.segments.push_back({true, 3u << 20, 0, 8192, 3u << 20, false});
  zelto::DecryptedVolume v(bitlocker_cipher(kind, half, l.sector_size), src, l);
  std::vector<uint8_t> out(kRead);
  for (auto _ : state) {
    for (size_t off = 0; off < kTotal; off += kRead) v.read_at(off, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The stored volume as a page-cached file read through FileSource: every
// read is a pread, with the kernel's copy out of the page cache. Written once
// in $TMPDIR, read through once to be cached, and unlinked at once (the open
// descriptor keeps it).
zelto::SourcePtr page_cached_source() {
  static const zelto::SourcePtr f = []() -> zelto::SourcePtr {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zelto-bench-crypt-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return nullptr;
    const auto& d = stored();
    size_t done = 0;
    while (done < d.size()) {
      const ssize_t w = ::write(fd, d.data() + done, d.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    zelto::SourcePtr src = done == d.size() ? zelto::open_file_source(path) : nullptr;
    ::unlink(path.c_str());
    if (src) {
      std::vector<uint8_t> buf(kRead);
      for (uint64_t off = 0; off < src->size(); off += kRead) src->read_at(off, buf);
    }
    return src;
  }();
  return f;
}

// Arguments: crypt sector bytes; 1 when helper threads may join a read, 0
// when the caller reads alone. Wall time (UseRealTime): the caller's CPU time
// leaves out what the helpers did.
void page_cached_reads(benchmark::State& state, zelto::SectorCipher cipher, bool bitlocker_layout) {
  const zelto::SourcePtr src = page_cached_source();
  if (!src) {
    state.SkipWithError("no page-cached file could be written in $TMPDIR");
    return;
  }
  zelto::DecryptedVolume::Layout l;
  l.size = kTotal;
  l.sector_size = static_cast<uint64_t>(state.range(0));
  if (bitlocker_layout) {
    // The hidden metadata blocks and the relocated boot sectors, as a volume has them.
    l.segments.push_back({false, 0, 1u << 20, 65536, 0, true});
    l.segments.push_back({false, 0, 2u << 20, 65536, 0, true});
    l.segments.push_back({true, 3u << 20, 0, 8192, 3u << 20, false});
  }
  zelto::DecryptedVolume v(std::move(cipher), src, l);
  zelto::set_spread_helpers(state.range(1) != 0 ? ~0u : 0u);
  std::vector<uint8_t> out(kRead);
  for (auto _ : state) {
    for (size_t off = 0; off < kTotal; off += kRead) v.read_at(off, out);
    benchmark::DoNotOptimize(out.data());
  }
  zelto::set_spread_helpers(~0u);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

zelto::SectorCipher luks_cipher(const char* name, size_t key_bytes) {
  zelto::Bytes key(key_bytes);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return zelto::parse_luks_cipher(name, key);
}

void BM_PageCachedLuksXts256(benchmark::State& s) {
  page_cached_reads(s, luks_cipher("aes-xts-plain64", 64), false);
}
void BM_PageCachedLuksCbcEssiv256(benchmark::State& s) {
  page_cached_reads(s, luks_cipher("aes-cbc-essiv:sha256", 32), false);
}
void BM_PageCachedBitLockerXts128(benchmark::State& s) {
  page_cached_reads(s, bitlocker_cipher(zelto::SectorCipher::Kind::Xts, 16, static_cast<uint64_t>(s.range(0))), true);
}
void BM_PageCachedBitLockerXts256(benchmark::State& s) {
  page_cached_reads(s, bitlocker_cipher(zelto::SectorCipher::Kind::Xts, 32, static_cast<uint64_t>(s.range(0))), true);
}
void BM_PageCachedBitLockerCbcDiffuser256(benchmark::State& s) {
  page_cached_reads(s, bitlocker_cipher(zelto::SectorCipher::Kind::CbcDiffuser, 32, static_cast<uint64_t>(s.range(0))),
                    true);
}

void page_cached_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sector", "spread"});
  for (int64_t sector : {512, 4096})
    for (int64_t spread : {1, 0}) b->Args({sector, spread});
  b->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
}
BENCHMARK(BM_PageCachedLuksXts256)->Apply(page_cached_args);
BENCHMARK(BM_PageCachedLuksCbcEssiv256)->Apply(page_cached_args);
BENCHMARK(BM_PageCachedBitLockerXts128)->Apply(page_cached_args);
BENCHMARK(BM_PageCachedBitLockerXts256)->Apply(page_cached_args);
BENCHMARK(BM_PageCachedBitLockerCbcDiffuser256)->Apply(page_cached_args);

// Recovering one 600 MiB file (one run) out of a LUKS volume
// (aes-xts-plain64, 512-byte sectors) against recovering it from the same
// bytes as plaintext, in one loop, turn about: the real copy
// (write_recovered_file into /dev/shm: 1 MiB reads, writes and the three
// digests). Both sources are the page-cached file, the volume as assembly
// places it (behind an overlay). Counters: each MiB/s and their ratio (the
// goal: at least 0.8).
void BM_RecoverFromLuksVsPlain(benchmark::State& state) {
  const zelto::SourcePtr plain = page_cached_source();
  if (!plain) {
    state.SkipWithError("no page-cached file could be written in $TMPDIR");
    return;
  }
  zelto::DecryptedVolume::Layout l;
  l.size = kTotal;
  l.sector_size = static_cast<uint64_t>(state.range(0));
  auto volume = std::make_shared<zelto::DecryptedVolume>(luks_cipher("aes-xts-plain64", 64), plain, l);
  const zelto::SourcePtr luks = std::make_shared<zelto::OverlaySource>(
      plain, std::vector<zelto::MountedVolume>{{"LUKS2", volume, 0, kTotal}});
  zelto::Found f;
  f.size = 600ull << 20;
  f.name = "big.bin";
  f.data.v = zelto::DataLoc::Extents{{zelto::Extent{4096, f.size, false}}};
  const std::string dest = "/dev/shm/zelto-bench-recover-luks.bin";
  double seconds[2] = {};
  auto timed = [&](int slot, const zelto::ByteSource& src) {
    ::unlink(dest.c_str());
    const auto t = std::chrono::steady_clock::now();
    zelto::write_recovered_file(src, f, dest);
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    seconds[slot] += w;
    ::unlink(dest.c_str());
    return w;
  };
  for (auto _ : state) {
    state.SetIterationTime(timed(1, *luks));
    timed(0, *plain);
  }
  const double mib = static_cast<double>(state.iterations()) * 600.0;
  state.counters["plain_MiBps"] = mib / seconds[0];
  state.counters["luks_MiBps"] = mib / seconds[1];
  state.counters["luks_vs_plain"] = seconds[0] / seconds[1];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_RecoverFromLuksVsPlain)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_OpenSslXts128(benchmark::State& s) { openssl_units(s, "AES-128-XTS", 32); }
void BM_BitLockerXts128(benchmark::State& s) { bitlocker_reads(s, zelto::SectorCipher::Kind::Xts, 16); }
void BM_BitLockerXts256(benchmark::State& s) { bitlocker_reads(s, zelto::SectorCipher::Kind::Xts, 32); }
void BM_BitLockerCbcDiffuser256(benchmark::State& s) {
  bitlocker_reads(s, zelto::SectorCipher::Kind::CbcDiffuser, 32);
}

// One password or recovery-password unlock: the 2^20-round stretch.
void BM_BitLockerStretch(benchmark::State& state) {
  const std::array<uint8_t, 32> initial{1, 2, 3};
  const std::array<uint8_t, 16> salt{4, 5, 6};
  for (auto _ : state) benchmark::DoNotOptimize(zelto::bitlocker_stretch_key(initial, salt));
}

BENCHMARK(BM_OpenSslXts128)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BitLockerXts128)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BitLockerXts256)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BitLockerCbcDiffuser256)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BitLockerStretch)->Unit(benchmark::kMillisecond);

// PBKDF2 as `cryptsetup benchmark --pbkdf pbkdf2 --hash H` measures it
// (a 32-byte key, so one block of the output).
void pbkdf2_rate(benchmark::State& state, zelto::HashKind hash) {
  const zelto::Bytes pw(20, 'p'), salt(32, 's');
  for (auto _ : state) benchmark::DoNotOptimize(zelto::pbkdf2_any(hash, pw, salt, 100000, 32));
  state.counters["iterations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 100000, benchmark::Counter::kIsRate);
}
void BM_Pbkdf2Sha256(benchmark::State& s) { pbkdf2_rate(s, zelto::HashKind::sha256); }
void BM_Pbkdf2Sha1(benchmark::State& s) { pbkdf2_rate(s, zelto::HashKind::sha1); }
void BM_Pbkdf2Sha512(benchmark::State& s) { pbkdf2_rate(s, zelto::HashKind::sha512); }
BENCHMARK(BM_Pbkdf2Sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2Sha512)->Unit(benchmark::kMillisecond);

// A whole unlock by password of a volume named in the environment, for
// bench/crypt_vs_tools.sh to set beside the field's tool on the same volume:
// ZELTO_UNLOCK_VOLUME (path), ZELTO_UNLOCK_PASSWORD_FILE (the password's
// bytes) and ZELTO_UNLOCK_KIND (luks, bitlocker or filevault).
void BM_UnlockByPassword(benchmark::State& state, std::string path, std::string password_file, std::string kind) {
  auto src = zelto::open_file_source(path);
  zelto::UnlockSecret secret;
  {
    std::ifstream in(password_file, std::ios::binary);
    secret.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::vector<zelto::UnlockSecret> secrets{secret};
  for (auto _ : state) {
    zelto::UnlockResult r = kind == "bitlocker"   ? zelto::open_bitlocker(src, secrets)
                            : kind == "filevault" ? zelto::open_filevault(src, secrets)
                                                  : zelto::open_luks(src, secrets);
    if (!std::holds_alternative<zelto::UnlockedVolume>(r)) {
      state.SkipWithError("the volume stayed locked");
      break;
    }
  }
}

const bool unlock_registered = [] {
  const char* path = std::getenv("ZELTO_UNLOCK_VOLUME");
  const char* password = std::getenv("ZELTO_UNLOCK_PASSWORD_FILE");
  const char* kind = std::getenv("ZELTO_UNLOCK_KIND");
  if (path == nullptr || password == nullptr) return false;
  benchmark::RegisterBenchmark("BM_UnlockByPassword", BM_UnlockByPassword, std::string(path), std::string(password),
                               std::string(kind == nullptr ? "luks" : kind))
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()  // Argon2's lanes run on threads of their own
      ->UseRealTime()
      ->Iterations(3);
  return true;
}();

// The cipher alone, data in the processor's cache, as `openssl speed -evp
// aes-N-xts -decrypt -bytes 4096` measures it: OpenSSL's XTS call per
// 4096-byte unit over a 256 KiB buffer beside SectorDecryptor doing the same
// bytes in sectors of 512 or 4096 (a run as DecryptedVolume hands it over).
// Arguments: key bits, sector bytes.
constexpr size_t kCached = 256u << 10;

std::vector<uint8_t> cached_noise() {
  std::vector<uint8_t> v(kCached);
  zelto::bench::Noise(0x2545f4914f6cdd1dull).fill(std::span<uint8_t>(v));
  return v;
}

void BM_OpenSslXtsCached(benchmark::State& state) {
  const size_t key_bytes = static_cast<size_t>(state.range(0)) / 4;
  const size_t unit = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> buf = cached_noise();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, key_bytes == 32 ? "AES-128-XTS" : "AES-256-XTS", nullptr);
  std::vector<uint8_t> key(key_bytes);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
  uint8_t iv[16] = {};
  for (auto _ : state) {
    for (size_t u = 0; u < kCached; u += unit) {
      iv[0] = static_cast<uint8_t>(u / unit);
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      int outl = 0;
      EVP_DecryptUpdate(ctx, buf.data() + u, &outl, buf.data() + u, static_cast<int>(unit));
    }
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCached));
}

void BM_SectorsXtsCached(benchmark::State& state) {
  const size_t key_bytes = static_cast<size_t>(state.range(0)) / 4;
  const uint64_t ss = static_cast<uint64_t>(state.range(1));
  std::vector<uint8_t> buf = cached_noise();
  zelto::Bytes key(key_bytes);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const zelto::SectorCipher cipher = zelto::parse_luks_cipher("aes-xts-plain64", key);
  for (auto _ : state) {
    zelto::SectorDecryptor dec(cipher);
    dec.decrypt_sectors(buf, ss, 0, 0);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCached));
}

BENCHMARK(BM_OpenSslXtsCached)->Args({128, 4096})->Args({128, 512})->Args({256, 4096})->Args({256, 512});
BENCHMARK(BM_SectorsXtsCached)->Args({128, 4096})->Args({128, 512})->Args({256, 4096})->Args({256, 512});

BENCHMARK(BM_OpenSslXts256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VolumeXts256)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OpenSslCbc256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VolumeCbcEssiv256)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Pbkdf2Sha256)->Unit(benchmark::kMillisecond);

}  // namespace bench_crypt
