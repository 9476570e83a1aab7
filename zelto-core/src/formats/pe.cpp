// PE executables and libraries: the file ends where the raw data of its last
// section ends, or its signature's, when the section table holds together:
// sections in order, aligned as the header says, after the headers and
// without overlapping. Data appended after them (installers' payloads) is
// not counted. A symbol table behind the sections is counted. Only the
// checksum of the whole file confirms its content.

#include <array>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"

namespace zelto {
namespace {

constexpr size_t kHeadBytes = 4096;
constexpr size_t kSectionHeaderBytes = 40;
constexpr uint64_t kMaxSections = 96;
constexpr uint64_t kMinSize = 512;
constexpr uint16_t kDllFlag = 0x2000;
constexpr uint64_t kSymbolBytes = 18;
constexpr uint64_t kMaxSymbols = 1u << 24;

// Whether the section table at `table` holds together with the optional
// header at `opt`: the file alignment a power of two from 512 to 64 KiB,
// each section's data aligned to it, after the headers, and the sections in
// file order without overlapping.
bool sections_hold(ByteSpan head, uint64_t opt, uint64_t table, uint64_t count) {
  const uint16_t magic = le16(head, opt);
  if (magic != 0x10B && magic != 0x20B) return false;
  const uint64_t align = le32(head, opt + 36), headers = le32(head, opt + 60);
  if (align < 512 || align > 65536 || (align & (align - 1)) != 0) return false;
  if (headers < table + count * kSectionHeaderBytes) return false;
  uint64_t next = headers;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = table + i * kSectionHeaderBytes;
    const uint64_t raw = le32(head, at + 16), pointer = le32(head, at + 20);
    if (raw == 0) continue;  // uninitialised data: no bytes in the file
    if (pointer % align != 0 || pointer < next) return false;
    next = pointer + raw;
  }
  return true;
}

// The checksum the optional header keeps of the file's first `end` bytes:
// 16-bit words added with their carries folded back, the checksum field
// itself read as zero, plus the length. Nothing when the source ends first.
std::optional<uint32_t> file_checksum(const ByteSource& src, uint64_t offset, uint64_t end, uint64_t field) {
  uint64_t sum = 0;
  Bytes block(carve::buffer_for(src, offset, std::min<uint64_t>(end, carve::BlockScanner::kBlockBytes)));
  for (uint64_t rel = 0; rel < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), end - rel));
    const std::span<uint8_t> b = std::span<uint8_t>(block).first(want);
    if (want == 0 || read_full(src, carve::pos_at(offset, rel), b) < want) return std::nullopt;
    // Blocks are of an even length but the last, so words never straddle two.
    for (size_t i = 0; i < want; i += 2) {
      const uint64_t at = rel + i;
      uint64_t word = b[i] | (i + 1 < want ? uint64_t{b[i + 1]} << 8 : 0);
      if (at >= field && at < field + 4) word = 0;
      sum += word;
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    rel += want;
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + end);
}

}  // namespace

CarveAnswer size_pe(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, kHeadBytes> buf{};
    const size_t n = read_full(src, offset, buf);
    if (n < 64) return std::nullopt;
    const ByteSpan head(buf.data(), n);
    const uint64_t pe = le32(head, 60);
    if (!bin::fits(n, pe, 24) || !carve::has(head, static_cast<size_t>(pe), std::string_view("PE\0\0", 4)))
      return std::nullopt;
    const uint64_t count = le16(head, pe + 6);
    if (count == 0) return std::nullopt;
    const uint64_t used = std::min(count, kMaxSections);
    const uint64_t table = pe + 24 + le16(head, pe + 20);
    if (!bin::fits(n, table, used * kSectionHeaderBytes)) return std::nullopt;
    uint64_t end = 0;
    for (uint64_t i = 0; i < used; ++i) {
      const uint64_t at = table + i * kSectionHeaderBytes;
      end = std::max(end, uint64_t{le32(head, at + 20)} + le32(head, at + 16));
    }
    if (end < kMinSize || end > max_size) return std::nullopt;
    const std::string_view ext = (le16(head, pe + 22) & kDllFlag) != 0 ? "dll" : "exe";
    const bool sound = count <= kMaxSections && sections_hold(head, pe + 24, table, count);
    if (!sound) return CarveHit{ext, end, Confidence::Low, carve_note::kSectionsBad};
    // A symbol table the GNU linker keeps behind the sections, with its
    // strings (their length first), is the file's too.
    const uint64_t symbols_at = le32(head, pe + 12), symbols = le32(head, pe + 16);
    if (symbols_at >= end && symbols > 0 && symbols <= kMaxSymbols) {
      const uint64_t strings_at = symbols_at + symbols * kSymbolBytes;
      std::array<uint8_t, 4> length{};
      if (read_full(src, carve::pos_at(offset, strings_at), length) == length.size() && le32(length, 0) >= 4)
        end = strings_at + le32(length, 0);
      if (end > max_size) return std::nullopt;
    }
    // An Authenticode signature sits after the sections, placed by the
    // header; a signed file ends with it.
    const uint64_t opt = pe + 24;
    const uint64_t cert_entry = opt + (le16(head, opt) == 0x20B ? 144 : 128);
    if (le16(head, pe + 20) >= cert_entry - opt + 8) {
      const uint64_t cert_at = le32(head, cert_entry), cert_size = le32(head, cert_entry + 4);
      if (cert_at != 0 && cert_size != 0) {
        if (cert_at < end) return CarveHit{ext, end, Confidence::Low, carve_note::kSectionsBad};
        end = cert_at + cert_size;
        if (end > max_size) return std::nullopt;
      }
    }
    if (carve::bytes_left(src, offset) < end) return CarveHit{ext, carve::bytes_left(src, offset), Confidence::Low, carve_note::kPartsBroken};
    // The sections' bytes hold nothing to check them by, but the checksum
    // the header keeps of the whole file does (drivers and the system's
    // own programs carry one; most others leave it 0).
    const uint64_t sum_field = opt + 64;
    const uint32_t stored = le32(head, sum_field);
    if (stored == 0) return CarveHit{ext, end, Confidence::Medium};
    if (file_checksum(src, offset, end, sum_field) != stored)
      return CarveHit{ext, end, Confidence::Low, carve_note::kChecksumMismatch};
    return CarveHit{ext, end, Confidence::High};
  });
}

}  // namespace zelto
