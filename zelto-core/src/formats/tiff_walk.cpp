// TIFF and Canon CR2 files carry no length: the file reaches at least as far
// as its image file directories (IFDs), their out-of-line values and the
// strips or tiles they point at. The walk follows the IFD chain and the
// sub-IFDs (Exif, GPS, interoperability, sub-images), each once.

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/more_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr int kMaxIfds = 64;
constexpr uint64_t kMaxEntries = 4096;
constexpr uint64_t kMaxValues = 1'048'576;
constexpr uint64_t kTiffMinSize = 17;
// Bytes per value of the field types 1 to 13.
constexpr std::array<uint64_t, 14> kTypeBytes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

enum : uint16_t {
  kStripOffsets = 273,
  kStripByteCounts = 279,
  kTileOffsets = 324,
  kTileByteCounts = 325,
  kSubIfds = 330,
  kJpegOffset = 513,
  kJpegLength = 514,
  kExifIfd = 34665,
  kGpsIfd = 34853,
  kInteropIfd = 40965,
};

// The values of one entry: `count` of them, the first ones as read, the rest
// 0 (a table cut by the end of the source).
struct ValueList {
  std::vector<uint64_t> read;
  uint64_t count = 0;
  uint64_t at(uint64_t i) const { return i < read.size() ? read[i] : 0; }
};

class TiffWalk {
 public:
  TiffWalk(const ByteSource& src, uint64_t offset, bool little) : src_(src), offset_(offset), little_(little) {}

  uint64_t u16(ByteSpan b, uint64_t at) const { return little_ ? le16(b, at) : be16(b, at); }
  uint64_t u32(ByteSpan b, uint64_t at) const { return little_ ? le32(b, at) : be32(b, at); }

  // The values of one entry (16- or 32-bit numbers; other sizes read as 0),
  // inline or out of line. An unreadable table gives zeros, a short one
  // zeros for what is missing. No value once the walk has read more value
  // bytes than it may.
  std::optional<ValueList> values(ByteSpan entry, uint64_t elem) {
    const uint64_t count = u32(entry, 4);
    if (count < 1 || count > kMaxValues) return ValueList{};
    ValueList out;
    out.count = count;
    if (elem != 2 && elem != 4) return out;
    Bytes table;
    ByteSpan bytes;
    if (count * elem <= 4) {
      bytes = entry.subspan(8, 4);
    } else {
      read_bytes_ += count * elem;
      if (read_bytes_ > limits::kMaxCarveTiffValueBytes) return std::nullopt;
      const uint64_t at = carve::pos_at(offset_, u32(entry, 8));
      try {
        // No larger than what the source holds there.
        table.resize(carve::buffer_for(src_, at, count * elem));
        table.resize(read_full(src_, at, table));
      } catch (const CoreError&) {
        return out;
      }
      bytes = table;
    }
    const uint64_t held = std::min<uint64_t>(count, bytes.size() / elem);
    out.read.resize(held);
    for (uint64_t i = 0; i < held; ++i) out.read[i] = elem == 2 ? u16(bytes, i * elem) : u32(bytes, i * elem);
    return out;
  }

 private:
  const ByteSource& src_;
  uint64_t offset_;
  bool little_;
  uint64_t read_bytes_ = 0;
};

// end = max(end, offset i + count i) over the pairs of the two lists; pairs
// of two zeros add nothing.
void pair_extents(uint64_t& end, const ValueList& offsets, const ValueList& counts) {
  const uint64_t n = std::min({offsets.count, counts.count, std::max<uint64_t>(offsets.read.size(), counts.read.size())});
  for (uint64_t i = 0; i < n; ++i) end = std::max(end, offsets.at(i) + counts.at(i));
}

}  // namespace

CarveAnswer walk_tiff(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 16> buf{};
    const size_t got = read_full(src, offset, buf);
    if (got < 8) return std::nullopt;
    const bool little = buf[0] == 'I';
    TiffWalk walk(src, offset, little);
    const ByteSpan head(buf.data(), got);
    uint64_t end = 8;
    uint64_t next = walk.u32(head, 4);
    std::set<uint64_t> visited;
    // Only the IFDs the walk can still reach are kept: it visits at most
    // kMaxIfds in all, newest push first.
    std::vector<uint64_t> pending;
    const auto push = [&](uint64_t at) {
      if (pending.size() == kMaxIfds) pending.erase(pending.begin());
      pending.push_back(at);
    };
    const std::string_view ext = got >= 10 && carve::has(head, 8, "CR") ? "cr2" : "tif";
    // A directory that does not hold: the file was cut before it, or
    // written over. Its pictures' data lies before it (writers put the
    // directory behind the strips it points at), so the file is given up to
    // that directory, or up to what earlier directories placed, at low.
    const uint64_t held = carve::bytes_left(src, offset);
    const auto broke = [&](uint64_t ifd) -> CarveAnswer {
      // Directories begin on a word boundary.
      if (ifd % 2 != 0) return std::nullopt;
      const uint64_t to = std::max(end, std::min(ifd, held));
      if (to < kTiffMinSize || to > max_size) return std::nullopt;
      return CarveHit{ext, to, Confidence::Low, carve_note::kPartsBroken};
    };
    for (int ifds = 0; ifds < kMaxIfds && next != 0 && next < max_size; ++ifds) {
      if (!visited.insert(next).second) break;
      const uint64_t ifd = next;
      std::array<uint8_t, 2> count_bytes{};
      const uint64_t count =
          read_full(src, carve::pos_at(offset, ifd), count_bytes) < 2 ? 0 : walk.u16(count_bytes, 0);
      if (count < 1 || count > kMaxEntries) return broke(ifd);
      const Bytes table = carve::read_held(src, carve::pos_at(offset, ifd + 2), 12 * count + 4);
      if (table.size() < 12 * count + 4) return broke(ifd);
      end = std::max(end, ifd + 12 * count + 6);
      ValueList offsets, counts;
      for (uint64_t i = 0; i < count; ++i) {
        const ByteSpan entry = ByteSpan(table).subspan(12 * i, 12);
        const uint64_t tag = walk.u16(entry, 0);
        const uint64_t type = walk.u16(entry, 2);
        if (type < 1 || type > 13) return broke(ifd);
        const uint64_t elem = kTypeBytes[type];
        const uint64_t bytes = walk.u32(entry, 4) * elem;
        if (bytes >= 5) end = std::max(end, walk.u32(entry, 8) + bytes);
        const uint64_t field = walk.u32(entry, 8);
        switch (tag) {
          case kStripOffsets:
          case kTileOffsets:
          case kJpegOffset: {
            if (tag == kJpegOffset) {
              offsets = ValueList{{field}, 1};
            } else {
              auto v = walk.values(entry, elem);
              if (!v) return std::nullopt;  // more value bytes than the walk reads
              offsets = std::move(*v);
            }
            pair_extents(end, offsets, counts);
            break;
          }
          case kStripByteCounts:
          case kTileByteCounts: {
            auto v = walk.values(entry, elem);
            if (!v) return std::nullopt;  // more value bytes than the walk reads
            counts = std::move(*v);
            break;
          }
          case kJpegLength:
            counts = ValueList{{field}, 1};
            break;
          case kSubIfds:
          case kExifIfd:
          case kGpsIfd:
          case kInteropIfd: {
            if (type != 4) break;
            if (walk.u32(entry, 4) == 1) {
              push(field);
            } else {
              auto v = walk.values(entry, elem);
              if (!v) return std::nullopt;  // more value bytes than the walk reads
              // Of a long list only the last pushes can ever be reached.
              const uint64_t from = v->count > kMaxIfds ? v->count - kMaxIfds : 0;
              for (uint64_t k = from; k < v->count; ++k) push(v->at(k));
            }
            break;
          }
          default:
            break;
        }
      }
      pair_extents(end, offsets, counts);
      if (end > max_size) return std::nullopt;
      if (!pending.empty()) {
        next = pending.back();
        pending.pop_back();
      } else {
        next = walk.u32(table, 12 * count);
      }
    }
    if (end < kTiffMinSize) return std::nullopt;
    // Strips and previews may be whole JPEG pictures (a raw file's preview).
    return CarveHit{ext, end, Confidence::Medium, {}, Embeds::Jpeg};
  });
}

}  // namespace zelto
