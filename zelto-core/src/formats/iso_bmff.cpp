// ISO base media files: a walk over the top-level boxes. A file whose walk
// met its index box ("moov", or "moof" for fragmented files) and ended within
// the source is complete; one without it is an unindexed video that the scan
// can try to repair. An image (HEIC) is complete when its items, placed by
// its item location table, end where its media data does and each H.265
// coded item's units fill its place exactly, every unit well formed.

#include <array>
#include <set>
#include <vector>

#include "formats/carve_notes.hpp"
#include "formats/carve_read.hpp"
#include "formats/mp4_samples.hpp"
#include "formats/nal_stream.hpp"
#include "formats/size_finders.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kMaxBoxes = 100000;

constexpr std::array<std::string_view, 15> kTopLevelBoxes = {
    "ftyp", "free", "junk", "mdat", "meta", "mfra", "moov", "moof",
    "pdin", "pnot", "sidx", "skip", "styp", "uuid", "wide"};

bool top_level(ByteSpan box_head) {
  for (auto t : kTopLevelBoxes)
    if (carve::has(box_head, 4, t)) return true;
  return false;
}

std::string_view ext_for_brand(ByteSpan brand) {
  struct Brand {
    std::string_view brand, ext;
  };
  static constexpr std::array<Brand, 16> kBrands = {{
      {"3g2a", "3gp"}, {"3gp4", "3gp"}, {"3gp5", "3gp"}, {"3gp6", "3gp"},
      {"M4A ", "m4a"}, {"M4B ", "m4a"}, {"M4V ", "m4v"}, {"qt  ", "mov"},
      {"avif", "avif"}, {"avis", "avif"},
      {"heic", "heic"}, {"heix", "heic"}, {"heim", "heic"}, {"hevc", "heic"}, {"mif1", "heic"}, {"msf1", "heic"},
  }};
  for (const auto& b : kBrands)
    if (carve::has(brand, 0, b.brand)) return b.ext;
  return "mp4";
}

// An unsigned big-endian field of 0, 4 or 8 bytes at pos, advancing pos.
std::optional<uint64_t> iloc_field(ByteSpan b, size_t& pos, unsigned size) {
  if (size != 0 && size != 4 && size != 8) return std::nullopt;
  if (size > b.size() || pos > b.size() - size) return std::nullopt;
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | b[pos + i];
  pos += size;
  return v;
}

// One stretch of an image item's data in the file itself.
struct ItemExtent {
  uint64_t item = 0, start = 0, length = 0;
};

// What an image's item location table places in the file itself: where the
// farthest extent ends, and every extent.
struct PlacedItems {
  uint64_t end = 0;
  std::vector<ItemExtent> extents;
};

// The items that an image's item location table ("iloc" in a "meta" box,
// whose bytes after the box header are `meta`) places in the file itself.
// Nothing when the table is missing or damaged, holds no such extent, or has
// an item the walk cannot place (one in another file, or an extent of length
// 0, which means "to the end of the file").
std::optional<PlacedItems> iloc_items(ByteSpan meta) {
  // "meta" is a full box: 4 bytes of version and flags before its children.
  size_t pos = 4;
  ByteSpan iloc;
  while (pos + 8 <= meta.size()) {
    const uint64_t size = be32(meta, pos);
    if (size < 8 || size > meta.size() - pos) return std::nullopt;
    if (carve::has(meta, pos + 4, "iloc")) {
      iloc = meta.subspan(pos + 8, size - 8);
      break;
    }
    pos += size;
  }
  if (iloc.size() < 8) return std::nullopt;
  const unsigned version = iloc[0];
  if (version > 2) return std::nullopt;
  const unsigned offset_size = iloc[4] >> 4, length_size = iloc[4] & 15, base_size = iloc[5] >> 4;
  const unsigned index_size = version >= 1 ? (iloc[5] & 15) : 0;
  size_t p = 6;
  const unsigned id_size = version < 2 ? 2 : 4;
  auto read_n = [&](unsigned n) -> std::optional<uint64_t> {
    if (n > iloc.size() || p > iloc.size() - n) return std::nullopt;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | iloc[p + i];
    p += n;
    return v;
  };
  auto items = read_n(id_size);
  if (!items || *items == 0 || *items > limits::kMaxHeifItems) return std::nullopt;
  PlacedItems placed;
  for (uint64_t k = 0; k < *items; ++k) {
    unsigned method = 0;
    const auto id = read_n(id_size);
    if (!id) return std::nullopt;
    if (version >= 1) {
      auto m = read_n(2);
      if (!m) return std::nullopt;
      method = *m & 15;
    }
    auto dref = read_n(2);
    auto base = dref ? iloc_field(iloc, p, base_size) : std::nullopt;
    auto extents = base ? read_n(2) : std::nullopt;
    if (!extents) return std::nullopt;
    if (method == 0 && *dref != 0) return std::nullopt;
    for (uint64_t x = 0; x < *extents; ++x) {
      if (index_size && !iloc_field(iloc, p, index_size)) return std::nullopt;
      auto off = iloc_field(iloc, p, offset_size);
      auto len = off ? iloc_field(iloc, p, length_size) : std::nullopt;
      if (!len) return std::nullopt;
      if (method != 0) continue;  // inside the meta box, or inside another item
      if (*len == 0) return std::nullopt;
      auto start = checked_add(*base, *off);
      auto stop = start ? checked_add(*start, *len) : std::nullopt;
      if (!stop) return std::nullopt;
      placed.end = std::max(placed.end, *stop);
      placed.extents.push_back({*id, *start, *len});
    }
  }
  if (placed.extents.empty()) return std::nullopt;
  return placed;
}

// The ids of the items the item information box ("iinf" among `meta`'s
// children) types as H.265 coded pictures ("hvc1").
std::set<uint64_t> hevc_items(ByteSpan meta) {
  std::set<uint64_t> ids;
  size_t pos = 4;
  while (pos + 8 <= meta.size()) {
    const uint64_t size = be32(meta, pos);
    if (size < 8 || size > meta.size() - pos) return ids;
    if (carve::has(meta, pos + 4, "iinf")) {
      const ByteSpan iinf = meta.subspan(pos + 8, size - 8);
      // A full box; its entry count takes 2 bytes in version 0, else 4.
      size_t p = iinf.size() >= 4 && iinf[0] == 0 ? 6 : 8;
      while (p + 8 <= iinf.size()) {
        const uint64_t entry = be32(iinf, p);
        if (entry < 8 || entry > iinf.size() - p) break;
        // Entries of versions 2 and 3 name their type: version, flags, the
        // id (2 or 4 bytes), the protection index (2), then the type.
        const unsigned version = entry >= 8 + 4 + 2 + 2 + 4 ? iinf[p + 8] : 0;
        if (carve::has(iinf, p + 4, "infe") && (version == 2 || (version == 3 && entry >= 8 + 4 + 4 + 2 + 4))) {
          const size_t id_at = p + 12;
          const uint64_t id = version == 2 ? be16(iinf, id_at) : be32(iinf, id_at);
          const size_t type_at = id_at + (version == 2 ? 2 : 4) + 2;
          if (carve::has(iinf, type_at, "hvc1")) ids.insert(id);
        }
        p += entry;
      }
      return ids;
    }
    pos += size;
  }
  return ids;
}

// How many bytes prefix each H.265 unit of the image's coded items, from its
// decoder configuration ("hvcC"): 1, 2 or 4; nothing when it is not found.
std::optional<unsigned> unit_prefix_bytes(ByteSpan meta) {
  const std::optional<size_t> at = carve::find_bytes(meta, "hvcC");
  // The configuration's 22nd byte holds the prefix length less one.
  if (!at || *at + 4 + 22 > meta.size()) return std::nullopt;
  const unsigned n = (meta[*at + 4 + 21] & 3u) + 1;
  if (n == 3) return std::nullopt;
  return n;
}

// The offset (from the file's start) where the H.265 units of an item's
// extent stop holding, or nothing when they fill it exactly. Each unit is its
// length, then a header with the forbidden bit clear and a temporal layer,
// then a payload in which the encoder's escaping leaves no 00 00 followed by
// 00, 01 or 02, and whose last byte is not 00. Zeros or another file's bytes
// written over a coded picture break one of these within a few bytes.
std::optional<uint64_t> units_break(const ByteSource& src, uint64_t offset, const ItemExtent& x, unsigned prefix) {
  const uint64_t end = x.start + x.length;
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(x.length, carve::BlockScanner::kBlockBytes)));
  for (uint64_t at = x.start; at < end;) {
    std::array<uint8_t, 6> head{};
    const size_t want = prefix + 2;
    if (end - at < want || read_full(src, carve::pos_at(offset, at), std::span<uint8_t>(head).first(want)) < want)
      return at;
    uint64_t n = 0;
    for (unsigned i = 0; i < prefix; ++i) n = (n << 8) | head[i];
    if (n < 2 || n > end - at - prefix) return at;
    if ((head[prefix] & 0x80) || (head[prefix + 1] & 7) == 0) return at;
    // The payload, read a block at a time; two zeros carried over a block's
    // edge are still seen.
    unsigned zeros = 0;
    uint8_t last = 0;
    for (uint64_t p = at + prefix + 2; p < at + prefix + n;) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), at + prefix + n - p));
      const std::span<uint8_t> block = std::span<uint8_t>(buf).first(len);
      if (read_full(src, carve::pos_at(offset, p), block) < len) return p;
      for (size_t i = 0; i < len; ++i) {
        const uint8_t b = block[i];
        if (zeros >= 2 && b <= 2) return p + i - 2;
        zeros = b == 0 ? zeros + 1 : 0;
      }
      last = block[len - 1];
      p += len;
    }
    if (n > 2 && last == 0) return at + prefix + n - 1;
    at += prefix + n;
  }
  return std::nullopt;
}

// Whether an index box names whole JPEG pictures among the file's data: a
// track of motion-JPEG samples, or cover art.
bool holds_pictures(ByteSpan moov) {
  if (carve::find_bytes(moov, "covr")) return true;
  size_t at = 0;
  while (const std::optional<size_t> p = carve::find_bytes(moov, "stsd", at)) {
    // The first sample entry's coding follows the count and its size.
    const size_t coding = *p + 4 + 4 + 4 + 4;
    for (std::string_view c : {"jpeg", "mjpa", "mjpb", "AVDJ"})
      if (carve::has(moov, coding, c)) return true;
    at = *p + 4;
  }
  return false;
}

}  // namespace

CarveAnswer size_iso_bmff(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 32> head{};
    if (read_full(src, offset, head) < 12) return std::nullopt;
    const ByteSpan brand = ByteSpan(head).subspan(8, 4);
    const uint64_t total = src.size();
    const uint64_t left = total > offset ? total - offset : 0;

    bool mdat = false, indexed = false, pictures = false;
    uint64_t e = 0, stop = 0;
    // An image's items, placed by its meta box, and where the last media
    // data box ends: a complete image's items end exactly there.
    std::optional<uint64_t> mdat_end;
    std::optional<PlacedItems> items;
    std::set<uint64_t> coded;
    std::optional<unsigned> prefix;
    // A media data box that was never closed is the file's last: what
    // follows the units is some other file's.
    bool open_media = false;
    // The index box, read to check its samples against the media data.
    std::optional<Bytes> moov;
    for (uint64_t boxes = 1;; ++boxes) {
      std::array<uint8_t, 16> box{};
      const size_t n = read_full(src, carve::pos_at(offset, e), box);
      stop = e;
      const ByteSpan got(box.data(), n);
      if (n < 8 || !top_level(got)) break;
      uint64_t length = be32(got, 0);
      if (length == 0) {
        length = left > e ? left - e : 0;  // the box runs to the end of the source
        // A video's media data left open by a camera that stopped recording
        // ends where its units stop, not at the end of the disk.
        if (carve::has(got, 4, "mdat") && length > 8) {
          const uint64_t limit = carve::pos_at(offset, std::min(left, max_size));
          const uint64_t payload = carve::pos_at(offset, e + 8);
          if (auto stream_end = nal_stream_end(src, payload, limit)) {
            length = *stream_end - offset - e;
            open_media = true;
          }
        }
      } else if (length == 1) {
        if (n < 16) break;
        length = be64(got, 8);
      }
      if (length < 8) break;
      const auto end = checked_add(e, length);
      if (!end || *end > max_size) break;
      if (carve::has(got, 4, "mdat")) {
        mdat = true;
        mdat_end = *end;
      }
      if (carve::has(got, 4, "meta") && length > 12 && length - 8 <= limits::kMaxHeifMetaBytes) {
        const Bytes meta = carve::read_held(src, carve::pos_at(offset, e + 8), length - 8);
        items = iloc_items(meta);
        coded = hevc_items(meta);
        prefix = unit_prefix_bytes(meta);
      }
      if (carve::has(got, 4, "moov") || carve::has(got, 4, "moof")) indexed = true;
      if (carve::has(got, 4, "moov") && length - 8 <= limits::kMaxCarveMoovBytes) {
        moov = carve::read_held(src, carve::pos_at(offset, e + 8), length - 8);
        pictures = pictures || holds_pictures(*moov);
      } else if (carve::has(got, 4, "moov")) {
        moov = Bytes{};  // too large to check its samples
      }
      stop = *end;
      if (*end >= left || boxes >= kMaxBoxes || open_media) break;
      e = *end;
    }
    if (stop < 16 || (!mdat && !indexed)) return std::nullopt;
    // An image without an index box is complete when its items' data ends
    // exactly where its last media data box does.
    const bool items_placed = !indexed && items && mdat_end && items->end == *mdat_end;
    const bool complete = (indexed || items_placed) && stop <= left;
    if (complete && items_placed) {
      // The image's coded pictures are walked unit by unit, where they are of
      // a coding the walk knows.
      std::optional<uint64_t> broke;
      for (const ItemExtent& x : items->extents) {
        if (!coded.contains(x.item) || !prefix) continue;
        if (const auto b = units_break(src, offset, x, *prefix)) broke = std::min(broke.value_or(*b), *b);
      }
      if (broke)
        return CarveHit{ext_for_brand(brand), *broke, Confidence::Low, carve_note::kPartsBroken};
      // The units hold, but each carries an arithmetic-coded picture whose
      // bytes hold nothing a walk can check: another file's bytes over its
      // tail read as picture data all the same.
      return CarveHit{ext_for_brand(brand), stop, Confidence::Medium};
    }
    const Embeds embeds = pictures ? Embeds::Jpeg : Embeds::Nothing;
    if (complete && moov) {
      // The index adds up by itself: its samples must be found in the media
      // data as their codings say, or the file was cut and written over.
      const SampleCheck samples = moov->empty() ? SampleCheck{} : check_samples(src, offset, *moov, stop);
      switch (samples.kind) {
        case SampleCheck::Kind::Whole: return CarveHit{ext_for_brand(brand), stop, Confidence::High, {}, embeds};
        case SampleCheck::Kind::Unchecked: return CarveHit{ext_for_brand(brand), stop, Confidence::Medium, {}, embeds};
        case SampleCheck::Kind::Broken: break;
      }
      return CarveHit{ext_for_brand(brand), std::max<uint64_t>(samples.broken_at, 16), Confidence::Low,
                      carve_note::kPartsBroken};
    }
    return CarveHit{ext_for_brand(brand), std::min(stop, left), complete ? Confidence::High : Confidence::Low, {},
                    embeds};
  });
}

}  // namespace zelto
