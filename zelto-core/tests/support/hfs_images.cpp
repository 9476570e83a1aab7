/*
 * Edits HFS+ and HFS structures directly in image bytes. hfs_delete_files rewrites one catalog
 * leaf, clears allocation bits and appends a journal with the old leaf; hfs_wrap has hformat make
 * an outer volume and places a given one inside it. Both read big-endian fields at fixed offsets
 * and write them back through the small put helpers, whose at() throws on an offset outside the
 * buffer.
 */
#include "support/hfs_images.hpp"

#include <stdexcept>

#include "support/tools.hpp"
#include "text/utf8.hpp"

namespace zelto::test {
namespace {

void hfs_put16(Bytes& b, uint64_t at, uint64_t v) {
  b.at(at) = static_cast<uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<uint8_t>(v);
}
void hfs_put32(Bytes& b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void hfs_put64(Bytes& b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

HfsDeletion hfs_delete_files(Bytes& img, uint64_t vol, const std::string& kept_name) {
  const ByteSpan h = ByteSpan(img).subspan(vol + 1024, 512);
  const uint64_t bs = be32(h, 40);
  // The header's fork records hold their extents 16 bytes in. Just the first extent is followed,
  // so the leaf and the bitmap bytes used below must lie within it.
  const uint64_t cat = vol + uint64_t{be32(h, 272 + 16)} * bs;  // the catalog's first extent
  const uint64_t alloc = vol + uint64_t{be32(h, 112 + 16)} * bs;
  const uint64_t ns = be16(img, cat + 32);
  // Node 0 is the B-tree's header node, which gives the node size and the number of the first
  // leaf.
  const uint64_t leaf_at = cat + uint64_t{be32(img, cat + 24)} * ns;
  const Bytes before(img.begin() + leaf_at, img.begin() + leaf_at + ns);
  const size_t count = be16(before, 10);
  std::vector<Bytes> kept, moved;
  HfsDeletion out;
  for (size_t i = 0; i < count; ++i) {
    // Record offsets stand at the node's end and run backwards; the entry after the last record's
    // marks the free space, so record i ends where entry i + 1 points.
    const size_t a = be16(before, ns - 2 - 2 * i), b = be16(before, ns - 4 - 2 * i);
    const Bytes rec(before.begin() + a, before.begin() + b);
    const size_t key_len = be16(rec, 0);
    // The key's own 2-byte length is added and the sum rounded up to even: a key length of 11 puts
    // the data at 14.
    const size_t data = (key_len + 3) & ~size_t{1};
    const std::string name = utf16be_lossy(ByteSpan(rec).subspan(8, 2 * be16(rec, 6)), false);
    // Type 2 is a file record; folder and thread records are kept.
    const bool file = be16(rec, data) == 2;
    if (file && name != kept_name) {
      moved.push_back(rec);
      for (int e = 0; e < 8; ++e) {
        const uint64_t start = be32(rec, data + 88 + 16 + 8 * e), n = be32(rec, data + 88 + 20 + 8 * e);
        if (n != 0) out.cleared.emplace_back(start, n);
      }
    } else {
      kept.push_back(rec);
    }
  }
  out.moved = moved.size();
  Bytes node(ns, 0);
  std::copy_n(before.begin(), 14, node.begin());
  hfs_put16(node, 10, kept.size());
  size_t at = 14;
  for (size_t i = 0; i < kept.size(); ++i) {
    hfs_put16(node, ns - 2 - 2 * i, at);
    std::copy(kept[i].begin(), kept[i].end(), node.begin() + at);
    at += kept[i].size();
  }
  // This last offset marks where free space begins. The moved records are copied from there on,
  // but the record count and the offset table no longer know them.
  hfs_put16(node, ns - 2 - 2 * kept.size(), at);
  for (const Bytes& r : moved) {
    if (at + r.size() >= ns - 2 - 2 * kept.size()) {
      out.fitted = false;
      break;
    }
    std::copy(r.begin(), r.end(), node.begin() + at);
    at += r.size();
  }
  std::copy(node.begin(), node.end(), img.begin() + leaf_at);
  // The bitmap counts from the high bit: block 10 is mask 0x20 of byte 1.
  for (const auto& [first, n] : out.cleared)
    for (uint64_t k = first; k < first + n; ++k) img[alloc + k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8)));

  // The journal info block and a 64 KiB journal after the image's end,
  // block-aligned from the volume's start; the old leaf sits at 4 KiB in it.
  const uint64_t info_block = (img.size() - vol + bs - 1) / bs;
  img.resize(vol + (info_block + 1) * bs, 0);
  const uint64_t journal = img.size();
  img.resize(journal + 65536, 0);
  // The journal's offset counts from the volume's start, not the image's, so vol is taken off.
  hfs_put64(img, vol + info_block * bs + 36, journal - vol);
  hfs_put64(img, vol + info_block * bs + 44, 65536);
  std::copy(before.begin(), before.end(), img.begin() + journal + 4096);
  hfs_put32(img, vol + 1024 + 12, info_block);
  return out;
}

HfsWrapped hfs_wrap(const std::filesystem::path& scratch, ByteSpan volume, uint64_t size) {
  const std::filesystem::path file = scratch / "hfs-wrapper.img";
  run("truncate -s " + std::to_string(size) + " " + shell_quoted(file) + " && hformat -l Envoltorio " +
      shell_quoted(file) + " >/dev/null 2>&1");
  HfsWrapped w;
  w.image = read_file(file);
  Bytes& b = w.image;
  const uint64_t mdb = 1024;
  if (b.size() < mdb + 162 || b[mdb] != 'B' || b[mdb + 1] != 'D') throw std::runtime_error("hformat made no HFS volume");
  const uint64_t blocks = be16(b, mdb + 18), block_size = be32(b, mdb + 20), first_sector = be16(b, mdb + 28);
  const uint64_t bitmap = uint64_t{be16(b, mdb + 14)} * 512;
  const uint64_t count = (volume.size() + block_size - 1) / block_size;
  if (count >= blocks) throw std::runtime_error("the HFS wrapper is too small for the volume");
  // Start as far back as the volume fits, then step down to a 4 KiB boundary: with 512-byte
  // blocks, first sector 5 and start 900, sector 905 is unaligned and start becomes 899.
  uint64_t start = blocks - count;
  while (start > 0 && (first_sector * 512 + start * block_size) % 4096 != 0) --start;
  w.embedded = first_sector * 512 + start * block_size;
  std::copy(volume.begin(), volume.end(), b.begin() + static_cast<ptrdiff_t>(w.embedded));
  b[mdb + 124] = 'H';
  b[mdb + 125] = '+';
  // The embedded extent is a start and a count in the wrapper's allocation blocks, not in sectors
  // or bytes.
  hfs_put16(b, mdb + 126, start);
  hfs_put16(b, mdb + 128, count);
  for (uint64_t k = start; k < start + count; ++k) b.at(bitmap + k / 8) |= static_cast<uint8_t>(0x80 >> (k % 8));
  hfs_put16(b, mdb + 34, be16(b, mdb + 34) - count);  // free blocks
  return w;
}

}  // namespace zelto::test
