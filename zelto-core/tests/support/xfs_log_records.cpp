/*
 * Builds XFS log records byte by byte, one per inode copy, and strings them together. A record is
 * a header block followed by one transaction's operations. Its steps depend on their order: the
 * operations are padded first, then the header takes their length, then the cycle goes into each
 * data block, and the checksum comes last.
 */
#include "support/xfs_log_records.hpp"

#include "fs/btrfs/crc32c.hpp"

namespace zelto::test {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kHeaderBytes = 328;  // the record header's fields
constexpr uint32_t kCycle = 1;

void be(Bytes& b, size_t at, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
// Logged structures keep the writing machine's byte order, here little-endian, whereas the record
// and operation headers are big-endian.
void le(Bytes& b, size_t at, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// One operation: its 12-byte header (big-endian), then its bytes.
void op(Bytes& data, uint32_t tid, uint8_t flags, const Bytes& region) {
  const size_t at = data.size();
  data.resize(at + 12 + region.size(), 0);
  be(data, at, tid, 4);
  be(data, at + 4, region.size(), 4);
  data[at + 8] = 0x69;  // a transaction's operation
  data[at + 9] = flags;
  std::copy(region.begin(), region.end(), data.begin() + static_cast<std::ptrdiff_t>(at + 12));
}

Bytes record(const XfsPlantedCopy& c, uint64_t block, uint64_t tail) {
  const uint32_t tid = 0x5A000000 | static_cast<uint32_t>(block);
  Bytes data;
  op(data, tid, 0x01, {});  // start
  Bytes trans(16, 0);
  le(trans, 0, 0x5452414E, 4);  // "TRAN"
  le(trans, 4, 1, 4);
  le(trans, 8, tid, 4);
  le(trans, 12, 1, 4);
  op(data, tid, 0, trans);
  Bytes format(56, 0);
  le(format, 0, 0x123B, 2);  // an inode item
  le(format, 2, c.extents.empty() ? 2 : 3, 2);
  le(format, 4, c.extents.empty() ? 0x1 : 0x5, 4);  // the core, and the data fork's extents
  le(format, 10, 16 * c.extents.size(), 2);
  le(format, 16, c.ino, 8);
  op(data, tid, 0, format);
  Bytes core(176, 0);
  le(core, 0, 0x494E, 2);
  le(core, 2, c.mode, 2);
  core[4] = 3;
  core[5] = 2;
  le(core, 16, c.links, 4);
  le(core, 32, c.mtime, 4);
  le(core, 40, c.mtime, 4);
  le(core, 48, c.mtime, 4);
  le(core, 56, c.size, 8);
  uint64_t blocks = 0;
  for (const XfsExtent& e : c.extents) blocks += e.count;
  le(core, 64, blocks, 8);
  le(core, 76, c.extents.size(), 4);
  le(core, 152, c.ino, 8);
  op(data, tid, 0, core);
  if (!c.extents.empty()) {
    Bytes fork(16 * c.extents.size(), 0);
    for (size_t i = 0; i < c.extents.size(); ++i) xfs_encode_extent(c.extents[i], fork.data() + 16 * i);
    op(data, tid, 0, fork);
  }
  op(data, tid, 0x02, {});  // commit
  // The data is padded to whole blocks, the padding counted in its length.
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
  // Without extents the operations take 12 + 28 + 68 + 188 + 12 = 308 bytes, padded to 512, so
  // with its header the record fills two blocks.
  const size_t len = data.size();

  Bytes h(kBlock, 0);
  be(h, 0, 0xFEEDBABE, 4);
  be(h, 4, kCycle, 4);
  be(h, 8, 2, 4);
  be(h, 12, len, 4);
  // A sequence number has the cycle in its high half and the block in its low half: block 2 gives
  // 0x100000002.
  be(h, 16, (uint64_t{kCycle} << 32) | block, 8);
  be(h, 24, (uint64_t{kCycle} << 32) | tail, 8);
  be(h, 36, block == 0 ? 0 : block - 1, 4);
  be(h, 40, c.extents.empty() ? 5 : 6, 4);  // operations
  // Each data block's first word goes to the header, the cycle in its place.
  for (size_t i = 0; i * kBlock < data.size(); ++i) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * kBlock), 4,
                h.begin() + static_cast<std::ptrdiff_t>(44 + 4 * i));
    be(data, i * kBlock, kCycle, 4);
  }
  be(h, 300, 1, 4);  // written by a little-endian machine
  be(h, 320, 32768, 4);
  // Summed while the checksum field is still zero and after the cycles are stamped, so any later
  // change to header or data would break it.
  Bytes summed(h.begin(), h.begin() + kHeaderBytes);
  summed.insert(summed.end(), data.begin(), data.end());
  le(h, 32, crc32c(summed), 4);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

}  // namespace

Bytes xfs_log_records(const std::vector<XfsPlantedCopy>& copies) {
  Bytes log;
  for (const XfsPlantedCopy& c : copies) {
    // Records fill whole blocks, so the division is exact: after one two-block record the next
    // starts at block 2.
    const Bytes r = record(c, log.size() / kBlock, 0);
    log.insert(log.end(), r.begin(), r.end());
  }
  return log;
}

}  // namespace zelto::test
