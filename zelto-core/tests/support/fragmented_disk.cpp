/*
 * Builds a disk image in memory by cutting pictures into cluster ranges and appending the pieces
 * and random filler in slot order. Where each piece lands is noted as it is appended, so the
 * extents are in file order whatever the disk order. Passing one picture's extents to read_runs
 * gives that picture back.
 */
#include "support/fragmented_disk.hpp"

#include <stdexcept>

#include "support/tools.hpp"

namespace zelto::test {

FragmentedDisk fragmented_disk(const std::vector<Bytes>& photos, const std::vector<std::vector<uint32_t>>& cuts,
                               const std::vector<Slot>& slots, uint64_t seed) {
  constexpr size_t kCluster = 4096;
  // Each picture's pieces as byte ranges of the picture.
  std::vector<std::vector<std::pair<size_t, size_t>>> ranges(photos.size());
  for (size_t p = 0; p < photos.size(); ++p) {
    size_t at = 0;
    for (uint32_t clusters : cuts.at(p)) {
      ranges[p].emplace_back(at, clusters * kCluster);
      at += clusters * kCluster;
    }
    // The last piece must hold at least one byte: an 8192-byte picture with a cut of 2 clusters
    // throws here, before the subtraction below could give zero or wrap.
    if (at >= photos[p].size()) throw std::runtime_error("a cut past the picture's end");
    ranges[p].emplace_back(at, photos[p].size() - at);
  }
  FragmentedDisk d;
  d.pieces.assign(photos.size(), {});
  for (size_t p = 0; p < photos.size(); ++p) d.pieces[p].resize(ranges[p].size());
  uint64_t salt = seed;
  for (const Slot& s : slots) {
    if (s.photo < 0) {
      const Bytes r = random_bytes(static_cast<size_t>(s.piece) * kCluster, ++salt * 7919);
      d.bytes.insert(d.bytes.end(), r.begin(), r.end());
      continue;
    }
    const auto [from, len] = ranges.at(static_cast<size_t>(s.photo)).at(static_cast<size_t>(s.piece));
    // The extent is taken before the append, so the offset is the piece's start, and its length
    // leaves out the padding.
    d.pieces[static_cast<size_t>(s.photo)][static_cast<size_t>(s.piece)] = Extent{d.bytes.size(), len, false};
    const Bytes& photo = photos[static_cast<size_t>(s.photo)];
    d.bytes.insert(d.bytes.end(), photo.begin() + static_cast<ptrdiff_t>(from),
                   photo.begin() + static_cast<ptrdiff_t>(from + len));
    // A 10000-byte picture cut after 1 cluster leaves 5904 bytes, which get 2288 bytes of padding
    // to fill 2 clusters.
    if (len % kCluster) {
      const Bytes pad = random_bytes(kCluster - len % kCluster, ++salt * 104729);
      d.bytes.insert(d.bytes.end(), pad.begin(), pad.end());
    }
  }
  return d;
}

Bytes read_runs(ByteSpan disk, const std::vector<Extent>& runs) {
  Bytes out;
  for (const Extent& e : runs) {
    if (e.offset + e.len > disk.size()) throw std::runtime_error("a run past the disk's end");
    out.insert(out.end(), disk.begin() + static_cast<ptrdiff_t>(e.offset),
               disk.begin() + static_cast<ptrdiff_t>(e.offset + e.len));
  }
  return out;
}

}  // namespace zelto::test
