/*
 * Recovers older inode records from a journal in three steps: the journal inode's extents become a
 * list of physical block numbers, a scan of that list turns descriptor blocks into tags ordered by
 * sequence number, and the copies whose home block lies in a group's inode table are cut into
 * records. Descriptor and copy positions are indexes into that list, so every step must be given
 * the same one. A descriptor or copy that cannot be read is passed over.
 */
#include "fs/ext/journal.hpp"

#include <algorithm>

#include "fs/ext/runs.hpp"
#include "fs/ext/volume.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint32_t kJournalMagic = 0xC03B3998;
constexpr uint32_t kDescriptorBlock = 1;
constexpr uint32_t kFeature64Bit = 0x2;
constexpr uint32_t kFeatureCsumV2 = 0x8;
constexpr uint32_t kFeatureCsumV3 = 0x10;
constexpr uint32_t kTagEscaped = 0x1;
constexpr uint32_t kTagSameUuid = 0x2;
constexpr uint32_t kTagDeleted = 0x4;
constexpr uint32_t kTagLast = 0x8;
constexpr uint64_t kTagsStart = 12;
constexpr uint64_t kUuidBytes = 16;
constexpr uint64_t kInodeBytesChecked = 128;
// Blocks between two stop checks of the descriptor scan.
constexpr uint64_t kStopEvery = 4096;
// Contiguous journal blocks fetched in one read during the descriptor scan.
constexpr uint64_t kBatchBytes = 1 << 20;

struct TableRange {
  uint64_t start;  // first block of the group's inode table
  uint64_t end;    // one past its last block
  uint64_t first_inode;
};

struct Descriptor {
  uint32_t sequence;
  uint64_t index;
};

bool is_descriptor(ByteSpan b) {
  return b.size() >= kTagsStart && be32(b, 0) == kJournalMagic && be32(b, 4) == kDescriptorBlock;
}

}  // namespace

std::vector<JournalTag> ext_journal_tags(const ExtVolume& v, const std::vector<uint64_t>& blocks,
                                         const std::function<bool()>& stop) {
  std::vector<JournalTag> tags;
  const uint64_t length = blocks.size();
  const uint64_t bs = v.block_size;
  if (length < 4) return tags;

  const auto super = v.read_block(blocks[0]);
  if (!super || be32(*super, 0) != kJournalMagic || be32(*super, 12) != bs) return tags;
  // Index 0 holds the superblock, so a start of 0 becomes 1; a start past the end is cut to the
  // length and leaves the scan empty.
  uint64_t first = be32(*super, 20);
  if (first == 0) first = 1;
  first = std::min(first, length);
  const uint32_t features = super->size() >= 44 ? be32(*super, 40) : 0;
  // The checksum v3 layout takes precedence over the 64-bit flag: with both set a tag is 16 bytes,
  // not 12.
  const uint64_t tag_size = (features & kFeatureCsumV3) ? 16 : (features & kFeature64Bit) ? 12 : 8;
  const uint64_t tag_end = (features & (kFeatureCsumV2 | kFeatureCsumV3)) ? bs - 4 : bs;

  // Descriptor scan: runs of physically contiguous journal blocks are read in
  // batches; a batch that fails is read again block by block.
  std::vector<Descriptor> descriptors;
  const uint64_t per_batch = std::max<uint64_t>(1, kBatchBytes / bs);
  Bytes batch;
  bool stopped = false;
  for (uint64_t i = first; i < length && !stopped;) {
    uint64_t n = 1;
    while (n < per_batch && i + n < length && blocks[i + n] == blocks[i] + n) ++n;
    // Stop checks fall before each index whose low 12 bits are all set.
    for (uint64_t k = i; k < i + n; ++k) {
      if (k % kStopEvery == kStopEvery - 1 && stop && stop()) {
        // The blocks before the check are still scanned: with i = 4000 and n = 256, a stop at k =
        // 4095 leaves n = 95.
        n = k - i;
        stopped = true;
        break;
      }
    }
    if (n == 0) break;
    const auto at = v.block_offset(blocks[i]);
    bool batch_ok = false;
    // Compared by subtraction so that a huge block number cannot overflow a sum; the test before
    // it keeps the subtraction from wrapping.
    if (at && blocks[i] < v.blocks_count && n <= v.blocks_count - blocks[i]) {
      batch.resize(n * bs);
      batch_ok = ext_read_whole(*v.source, *at, batch);
    }
    for (uint64_t k = 0; k < n; ++k) {
      if (batch_ok) {
        const ByteSpan b = ByteSpan(batch).subspan(k * bs, bs);
        if (is_descriptor(b)) descriptors.push_back({be32(b, 8), i + k});
      } else if (const auto b = v.read_block(blocks[i + k]); b && is_descriptor(*b)) {
        descriptors.push_back({be32(*b, 8), i + k});
      }
    }
    i += n;
  }
  // Stability keeps descriptors of equal sequence number in journal order.
  std::stable_sort(descriptors.begin(), descriptors.end(),
                   [](const Descriptor& a, const Descriptor& b) { return a.sequence < b.sequence; });

  for (const Descriptor& d : descriptors) {
    const auto desc = v.read_block(blocks[d.index]);
    if (!desc) continue;
    uint64_t k = d.index;
    // A tag without the same-UUID flag is followed by 16 UUID bytes: with 8-byte tags the first is
    // at 12, the next at 36 and, if that one has the flag, the third at 44. The bound ends the
    // loop when no tag is marked last.
    for (uint64_t off = kTagsStart; off + tag_size <= tag_end;) {
      const ByteSpan tag = ByteSpan(*desc).subspan(off, tag_size);
      const uint32_t flags = tag_size == 16 ? be32(tag, 4) : tag[7];
      // Copies follow their descriptor in tag order, and a deleted tag takes up a journal block
      // too. With length 100, first 1 and a descriptor at 98, the tags map to 99, 1, 2.
      ++k;
      // The log wraps to its first block.
      const uint64_t data_index = std::min(k < length ? k : k - length + first, length - 1);
      uint64_t home = be32(tag, 0);
      if (tag_size >= 12) home |= uint64_t{be32(tag, 8)} << 32;
      tags.push_back({d.sequence, d.index, home, data_index, flags});
      if (flags & kTagLast) break;
      off += tag_size + ((flags & kTagSameUuid) ? 0 : kUuidBytes);
    }
  }
  return tags;
}

// On false the buffer may already be resized, and its bytes mean nothing.
bool ext_journal_copy_into(const ExtVolume& v, const std::vector<uint64_t>& blocks, const JournalTag& t, Bytes& out) {
  if (t.data_index >= blocks.size()) return false;
  const uint64_t phys = blocks[t.data_index];
  const auto at = phys < v.blocks_count ? v.block_offset(phys) : std::nullopt;
  out.resize(v.block_size);
  if (!at || !ext_read_whole(*v.source, *at, out)) return false;
  if (t.flags & kTagEscaped) {
    for (unsigned b = 0; b < 4 && b < out.size(); ++b) out[b] = static_cast<uint8_t>(kJournalMagic >> (24 - 8 * b));
  }
  return true;
}

std::optional<Bytes> ext_journal_copy(const ExtVolume& v, const std::vector<uint64_t>& blocks, const JournalTag& t) {
  Bytes data;
  if (!ext_journal_copy_into(v, blocks, t, data)) return std::nullopt;
  return data;
}

// Expects the order ext_journal_tags gives: a sequence number split into two stretches would reach
// the watcher as two transactions, and records are appended in tag order, which is what puts the
// oldest first.
JournalCopies ext_journal_copies(const ExtVolume& v, const std::vector<uint64_t>& blocks,
                                 const std::vector<JournalTag>& tags, const JournalKeep& keep,
                                 const JournalWatch& watch) {
  JournalCopies copies;
  const uint64_t bs = v.block_size;
  if (v.inode_size == 0 || bs < v.inode_size || tags.empty()) return copies;

  std::vector<TableRange> tables;
  const auto table_bytes = checked_mul(v.inodes_per_group, v.inode_size);
  if (!table_bytes) return copies;
  const uint64_t table_blocks = (*table_bytes + bs - 1) / bs;
  for (uint64_t g = 0; g < v.groups.size(); ++g) {
    const uint64_t s = v.groups[g].inode_table;
    if (s > UINT64_MAX - table_blocks) continue;
    // Inode numbers start at 1, so with 8192 inodes per group the table of group 2 starts at inode
    // 16385.
    tables.push_back({s, s + table_blocks, 1 + g * v.inodes_per_group});
  }
  const uint64_t per_block = bs / v.inode_size;

  Bytes data;  // one buffer for every copy read
  // Transaction by transaction: tags of one sequence number stand together.
  for (size_t from = 0; from < tags.size();) {
    size_t to = from + 1;
    while (to < tags.size() && tags[to].sequence == tags[from].sequence) ++to;
    for (size_t i = from; i < to; ++i) {
      const JournalTag& t = tags[i];
      if (t.flags & kTagDeleted) continue;
      const auto range = std::find_if(tables.begin(), tables.end(),
                                      [&t](const TableRange& r) { return t.home >= r.start && t.home < r.end; });
      if (range == tables.end()) continue;
      if (!ext_journal_copy_into(v, blocks, t, data)) continue;
      // With 16 inodes per block, a home 3 blocks into a table that starts at inode 8193 begins
      // with inode 3 * 16 + 8193 = 8241.
      const uint64_t first_inode = (t.home - range->start) * per_block + range->first_inode;
      for (uint64_t r = 0; r < per_block; ++r) {
        const ByteSpan rec = ByteSpan(data).subspan(r * v.inode_size, v.inode_size);
        const ByteSpan head = rec.first(std::min<uint64_t>(kInodeBytesChecked, rec.size()));
        if (std::all_of(head.begin(), head.end(), [](uint8_t c) { return c == 0; })) continue;
        // The record is a view into the buffer the next copy overwrites, so a watcher must copy
        // what it wants to keep.
        if (watch.record) watch.record(first_inode + r, t.sequence, rec);
        if (keep && !keep(rec)) continue;
        copies[first_inode + r].emplace_back(rec.begin(), rec.end());
      }
    }
    // Runs for every transaction, even when none of its tags led to a record.
    if (watch.transaction) watch.transaction(std::span<const JournalTag>(tags).subspan(from, to - from));
    from = to;
  }
  return copies;
}

JournalCopies ext_journal_scan(const ExtVolume& v, const std::vector<uint64_t>& blocks,
                               const std::function<bool()>& stop, const JournalKeep& keep) {
  if (v.inode_size == 0 || v.block_size < v.inode_size) return {};
  return ext_journal_copies(v, blocks, ext_journal_tags(v, blocks, stop), keep);
}

std::vector<uint64_t> ext_journal_blocks(const ExtVolume& v) {
  std::vector<uint64_t> blocks;
  if (v.journal_inode == 0) return blocks;
  const auto inode = ext_read_inode(v, v.journal_inode);
  if (!inode) return blocks;
  const auto extents = ext_inode_runs(v, *inode, std::min(inode->size, limits::kMaxExtJournalBytes));
  for (const Extent& e : extents) {
    // An offset before the partition start would make the subtraction below wrap.
    if (e.sparse || e.offset < v.part_start) continue;
    const uint64_t start = (e.offset - v.part_start) / v.block_size;
    // With 4096-byte blocks, an extent of 8192 bytes lying 40960 past the partition start gives
    // blocks 10 and 11; a tail shorter than a block is dropped.
    for (uint64_t k = 0; k < e.len / v.block_size; ++k) blocks.push_back(start + k);
  }
  return blocks;
}

JournalCopies ext_journal_inodes(const ExtVolume& v, const std::function<bool()>& stop, const JournalKeep& keep) {
  return ext_journal_scan(v, ext_journal_blocks(v), stop, keep);
}

}  // namespace zelto
