// OLE compound files. The file's length is where its last used sector ends:
// the highest allocated entry of the sector allocation table (FAT) that the
// header lists. The stream names then tell a Word, Excel or PowerPoint file
// from other compound files.

#include <array>

#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr size_t kHeaderBytes = 512;
// The header's own list of FAT sectors; files needing more are not sized.
constexpr uint32_t kMaxHeaderFatSectors = 109;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;

// The UTF-16 little-endian form of an ASCII stream name, as it is stored in a
// directory entry.
template <size_t N>
struct Utf16Name {
  std::array<char, 2 * (N - 1)> bytes{};
  constexpr explicit Utf16Name(const char (&ascii)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) bytes[2 * i] = ascii[i];
  }
  constexpr std::string_view view() const { return {bytes.data(), bytes.size()}; }
};

constexpr Utf16Name kWordDocument("WordDocument");
constexpr Utf16Name kWorkbook("Workbook");
constexpr Utf16Name kBook("Book");
constexpr Utf16Name kPowerPoint("PowerPoint Document");

}  // namespace

CarveAnswer size_ole(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, kHeaderBytes> header{};
    if (read_full(src, offset, header) < kHeaderBytes) return std::nullopt;
    const uint16_t shift = le16(header, 30);
    if (shift != 9 && shift != 12) return std::nullopt;
    const uint32_t fat_sectors = le32(header, 44);
    if (fat_sectors < 1 || fat_sectors > kMaxHeaderFatSectors) return std::nullopt;

    const uint64_t sector = uint64_t{1} << shift;
    const uint64_t per_sector = sector / 4;
    Bytes buf(sector);
    uint64_t highest = 0;
    for (uint32_t i = 0; i < fat_sectors; ++i) {
      const uint64_t number = le32(header, 76 + 4 * i);
      // The header occupies the place of sector -1.
      const size_t n = src.read_at(carve::pos_at(offset, (number + 1) * sector), buf);
      for (size_t j = 0; j + 4 <= n; j += 4)
        if (le32(buf, j) != kFreeSector) highest = i * per_sector + j / 4;
    }
    const uint64_t size = (highest + 2) * sector;
    if (size > max_size) return std::nullopt;

    Bytes body(carve::buffer_for(src, offset, std::min<uint64_t>(size, limits::kMaxCarveOleNameSearch)));
    body.resize(read_full(src, offset, body));
    std::string_view ext = "ole";
    if (carve::find_bytes(body, kWordDocument.view())) ext = "doc";
    else if (carve::find_bytes(body, kWorkbook.view()) || carve::find_bytes(body, kBook.view())) ext = "xls";
    else if (carve::find_bytes(body, kPowerPoint.view())) ext = "ppt";
    return CarveHit{ext, size, Confidence::High};
  });
}

}  // namespace zelto
