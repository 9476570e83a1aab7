// LZO1X decoding throughput (bytes of decompressed output per second) on a
// realistic compressible buffer, against liblzo2's safe decoder on the same
// streams in the same run. liblzo2 only compresses the input and serves as the
// reference here; the core never links it.
//
// The buffer mixes log-like text, structured binary records, random bytes and
// zeros. It is compressed as Btrfs does (one LZO1X-1 stream per 4 KiB page,
// 128 KiB extents) and as lzop does (256 KiB blocks, far matches included).

#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compress/lzo.hpp"
#include "compress/packed.hpp"

namespace bench_lzo {

using zelto::Bytes;

// Each of the three unit sizes divides the 16 MiB total exactly, giving 4096 pages, 128 extents
// and 64 blocks. The loops in corpus() pass full-size units without checking for a short tail, so
// a new total must stay a multiple of 256 KiB.
constexpr size_t kTotal = 16u << 20;
constexpr size_t kPage = 4096;
constexpr size_t kExtent = 128u << 10;
constexpr size_t kBlock = 256u << 10;

// The fixed seed repeats the same buffer on each run of a build. Each draw picks a kind of burst,
// about 60% log lines, 20% records, 10% random bytes and 10% zeros; these are shares of draws, not
// of bytes, since burst lengths differ.
Bytes make_input() {
  std::mt19937_64 rng(42);
  static const char* const kHosts[] = {"nas01", "cam-porta", "laptop-ana", "router"};
  static const char* const kMsgs[] = {"usb 1-1: new high-speed USB device number",
                                      "EXT4-fs (sda1): mounted filesystem with ordered data mode",
                                      "sshd[812]: Accepted publickey for root from 10.0.0.7 port",
                                      "kernel: [drm] GPU HANG: ecode 9:1:0x00000000, in Xorg",
                                      "systemd[1]: Started Daily apt download activities."};
  Bytes out;
  out.reserve(kTotal);
  while (out.size() < kTotal) {
    const uint64_t kind = rng() % 10;
    if (kind < 6) {  // a burst of log lines
      for (int i = 0; i < 40; ++i) {
        char line[256];
        // The longest possible line is under 100 characters, so nothing is truncated and n is the
        // number of characters really in the buffer. The insert below depends on that, because
        // snprintf returns the untruncated length.
        const int n = std::snprintf(line, sizeof line, "2024-03-%02d %02d:%02d:%02d %s %s %u\n",
                                    static_cast<int>(rng() % 28 + 1), static_cast<int>(rng() % 24),
                                    static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
                                    kHosts[rng() % 4], kMsgs[rng() % 5], static_cast<unsigned>(rng() % 100000));
        out.insert(out.end(), line, line + n);
      }
    } else if (kind < 8) {  // records: increasing ids, small fields
      uint32_t id = static_cast<uint32_t>(rng());
      for (int i = 0; i < 256; ++i) {
        // Ten of the 16 bytes stay zero and the field holds 0 to 7, so neighbouring records differ
        // mainly in the low bytes of the id.
        uint8_t rec[16] = {};
        const uint32_t v = id++;
        const uint16_t f = static_cast<uint16_t>(rng() % 8);
        std::memcpy(rec, &v, 4);
        std::memcpy(rec + 4, &f, 2);
        out.insert(out.end(), rec, rec + 16);
      }
    } else if (kind < 9) {  // already-compressed media
      for (int i = 0; i < 2048; ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      out.insert(out.end(), 8192, 0);
    }
  }
  // The last burst usually overshoots, so the excess is cut to keep the division into pages,
  // extents and blocks exact.
  out.resize(kTotal);
  return out;
}

// The three stream sets encode the same input, so a full pass over any of them yields kTotal
// bytes. The extents embed copies of the streams in pages.
struct Corpus {
  Bytes input;
  std::vector<Bytes> pages;    // one LZO1X-1 stream per 4 KiB page
  std::vector<Bytes> extents;  // Btrfs containers of 128 KiB
  std::vector<Bytes> blocks;   // one LZO1X-1 stream per 256 KiB block
};

// The work memory is static and shared by all calls, so this must not run on two threads at once;
// corpus() calls it only while building its static.
Bytes compress(const uint8_t* src, size_t n) {
  static std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
  // LZO can expand data that doesn't compress, and lzo1x_1_compress does not check the output
  // size, so the buffer needs the worst case: 4096 input bytes get 4096 + 256 + 67 = 4419.
  Bytes out(n + n / 16 + 64 + 3);
  lzo_uint len = out.size();
  if (lzo1x_1_compress(src, n, out.data(), &len, wrk.data()) != LZO_E_OK) std::abort();
  out.resize(len);
  return out;
}

// Built once, on the first call. Each benchmark calls this before its timed loop, so generating
// and compressing the input is not measured. lzo_init must succeed before the first compress().
const Corpus& corpus() {
  static Corpus c = [] {
    if (lzo_init() != LZO_E_OK) std::abort();
    Corpus k;
    k.input = make_input();
    for (size_t off = 0; off < kTotal; off += kPage) k.pages.push_back(compress(k.input.data() + off, kPage));
    for (size_t e = 0; e < kTotal / kExtent; ++e) {
      // Four bytes are reserved for the container's total length, which is known only once all 32
      // segments are in.
      Bytes c(4, 0);
      for (size_t p = 0; p < kExtent / kPage; ++p) {
        // Extent e owns 32 consecutive pages: e = 2, p = 5 takes page stream 69.
        const Bytes& s = k.pages[e * (kExtent / kPage) + p];
        // A segment's 4-byte length may not straddle a 4 KiB boundary, so zeros fill the page when
        // fewer than four bytes remain. At size 4093 the container grows to 8192; at 4092 the
        // length still fits exactly and nothing is added. The stream itself may cross boundaries.
        if (c.size() % kPage > kPage - 4) c.resize(c.size() + kPage - c.size() % kPage, 0);
        const uint32_t n = static_cast<uint32_t>(s.size());
        for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(n >> (8 * i)));
        c.insert(c.end(), s.begin(), s.end());
      }
      const uint32_t total = static_cast<uint32_t>(c.size());
      // Little-endian, like the segment lengths, and the total counts its own four bytes and the
      // padding.
      for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(total >> (8 * i));
      k.extents.push_back(std::move(c));
    }
    for (size_t off = 0; off < kTotal; off += kBlock) k.blocks.push_back(compress(k.input.data() + off, kBlock));
    size_t packed = 0;
    for (const auto& e : k.extents) packed += e.size();
    std::fprintf(stderr, "input %zu bytes, Btrfs LZO extents %zu bytes (%.1f%%)\n", kTotal, packed,
                 100.0 * static_cast<double>(packed) / kTotal);
    return k;
  }();
  return c;
}

void BM_BtrfsLzoExtents(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& e : c.extents) {
      auto out = zelto::btrfs_lzo_decode(e, kExtent);
      // SkipWithError marks the run as failed but does not leave this inner loop, so the remaining
      // extents are still decoded.
      if (!out || out->size() != kExtent) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Decodes the bare page streams, without the container parsing that BM_BtrfsLzoExtents includes.
void BM_Lzo1xPages(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& p : c.pages) {
      auto out = zelto::lzo1x_decompress(p, kPage);
      if (!out || out->size() != kPage) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Liblzo2Pages(benchmark::State& state) {
  const Corpus& c = corpus();
  Bytes out(kPage);
  for (auto _ : state) {
    for (const auto& p : c.pages) {
      // n is the buffer's capacity on entry and the decoded length on return, so it is reset for
      // each stream. One output buffer serves all calls, whereas BM_Lzo1xPages receives a new
      // result per stream.
      lzo_uint n = out.size();
      if (lzo1x_decompress_safe(p.data(), p.size(), out.data(), &n, nullptr) != LZO_E_OK) state.SkipWithError("x");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// In 256 KiB streams matches can reach back further than one page, which the page streams cannot
// contain.
void BM_Lzo1xBlocks(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& b : c.blocks) {
      auto out = zelto::lzo1x_decompress(b, kBlock);
      if (!out || out->size() != kBlock) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Liblzo2Blocks(benchmark::State& state) {
  const Corpus& c = corpus();
  Bytes out(kBlock);
  for (auto _ : state) {
    for (const auto& b : c.blocks) {
      lzo_uint n = out.size();
      if (lzo1x_decompress_safe(b.data(), b.size(), out.data(), &n, nullptr) != LZO_E_OK) state.SkipWithError("x");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// A reader that needs 4 KiB from the middle of each extent builds only the
// window: bytes processed counts what it delivers.
void BM_LzoPieceWindow(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& e : c.extents) {
      // The window starts 64 KiB into the extent, at its seventeenth page.
      auto w = zelto::inflate_packed_window(zelto::Codec::Lzo, e, kExtent, kExtent / 2, kPage);
      benchmark::DoNotOptimize(w);
    }
  }
  // One pass delivers 128 × 4 KiB = 512 KiB, not the 16 MiB the other benchmarks count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.extents.size() * kPage));
}

BENCHMARK(BM_BtrfsLzoExtents)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Lzo1xPages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Liblzo2Pages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Lzo1xBlocks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Liblzo2Blocks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LzoPieceWindow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace bench_lzo
