// PE executables and libraries: the file ends where the raw data of its last
// section ends. Data appended after the sections (installers' payloads,
// signatures) is not counted, hence medium confidence.

#include <array>

#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"

namespace zelto {
namespace {

constexpr size_t kHeadBytes = 4096;
constexpr size_t kSectionHeaderBytes = 40;
constexpr uint64_t kMaxSections = 96;
constexpr uint64_t kMinSize = 512;
constexpr uint16_t kDllFlag = 0x2000;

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
    const bool dll = (le16(head, pe + 22) & kDllFlag) != 0;
    return CarveHit{dll ? "dll" : "exe", end, Confidence::Medium};
  });
}

}  // namespace zelto
