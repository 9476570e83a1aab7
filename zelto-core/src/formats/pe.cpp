// PE executables and libraries: the file ends where the raw data of its last
// section ends, or its signature's, when the section table holds together:
// sections in order, aligned as the header says, after the headers and
// without overlapping. Data appended after them (installers' payloads) is
// not counted.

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
    return CarveHit{ext, end, Confidence::High};
  });
}

}  // namespace zelto
