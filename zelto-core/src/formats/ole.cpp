// OLE compound files. The file's length is where its last used sector ends:
// the highest allocated entry of the sector allocation table (FAT) that the
// header lists. That length is confirmed by a walk of the file's own tables:
// the FAT marks its own sectors, the directory's chain holds every stream,
// each stream's chain (in the FAT, or in the mini FAT for small streams) is
// as long as the directory's size for it, no sector serves two chains, and
// every sector the FAT counts as used belongs to one. The stream names then
// tell a Word, Excel or PowerPoint file from other compound files, and the
// streams' own content decides whether the file is whole (ole_content).

#include <array>
#include <vector>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/ole_content.hpp"
#include "formats/size_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr size_t kHeaderBytes = 512;
// The header's own list of FAT sectors; files needing more are not sized.
constexpr uint32_t kMaxHeaderFatSectors = 109;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint64_t kMiniSector = 64;
constexpr size_t kDirEntry = 128;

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

// Whether the header lists sector `s` among the FAT's own sectors.
bool listed_fat_sector(ByteSpan header, uint32_t fat_sectors, uint64_t s) {
  for (uint32_t i = 0; i < fat_sectors; ++i)
    if (le32(header, 76 + 4 * i) == s) return true;
  return false;
}

// Chains of one allocation table, each sector claimed by one chain at most.
class Chains {
 public:
  Chains(const std::vector<uint32_t>& table, uint64_t sectors) : table_(table), owned_(sectors, false) {}

  // Claims one sector; false when it lies outside the file or is claimed.
  bool claim(uint64_t s) {
    if (s >= owned_.size() || owned_[s]) return false;
    owned_[s] = true;
    return true;
  }

  // Follows the chain from `start` to its end mark, or until `need` sectors
  // were claimed (a writer may leave a chain running on past the bytes its
  // stream holds, which every reader ignores), claiming each sector; answers
  // its length, or nothing when it leaves the file, meets a sector claimed
  // before (which also stops a loop) or a mark other than the end.
  std::optional<uint64_t> follow(uint32_t start, std::vector<uint32_t>* order = nullptr,
                                 uint64_t need = UINT64_MAX) {
    uint64_t n = 0;
    for (uint32_t s = start; s != kEndOfChain && n < need; s = table_[s]) {
      if (s >= table_.size() || !claim(s)) return std::nullopt;
      if (order) order->push_back(s);
      ++n;
    }
    return n;
  }

  bool owned(uint64_t s) const { return s < owned_.size() && owned_[s]; }

 private:
  const std::vector<uint32_t>& table_;
  std::vector<bool> owned_;
};

// Reads the sectors of a chain, in order, up to `cap` bytes; nothing when it
// would need more.
std::optional<Bytes> read_chain(const ByteSource& src, uint64_t offset, const std::vector<uint32_t>& order,
                                uint64_t sector, uint64_t cap) {
  if (order.size() > cap / sector) return std::nullopt;
  Bytes out(order.size() * sector);
  for (size_t i = 0; i < order.size(); ++i) {
    const std::span<uint8_t> part = std::span<uint8_t>(out).subspan(i * sector, sector);
    if (read_full(src, carve::pos_at(offset, (uint64_t{order[i]} + 1) * sector), part) < sector) return std::nullopt;
  }
  return out;
}

uint64_t sectors_for(uint64_t bytes, uint64_t sector) { return (bytes + sector - 1) / sector; }

// What the walk of the tables keeps for the content check: the directory
// and the mini FAT.
struct Tables {
  Bytes dir;
  std::vector<uint32_t> minifat;
  uint64_t cutoff = 0;
};

// Whether the file's tables hold together as described at the top; what
// they hold when they do.
std::optional<Tables> tables_hold(const ByteSource& src, uint64_t offset, ByteSpan header,
                                  const std::vector<uint32_t>& fat, uint64_t sectors, uint64_t sector) {
  // The last used sector lies within the source.
  if (carve::bytes_left(src, offset) / sector < sectors + 1) return std::nullopt;
  Chains chains(fat, sectors);
  const uint32_t fat_sectors = le32(header, 44);
  for (uint32_t i = 0; i < fat_sectors; ++i) {
    const uint32_t s = le32(header, 76 + 4 * i);
    if (s >= fat.size() || fat[s] != kFatSector || !chains.claim(s)) return std::nullopt;
  }
  // Files of up to 109 FAT sectors keep no further list of them.
  if (le32(header, 72) != 0) return std::nullopt;

  std::vector<uint32_t> dir_order;
  if (!chains.follow(le32(header, 48), &dir_order) || dir_order.empty()) return std::nullopt;
  const std::optional<Bytes> dir = read_chain(src, offset, dir_order, sector, limits::kMaxCarveOleTables);
  if (!dir || (*dir)[66] != 5) return std::nullopt;  // the first entry is the root

  // Files of 512-byte sectors keep only 32 bits of a stream's size.
  const auto size_of = [&](size_t at) { return sector == 512 ? le32(*dir, at + 120) : le64(*dir, at + 120); };
  const uint64_t cutoff = le32(header, 56);
  const uint64_t mini_bytes = size_of(0);
  if (mini_bytes > 0) {
    const uint64_t need = sectors_for(mini_bytes, sector);
    const auto n = chains.follow(le32(*dir, 116), nullptr, need);
    if (!n || *n != need) return std::nullopt;
  }

  // The mini FAT: its chain, then its entries.
  std::vector<uint32_t> minifat_order;
  const uint32_t minifat_start = le32(header, 60);
  if (minifat_start != kEndOfChain && !chains.follow(minifat_start, &minifat_order)) return std::nullopt;
  if (minifat_order.size() != le32(header, 64)) return std::nullopt;
  const std::optional<Bytes> minifat_bytes = read_chain(src, offset, minifat_order, sector, limits::kMaxCarveOleTables);
  if (!minifat_bytes) return std::nullopt;
  std::vector<uint32_t> minifat(minifat_bytes->size() / 4);
  for (size_t i = 0; i < minifat.size(); ++i) minifat[i] = le32(*minifat_bytes, 4 * i);
  const uint64_t mini_sectors = std::min<uint64_t>(minifat.size(), mini_bytes / kMiniSector);
  Chains mini(minifat, mini_sectors);

  for (size_t at = kDirEntry; at + kDirEntry <= dir->size(); at += kDirEntry) {
    const uint8_t type = (*dir)[at + 66];
    if (type == 0 || type == 1) continue;  // unused, or a storage (no data)
    if (type != 2) return std::nullopt;
    const uint64_t bytes = size_of(at);
    if (bytes == 0) continue;
    const uint32_t start = le32(*dir, at + 116);
    const uint64_t need = sectors_for(bytes, bytes < cutoff ? kMiniSector : sector);
    const auto n = bytes < cutoff ? mini.follow(start, nullptr, need) : chains.follow(start, nullptr, need);
    if (!n || *n != need) return std::nullopt;
  }
  // Every sector the FAT counts as used serves one of the chains.
  for (uint64_t s = 0; s < sectors && s < fat.size(); ++s)
    if (fat[s] != kFreeSector && !chains.owned(s)) return std::nullopt;
  return Tables{std::move(*dir), std::move(minifat), cutoff};
}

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
    // The FAT as far as it could be read: a short read keeps its whole entries.
    std::vector<uint32_t> fat;
    for (uint32_t i = 0; i < fat_sectors; ++i) {
      const uint64_t number = le32(header, 76 + 4 * i);
      // The header occupies the place of sector -1.
      const size_t n = src.read_at(carve::pos_at(offset, (number + 1) * sector), buf);
      if (fat.size() == i * per_sector)
        for (size_t j = 0; j + 4 <= n; j += 4) fat.push_back(le32(buf, j));
      for (size_t j = 0; j + 4 <= n; j += 4) {
        const uint32_t v = le32(buf, j);
        const uint64_t index = i * per_sector + j / 4;
        // A writer may mark the unused rest of its last FAT sector as FAT
        // sectors: only those the header lists are.
        if (v == kFatSector && !listed_fat_sector(header, fat_sectors, index)) continue;
        if (v != kFreeSector) highest = index;
      }
    }
    const uint64_t size = (highest + 2) * sector;
    if (size > max_size) return std::nullopt;

    Bytes body(carve::buffer_for(src, offset, std::min<uint64_t>(size, limits::kMaxCarveOleNameSearch)));
    body.resize(read_full(src, offset, body));
    std::string_view ext = "ole";
    if (carve::find_bytes(body, kWordDocument.view())) ext = "doc";
    else if (carve::find_bytes(body, kWorkbook.view()) || carve::find_bytes(body, kBook.view())) ext = "xls";
    else if (carve::find_bytes(body, kPowerPoint.view())) ext = "ppt";
    const std::optional<Tables> tables = tables_hold(src, offset, header, fat, highest + 1, sector);
    if (!tables) return CarveHit{ext, size, Confidence::Low, carve_note::kPartsMismatch};
    // The tables add up whatever the streams' sectors hold: the streams'
    // own structure must hold too.
    switch (check_ole_streams(src, offset, sector, fat, tables->dir, tables->minifat, tables->cutoff)) {
      case OleContent::Checked: return CarveHit{ext, size, Confidence::High};
      case OleContent::Opaque: return CarveHit{ext, size, Confidence::Medium};
      case OleContent::Broken: break;
    }
    return CarveHit{ext, size, Confidence::Low, carve_note::kPartsMismatch};
  });
}

}  // namespace zelto
