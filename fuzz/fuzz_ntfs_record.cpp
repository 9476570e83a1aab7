// Arbitrary bytes into the MFT-record parser, the mapping-pairs decoder and
// the UTF-16 name decoder. The first byte picks the fixup stride (including
// the useless strides 0 and 1), the rest is the record. Nothing may crash or
// read outside the record, and what comes back must hold together.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ntfs/mft_record.hpp"
#include "text/utf8.hpp"
#include "fuzz_support.hpp"

namespace fuzz_ntfs_record_local {

using zelto::fuzz::check;

void check_runs(const std::vector<zelto::DataRun>& runs) {
  uint64_t vcn = 0;
  for (const auto& r : runs) {
    check(r.first_vcn == vcn);
    check(!r.has_cluster || r.cluster >= 0);
    vcn += r.length;
  }
}

ZELTO_FUZZ_TARGET(fuzz_ntfs_record) {
  if (size < 1) return 0;
  static constexpr uint64_t kStrides[] = {0, 1, 2, 256, 512, 1024, 4096, 65536};
  const uint64_t stride = kStrides[data[0] % 8];
  std::vector<uint8_t> record(data + 1, data + size);
  const std::vector<uint8_t> before = record;

  const auto rec = zelto::parse_mft_record(record, stride);
  check(record.size() == before.size());
  if (rec) {
    check(stride >= 2);
    if (rec->name) check(zelto::is_valid_utf8(*rec->name));
    if (const auto* runs = std::get_if<zelto::MftRuns>(&rec->data)) check_runs(runs->runs);
    if (const auto* bytes = std::get_if<zelto::Bytes>(&rec->data)) check(bytes->size() <= record.size());
  } else if (stride < 2) {
    check(record == before);  // a refused stride leaves the bytes alone
  }

  const zelto::ByteSpan raw(data + 1, size - 1);
  check_runs(zelto::decode_data_runs(raw));
  check(zelto::is_valid_utf8(zelto::utf16le_name(raw)));
  return 0;
}

}  // namespace fuzz_ntfs_record_local
