// scan_ntfs over a small volume in memory. The first byte picks the mode:
// 0 takes the input as the whole volume; otherwise a fixed boot sector frames
// the input. Modes 1 and 2 keep a valid record 0 and cut the input into
// chunks of 48 or 240 bytes, one per record slot after record 0: a chunk's
// first byte gives the record flags, the rest its attributes, so short
// inputs already make several folders and files. Mode 3 copies the input
// over whole slots, record 0 included, and takes the geometry bytes of the
// boot sector from what follows. Every slot gets a valid signature and
// update sequence, so the fuzzer spends its time on attributes, runs and
// folder chains. Nothing may crash, hang or report areas whose end overflows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/ntfs/reader.hpp"
#include "fuzz_support.hpp"

namespace fuzz_ntfs_local {

using zelto::Bytes;

using zelto::fuzz::check;
using zelto::fuzz::put16;
using zelto::fuzz::put32;
using zelto::fuzz::put64;

constexpr size_t kCluster = 512;  // one sector per cluster keeps the volume small
constexpr size_t kRecord = 1024;
constexpr size_t kMftCluster = 16;
constexpr size_t kMirrorCluster = 8;
constexpr size_t kSlots = 64;
constexpr size_t kVolume = 128 * 1024;

// A record slot made acceptable to the header checks: signature, a 3-entry
// update-sequence array at 48, and the sequence number at both sector ends.
void seal(Bytes& img, size_t at) {
  std::copy_n("FILE", 4, img.begin() + static_cast<ptrdiff_t>(at));
  put16(img, at + 4, 48);
  put16(img, at + 6, 3);
  if (img[at + 20] < 56 && img[at + 21] == 0) put16(img, at + 20, 56);
  put16(img, at + 48, 0x0101);
  for (size_t i = 1; i <= 2; ++i) {
    const size_t end = at + i * 512;
    img[at + 48 + 2 * i] = img[end - 2];
    img[at + 48 + 2 * i + 1] = img[end - 1];
    put16(img, end - 2, 0x0101);
  }
}

// Record 0: in use, one unnamed non-resident $DATA mapping the slots.
void record_zero(Bytes& img, size_t at) {
  std::fill(img.begin() + static_cast<ptrdiff_t>(at), img.begin() + static_cast<ptrdiff_t>(at + kRecord), 0);
  put16(img, at + 20, 56);
  put16(img, at + 22, 1);
  const size_t a = at + 56;
  put32(img, a, 0x80);
  put32(img, a + 4, 80);
  img[a + 8] = 1;
  put16(img, a + 32, 64);
  put64(img, a + 48, kSlots * kRecord);
  const uint8_t pairs[] = {0x11, static_cast<uint8_t>(kSlots * kRecord / kCluster), kMftCluster, 0};
  std::copy(std::begin(pairs), std::end(pairs), img.begin() + static_cast<ptrdiff_t>(a + 64));
  put32(img, a + 80, 0xFFFFFFFF);
  put32(img, at + 24, 56 + 80 + 8);
}

ZELTO_FUZZ_TARGET(fuzz_ntfs) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  Bytes img;
  if (mode == 0) {
    img.assign(in, in + n);
  } else {
    img.assign(kVolume, 0);
    put16(img, 11, 512);
    img[13] = 1;
    put64(img, 48, kMftCluster);
    put64(img, 56, kMirrorCluster);
    img[64] = static_cast<uint8_t>(-10);
    const size_t mft = kMftCluster * kCluster;
    if (mode == 3) {
      const size_t room = kSlots * kRecord;
      std::copy_n(in, std::min(n, room), img.begin() + static_cast<ptrdiff_t>(mft));
      for (size_t s = 0; s < kSlots; ++s) seal(img, mft + s * kRecord);
      if (n > room + 3) {
        img[13] = in[room];
        img[64] = in[room + 1];
        if (in[room + 2] == 0xA5) put16(img, 11, in[room + 3]);
      }
    } else {
      const size_t chunk = mode == 1 ? 48 : 240;
      record_zero(img, mft);
      seal(img, mft);
      for (size_t s = 1, pos = 0; s < kSlots && pos < n; ++s, pos += chunk) {
        const size_t at = mft + s * kRecord;
        const size_t len = std::min(chunk, n - pos);
        put16(img, at + 20, 56);
        put16(img, at + 22, in[pos] & 3);
        put32(img, at + 24, kRecord);
        std::copy_n(in + pos + 1, len - 1, img.begin() + static_cast<ptrdiff_t>(at + 56));
        put32(img, at + 56 + len - 1, 0xFFFFFFFF);
        seal(img, at);
      }
    }
    std::copy_n(img.begin() + static_cast<ptrdiff_t>(mft), 4 * kRecord,
                img.begin() + static_cast<ptrdiff_t>(kMirrorCluster * kCluster));
  }

  std::atomic<uint64_t> ids{0};
  uint64_t emitted = 0;
  zelto::FsCtx ctx{std::make_shared<zelto::MemorySource>(std::move(img)), ids, {}, {},
                   [&](zelto::Found f) {
                     ++emitted;
                     if (const auto* x = std::get_if<zelto::DataLoc::Extents>(&f.data.v)) {
                       for (const auto& e : x->extents) check(e.sparse || e.offset + e.len >= e.offset);
                     }
                   }};
  const zelto::FsReport r = zelto::scan_ntfs(ctx, 0);
  for (size_t i = 0; i < r.used.size(); ++i) {
    check(r.used[i].offset + r.used[i].len >= r.used[i].offset);
    if (i > 0) check(r.used[i - 1].offset + r.used[i - 1].len < r.used[i].offset);
  }
  check(emitted == ids.load());
  return 0;
}

}  // namespace fuzz_ntfs_local
