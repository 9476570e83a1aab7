// ISO base media files: a walk over the top-level boxes. A file whose walk
// met its index box ("moov", or "moof" for fragmented files) and ended within
// the source is complete; one without it is an unindexed video that the scan
// can try to repair.

#include <array>

#include "formats/carve_read.hpp"
#include "formats/size_finders.hpp"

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

}  // namespace

CarveAnswer size_iso_bmff(const ByteSource& src, uint64_t offset, uint64_t max_size) {
  return carve::guarded([&]() -> CarveAnswer {
    std::array<uint8_t, 32> head{};
    if (read_full(src, offset, head) < 12) return std::nullopt;
    const ByteSpan brand = ByteSpan(head).subspan(8, 4);
    const uint64_t total = src.size();
    const uint64_t left = total > offset ? total - offset : 0;

    bool mdat = false, indexed = false;
    uint64_t e = 0, stop = 0;
    for (uint64_t boxes = 1;; ++boxes) {
      std::array<uint8_t, 16> box{};
      const size_t n = read_full(src, carve::pos_at(offset, e), box);
      stop = e;
      const ByteSpan got(box.data(), n);
      if (n < 8 || !top_level(got)) break;
      uint64_t length = be32(got, 0);
      if (length == 0) {
        length = left > e ? left - e : 0;  // the box runs to the end of the source
      } else if (length == 1) {
        if (n < 16) break;
        length = be64(got, 8);
      }
      if (length < 8) break;
      const auto end = checked_add(e, length);
      if (!end || *end > max_size) break;
      if (carve::has(got, 4, "mdat")) mdat = true;
      if (carve::has(got, 4, "moov") || carve::has(got, 4, "moof")) indexed = true;
      stop = *end;
      if (*end >= left || boxes >= kMaxBoxes) break;
      e = *end;
    }
    if (stop < 16 || (!mdat && !indexed)) return std::nullopt;
    const bool complete = indexed && stop <= left;
    return CarveHit{ext_for_brand(brand), std::min(stop, left), complete ? Confidence::High : Confidence::Low};
  });
}

}  // namespace zelto
