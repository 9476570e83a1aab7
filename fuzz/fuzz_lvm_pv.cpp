// A volume taken as an LVM2 physical volume: its label, area lists and
// metadata copies read; when it is one, its group built and every volume read.
// Nothing may crash, hang, read outside its buffers or allocate beyond the
// metadata size cap, and every volume must keep the source's contract.
//
// An input whose first byte is odd is wrapped in a well-formed label and
// metadata area (ring offset and stated text size from its next bytes, the
// rest as the text), so the ring and the text are reached at once; any other
// input is the volume as it stands.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.hpp"
#include "lvm/pv.hpp"

namespace fuzz_lvm_pv_local {

zelto::Bytes wrap(const uint8_t* data, size_t size) {
  using zelto::fuzz::put32;
  using zelto::fuzz::put64;
  constexpr uint64_t kMda = 4096, kMdaSize = 16384;
  zelto::Bytes b(64 * 1024, 0);
  const uint64_t label = 512ull * (data[1] & 3);
  std::memcpy(b.data() + label, "LABELONE", 8);
  put32(b, label + 20, 32);
  std::memcpy(b.data() + label + 24, "LVM2 001", 8);
  std::memcpy(b.data() + label + 32, "AAAAAAbbbbCCCCddddEEEEffffGGGGGG", 32);
  put64(b, label + 64, b.size());
  put64(b, label + 72, 32768);  // data area, then its terminator
  put64(b, label + 104, kMda);
  put64(b, label + 112, kMdaSize);
  std::memcpy(b.data() + kMda + 4, " LVM2 x[5A%r0N*>", 16);
  const uint64_t text_at = 512 + (data[2] | (uint64_t{data[3]} << 8)) % (kMdaSize - 512);
  const size_t text_len = size - 4;
  put64(b, kMda + 40, text_at);
  put64(b, kMda + 48, data[1] & 4 ? text_len + data[2] : text_len);
  uint64_t pos = text_at;
  for (size_t i = 0; i < text_len; ++i, ++pos) {
    if (pos >= kMdaSize) pos = 512;
    b[kMda + pos] = data[4 + i];
  }
  return b;
}

ZELTO_FUZZ_TARGET(fuzz_lvm_pv) {
  const bool wrapped = size >= 4 && (data[0] & 1) && size - 4 <= 16384 - 512;
  auto src = std::make_shared<zelto::MemorySource>(wrapped ? wrap(data, size) : zelto::Bytes(data, data + size));
  const auto pv = zelto::lvm_read_pv(*src);
  if (!pv) return 0;
  for (const auto& group : zelto::lvm_build_volume_groups({{src, *pv}}))
    for (const auto& volume : group.volumes) zelto::fuzz::check_reads(*volume.second, 20);
  return 0;
}

}  // namespace fuzz_lvm_pv_local
