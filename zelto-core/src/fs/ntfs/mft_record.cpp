/*
 * Turns the raw bytes of one FILE record into an MftRecord. parse_mft_record checks the header,
 * repairs the sector ends in the caller's buffer, then walks the attributes and passes each known
 * type to a reader that fills the same output. Runs of a non-resident stream go through
 * decode_data_runs. The repair must come before the walk, since the readers look at the same
 * memory. A bad header refuses the whole record, while a bad attribute only leaves its fields
 * unset or ends the walk with what was gathered.
 */
#include "fs/ntfs/mft_record.hpp"

#include "text/utf8.hpp"

#include <algorithm>

namespace zelto {
namespace {

constexpr uint64_t kRefMask = 0xFFFFFFFFFFFFull;  // record number part of a file reference
constexpr size_t kMinRecord = 48;                 // the fixed header the walk needs

constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kData = 0x80;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;

constexpr uint8_t kDosNamespace = 2;
constexpr uint16_t kCompressedOrEncrypted = 0x4001;

// The 1970-01-01 00:00:01 tick count: anything earlier counts as no time.
constexpr uint64_t kFirstTick = 116444736010000000ull;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kEpochGapSeconds = 11644473600;

// Applies the update-sequence fixup in place. False when the record must be
// refused (a torn write: a sector end that does not carry the sequence number).
bool apply_fixup(std::span<uint8_t> rec, uint64_t usa_offset, uint64_t usa_count, uint64_t stride) {
  const ByteSpan view(rec.data(), rec.size());
  const uint16_t usn = le16(view, usa_offset);
  // Entry 0 of the array is the sequence number itself, so the saved bytes start at entry 1. With
  // a stride of 512, entry 1 belongs at bytes 510 and 511, entry 2 at 1022 and 1023. A mismatch in
  // a later sector returns with the earlier ones already patched.
  for (uint64_t i = 1; i < usa_count; ++i) {
    const auto end = checked_mul(i, stride);
    if (!end || *end > rec.size()) break;  // sectors past the buffer stay as they are
    const size_t at = static_cast<size_t>(*end - 2);
    if (le16(view, at) != usn) return false;
    const size_t entry = static_cast<size_t>(usa_offset + 2 * i);
    rec[at] = rec[entry];
    rec[at + 1] = rec[entry + 1];
  }
  return true;
}

void read_standard_information(ByteSpan rec, uint64_t v, MftRecord& out) {
  if (!bin::fits(rec.size(), v, 16)) return;
  out.created = filetime_to_unix(le64(rec, v));
  out.modified = filetime_to_unix(le64(rec, v + 8));
  // A value of 16 to 31 bytes still gives the first two times; only the access time needs all 32.
  if (bin::fits(rec.size(), v, 32)) out.accessed = filetime_to_unix(le64(rec, v + 24));
}

void read_file_name(ByteSpan rec, uint64_t v, MftRecord& out) {
  if (!bin::fits(rec.size(), v, 66)) return;
  const uint64_t units = rec[v + 64];
  const uint8_t ns = rec[v + 65];
  if (ns == kDosNamespace) return;
  if (!bin::fits(rec.size(), v + 66, 2 * units)) return;
  // Namespaces 1 and 3 replace whatever name is held, so the last of them wins. The parent is set
  // together with the name, so both come from the same attribute.
  if (out.name && ns != 1 && ns != 3) return;  // a POSIX name never displaces one already held
  out.name = utf16le_name(rec.subspan(v + 66, 2 * units));
  out.parent = le64(rec, v) & kRefMask;
  out.name_namespace = ns;
}

void read_data(ByteSpan rec, uint64_t pos, uint64_t len, MftRecord& out) {
  const auto name_units = try_u8(rec, pos + 9);
  const auto non_resident = try_u8(rec, pos + 8);
  if (!name_units || *name_units != 0 || !non_resident) return;  // named streams are not the file
  if (*non_resident != 0) {
    if (!bin::fits(rec.size(), pos, 64)) return;
    if (le64(rec, pos + 16) != 0) return;  // a later piece of a split stream
    const uint64_t pairs = le16(rec, pos + 32);
    // Keeps len - pairs below from wrapping around.
    if (pairs >= len) return;
    MftRuns runs;
    runs.runs = decode_data_runs(rec.subspan(pos + pairs, len - pairs));
    runs.real_size = le64(rec, pos + 48);
    runs.compressed_or_encrypted = (le16(rec, pos + 12) & kCompressedOrEncrypted) != 0;
    out.data = std::move(runs);
    return;
  }
  const auto value_len = try_le32(rec, pos + 16);
  const auto value_off = try_le16(rec, pos + 20);
  if (!value_len || !value_off) return;
  const uint64_t v = pos + *value_off;
  if (!bin::fits(rec.size(), v, *value_len)) return;
  const ByteSpan value = rec.subspan(v, *value_len);
  out.data = Bytes(value.begin(), value.end());
}

}  // namespace

std::optional<int64_t> filetime_to_unix(uint64_t filetime) {
  if (filetime < kFirstTick) return std::nullopt;
  // The division drops the fraction of a second. The smallest accepted tick count gives
  // 11644473601 - 11644473600 = 1, so a result is never zero or negative.
  return static_cast<int64_t>(filetime / kTicksPerSecond) - kEpochGapSeconds;
}

std::string utf16le_name(ByteSpan bytes) { return utf16le_lossy(bytes, false); }

// Each header byte holds the size of the length field in its low half and of the offset field in
// its high half. Offsets are signed and relative to the previous cluster: 21 10 00 01 gives 16
// clusters at 256, and a following 11 08 F0 gives 8 clusters at 256 - 16 = 240, with first_vcn 16.
// Runs decoded before a bad header are kept.
std::vector<DataRun> decode_data_runs(ByteSpan pairs) {
  std::vector<DataRun> runs;
  int64_t cluster = 0;
  uint64_t vcn = 0;
  size_t pos = 0;
  while (pos < pairs.size()) {
    const uint8_t h = pairs[pos];
    if (h == 0 || h > 0x8F) break;
    const size_t n = h & 0x0F;
    const size_t m = h >> 4;
    if (n < 1 || n > 8) break;
    if (pairs.size() - pos < 1 + n + m) break;
    uint64_t length = 0;
    for (size_t i = 0; i < n; ++i) length |= static_cast<uint64_t>(pairs[pos + 1 + i]) << (8 * i);
    DataRun run;
    if (m > 0) {
      uint64_t raw = 0;
      for (size_t i = 0; i < m; ++i) raw |= static_cast<uint64_t>(pairs[pos + 1 + n + i]) << (8 * i);
      // Skipped for an 8-byte offset, which already fills the value and where a shift by 64 would
      // be undefined.
      if (m < 8 && (pairs[pos + n + m] & 0x80) != 0) raw |= ~uint64_t{0} << (8 * m);  // sign-extend
      int64_t next = 0;
      if (__builtin_add_overflow(cluster, static_cast<int64_t>(raw), &next) || next < 0) break;
      cluster = next;
      run.has_cluster = true;
    }
    run.cluster = cluster;
    run.first_vcn = vcn;
    run.length = length;
    runs.push_back(run);
    vcn += length;
    pos += 1 + n + m;
  }
  return runs;
}

std::optional<MftRecord> parse_mft_record(std::span<uint8_t> record, uint64_t sector_size) {
  const ByteSpan rec(record.data(), record.size());
  const uint64_t size = rec.size();
  if (size < kMinRecord || !bytes_at(rec, 0, "FILE")) return std::nullopt;
  const uint64_t usa_offset = le16(rec, 4);
  const uint64_t usa_count = le16(rec, 6);
  // The count includes the sequence number, so 2 is the least that protects one sector. The size
  // check here is what lets apply_fixup read its entries unchecked.
  if (usa_count < 2 || usa_offset + 2 * usa_count > size) return std::nullopt;
  // A stride below 2 would put the checked sector end before the record start.
  if (sector_size < 2) return std::nullopt;
  // This changes the caller's buffer, so parsing the same bytes again would normally be refused:
  // the sector ends no longer carry the sequence number.
  if (!apply_fixup(record, usa_offset, usa_count, sector_size)) return std::nullopt;
  if ((le64(rec, 32) & kRefMask) != 0) return std::nullopt;  // extension records come with their base

  MftRecord out;
  const uint16_t flags = le16(rec, 22);
  out.in_use = (flags & 1) != 0;
  out.directory = (flags & 2) != 0;

  uint64_t pos = le16(rec, 20);
  const uint64_t limit = std::min<uint64_t>(size, le32(rec, 24));
  while (pos + 16 <= limit) {
    const uint32_t type = le32(rec, pos);
    if (type == kEndMarker) break;
    const uint64_t len = le32(rec, pos + 4);
    // A length below 16 could not hold the header just read, and a zero length would keep the loop
    // on the same attribute forever.
    if (len < 16 || pos + len > size) break;
    const bool resident = rec[pos + 8] == 0;
    switch (type) {
      case kStandardInformation:
        if (const auto off = try_le16(rec, pos + 20); resident && off) read_standard_information(rec, pos + *off, out);
        break;
      case kAttributeList: out.has_attribute_list = true; break;
      case kFileName:
        if (const auto off = try_le16(rec, pos + 20); resident && off) read_file_name(rec, pos + *off, out);
        break;
      case kData: read_data(rec, pos, len, out); break;
      default: break;
    }
    pos += len;
  }
  return out;
}

}  // namespace zelto
