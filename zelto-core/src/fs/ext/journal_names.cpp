#include "fs/ext/journal_names.hpp"

#include <algorithm>

#include "fs/ext/dir.hpp"
#include "fs/ext/inline_data.hpp"
#include "fs/ext/runs.hpp"
#include "limits.hpp"

namespace zelto {
namespace {

constexpr size_t kGenerationAt = 100;
constexpr size_t kLinksAt = 26;
constexpr uint32_t kTagDeletedBlock = 0x4;
// The directory flag of a folder whose first block is an htree root: that
// block holds "." and ".." and the index, never entries.
constexpr uint32_t kFlagHtree = 0x1000;
// Transactions between two stop checks.
constexpr uint64_t kNamesStopEvery = 256;

bool is_dot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

uint32_t ext_inode_generation(ByteSpan record) {
  return record.size() >= kGenerationAt + 4 ? le32(record, kGenerationAt) : 0;
}

ExtJournalNames::ExtJournalNames(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                                 const std::vector<JournalTag>& tags, std::function<bool()> stop)
    : v_(volume), blocks_(journal_blocks), stop_(std::move(stop)), tags_(tags) {
  for (size_t i = 0; i < tags.size(); ++i)
    if (!(tags[i].flags & kTagDeletedBlock)) logged_[tags[i].home].emplace_back(tags[i].sequence, i);
}

JournalWatch ExtJournalNames::watch() {
  return {[this](uint64_t n, uint32_t seq, ByteSpan rec) { record(n, seq, rec); },
          [this](std::span<const JournalTag> t) { transaction(t); }};
}

void ExtJournalNames::record(uint64_t inode, uint32_t, ByteSpan rec) {
  if (stopped_ || rec.size() < kGenerationAt + 4) return;
  const uint16_t mode = le16(rec, 0);
  stamps_[inode] = {ext_inode_generation(rec), le16(rec, kLinksAt), mode};
  if ((mode & kExtModeTypeMask) == kExtModeDir) folders_.emplace_back(inode, Bytes(rec.begin(), rec.end()));
}

std::optional<Bytes> ExtJournalNames::block_as_of(uint64_t block, uint32_t sequence) const {
  // The newest copy logged up to this transaction is the block as the
  // folder's inode of this transaction saw it; a block never logged is read
  // from the volume.
  if (const auto it = logged_.find(block); it != logged_.end()) {
    const auto& copies = it->second;
    auto at = std::upper_bound(copies.begin(), copies.end(), sequence,
                               [](uint32_t s, const std::pair<uint32_t, size_t>& c) { return s < c.first; });
    if (at != copies.begin()) {
      --at;
      if (auto b = ext_journal_copy(v_, blocks_, tags_[at->second])) return b;
    }
  }
  return v_.read_block(block);
}

void ExtJournalNames::transaction(std::span<const JournalTag> tags) {
  if (!stopped_ && stop_ && ++transactions_ % kNamesStopEvery == 0 && stop_()) stopped_ = true;
  if (stopped_ || tags.empty() || folders_.empty()) {
    stamps_.clear();
    folders_.clear();
    return;
  }
  const uint32_t seq = tags.front().sequence;
  const uint64_t bs = v_.block_size;

  // The blocks this transaction logged, by home block.
  std::vector<std::pair<uint64_t, size_t>> homes;
  for (size_t i = 0; i < tags.size(); ++i)
    if (!(tags[i].flags & kTagDeletedBlock)) homes.emplace_back(tags[i].home, i);
  std::sort(homes.begin(), homes.end());

  struct Owner {
    uint64_t dir;
    uint32_t generation;
    uint64_t logical;
    bool htree;
    bool conflict;
  };
  std::unordered_map<size_t, Owner> owners;  // by tag
  std::vector<ExtDirEntry> entries;
  const ExtBlockFetch fetch = [this, seq](uint64_t b) { return block_as_of(b, seq); };
  for (const auto& [dir, rec] : folders_) {
    const auto in = ext_decode_inode(rec);
    if (!in) continue;
    const uint32_t gen = ext_inode_generation(rec);
    if (in->flags & kExtFlagInline) {
      // A tiny folder's entries are in its own record.
      entries.clear();
      ext_inline_dir_entries(rec, *in, v_.inodes_count, entries);
      for (const ExtDirEntry& e : entries)
        if (!is_dot(e.name)) take(e.inode, e.name, e.live, dir, gen, seq);
      continue;
    }
    uint64_t logical = 0;
    for (const Extent& e : ext_inode_runs(v_, *in, std::min(in->size, limits::kMaxExtDirBytes), fetch)) {
      const uint64_t n = e.len / bs + (e.len % bs != 0);
      if (!e.sparse && e.offset >= v_.part_start) {
        const uint64_t first = (e.offset - v_.part_start) / bs;
        auto it = std::lower_bound(homes.begin(), homes.end(), std::make_pair(first, size_t{0}));
        for (; it != homes.end() && it->first - first < n; ++it) {
          const Owner o{dir, gen, logical + (it->first - first), (in->flags & kFlagHtree) != 0, false};
          const auto [slot, fresh] = owners.try_emplace(it->second, o);
          // Two folders claiming one block in one transaction: neither is
          // believed.
          if (!fresh && (slot->second.dir != dir || slot->second.generation != gen)) slot->second.conflict = true;
        }
      }
      logical += n;
    }
  }

  for (const auto& [i, o] : owners) {
    if (o.conflict || (o.htree && o.logical == 0)) continue;
    const auto data = ext_journal_copy(v_, blocks_, tags[i]);
    if (!data) continue;
    entries.clear();
    ext_dir_entries(*data, v_.inodes_count, entries, true);
    for (const ExtDirEntry& e : entries)
      if (!is_dot(e.name)) take(e.inode, e.name, e.live, o.dir, o.generation, seq);
  }
  stamps_.clear();
  folders_.clear();
}

void ExtJournalNames::take(uint64_t inode, const std::string& name, bool live, uint64_t parent,
                           uint32_t parent_generation, uint32_t sequence) {
  // The entry's inode, as this same transaction logged it: alive while a
  // live entry names it, unlinked once its entry is deleted.
  const auto st = stamps_.find(inode);
  if (st == stamps_.end() || (st->second.mode & kExtModeTypeMask) == 0) return;
  if (live ? st->second.links == 0 : st->second.links != 0) return;
  const auto [it, fresh] = names_.try_emplace({inode, st->second.generation});
  Best& b = it->second;
  const bool replace = fresh || (live && !b.live) || (live == b.live && sequence != b.sequence);
  if (replace) {
    b = {{name, parent, parent_generation}, sequence, live, false};
    return;
  }
  // The same transaction again: a second live name is another hard link (any
  // one will do); two deleted ones leave no way to tell which was its own.
  if (live == b.live && !live &&
      (b.name.name != name || b.name.parent != parent || b.name.parent_generation != parent_generation))
    b.ambiguous = true;
}

const ExtJournalName* ExtJournalNames::find(uint64_t n, uint32_t generation) const {
  const auto it = names_.find({n, generation});
  if (it == names_.end() || it->second.ambiguous) return nullptr;
  return &it->second.name;
}

}  // namespace zelto
