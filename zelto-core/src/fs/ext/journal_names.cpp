#include "fs/ext/journal_names.hpp"

#include <algorithm>

#include "fs/ext/dir.hpp"
#include "fs/ext/inline_data.hpp"
#include "fs/ext/runs.hpp"
#include "limits.hpp"
#include "text/utf8.hpp"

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

bool is_dot(ByteSpan name) {
  return (name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.');
}

ByteSpan bytes_of(const std::string& s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool same_bytes(const std::string& a, ByteSpan b) {
  return a.size() == b.size() && std::equal(b.begin(), b.end(), reinterpret_cast<const uint8_t*>(a.data()));
}

std::string decoded(ByteSpan raw) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// The folder whose first block this is, by its own first two records: "."
// naming the folder (a 12-byte record) and "..".
std::optional<uint64_t> first_block_of(ByteSpan b) {
  if (b.size() < 24 || le16(b, 4) != 12 || b[6] != 1 || b[8] != '.') return std::nullopt;
  const uint16_t parent_len = le16(b, 16);
  if (parent_len < 12 || parent_len % 4 != 0 || parent_len > b.size() - 12 || b[18] != 2 || b[20] != '.' ||
      b[21] != '.')
    return std::nullopt;
  const uint64_t self = le32(b, 0);
  if (self == 0 || le32(b, 12) == 0) return std::nullopt;
  return self;
}

}  // namespace

uint32_t ext_inode_generation(ByteSpan record) {
  return record.size() >= kGenerationAt + 4 ? le32(record, kGenerationAt) : 0;
}

ExtJournalNames::ExtJournalNames(const ExtVolume& volume, const std::vector<uint64_t>& journal_blocks,
                                 const std::vector<JournalTag>& tags, std::function<bool()> stop,
                                 std::function<bool(uint64_t, uint32_t)> needless)
    : v_(volume), blocks_(journal_blocks), stop_(std::move(stop)), needless_(std::move(needless)), tags_(tags) {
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
  stamps_.push_back({inode, {ext_inode_generation(rec), le16(rec, kLinksAt), mode}});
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
  // An inode logged twice in one transaction (a damaged journal): the last.
  size_t slots = 16;
  while (slots < 2 * stamps_.size()) slots *= 2;
  table_.assign(slots, {0, Stamp{}});
  for (const auto& [n, st] : stamps_) {
    if (n == 0) continue;
    size_t at = std::hash<uint64_t>()(n * 0x9E3779B97F4A7C15ull) & (slots - 1);
    while (table_[at].first != 0 && table_[at].first != n) at = (at + 1) & (slots - 1);
    table_[at] = {n, st};
  }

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
  // Folders whose blocks their inode could not map (an inner block lost):
  // their first block still says whose it is.
  std::unordered_map<uint64_t, uint32_t> unmapped;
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
        if (!is_dot(bytes_of(e.name))) take(e.inode, bytes_of(e.name), e.live, dir, gen, seq);
      continue;
    }
    const auto extents = ext_inode_runs(v_, *in, std::min(in->size, limits::kMaxExtDirBytes), fetch);
    // An htree folder's first block holds no names.
    if (extents.empty() && in->size != 0 && !(in->flags & kFlagHtree)) unmapped.emplace(dir, gen);
    uint64_t logical = 0;
    for (const Extent& e : extents) {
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

  if (!unmapped.empty()) {
    for (const auto& [home, i] : homes) {
      if (owners.count(i) != 0) continue;
      if (!ext_journal_copy_into(v_, blocks_, tags[i], block_)) continue;
      if (const auto dot = first_block_of(block_)) {
        if (const auto u = unmapped.find(*dot); u != unmapped.end()) owners.emplace(i, Owner{*dot, u->second, 0, false, false});
      }
    }
  }

  for (const auto& [i, owner] : owners) {
    const Owner o = owner;  // named apart: lambdas do not capture bindings
    if (o.conflict || (o.htree && o.logical == 0)) continue;
    if (!ext_journal_copy_into(v_, blocks_, tags[i], block_)) continue;
    ext_dir_records(block_, v_.inodes_count, true, [&](uint64_t n, ByteSpan name, bool live) {
      if (!is_dot(name)) take(n, name, live, o.dir, o.generation, seq);
    });
  }
  stamps_.clear();
  folders_.clear();
  table_.clear();
}

void ExtJournalNames::take(uint64_t inode, ByteSpan name, bool live, uint64_t parent, uint32_t parent_generation,
                           uint32_t sequence) {
  // The entry's inode, as this same transaction logged it: alive while a
  // live entry names it, unlinked once its entry is deleted.
  const Stamp* st = stamp(inode);
  if (!st || (st->mode & kExtModeTypeMask) == 0 || (needless_ && needless_(inode, st->generation))) return;
  if (live ? st->links == 0 : st->links != 0) return;
  const auto [it, fresh] = names_.try_emplace({inode, st->generation});
  Best& b = it->second;
  const bool replace = fresh || (live && !b.live) || (live == b.live && sequence != b.sequence);
  if (replace) {
    // Mostly the same name logged again in a later transaction: decoded
    // only when it changed.
    if (fresh || !same_bytes(b.name.name, name)) b.name.name = decoded(name);
    b.name.parent = parent;
    b.name.parent_generation = parent_generation;
    b.sequence = sequence;
    b.live = live;
    b.ambiguous = false;
    return;
  }
  // The same transaction again: a second live name is another hard link (any
  // one will do); two deleted ones leave no way to tell which was its own.
  if (live == b.live && !live &&
      ((!same_bytes(b.name.name, name) && b.name.name != decoded(name)) || b.name.parent != parent ||
       b.name.parent_generation != parent_generation))
    b.ambiguous = true;
}

const ExtJournalNames::Stamp* ExtJournalNames::stamp(uint64_t inode) const {
  if (inode == 0 || table_.empty()) return nullptr;
  const size_t mask = table_.size() - 1;
  for (size_t at = std::hash<uint64_t>()(inode * 0x9E3779B97F4A7C15ull) & mask;; at = (at + 1) & mask) {
    if (table_[at].first == inode) return &table_[at].second;
    if (table_[at].first == 0) return nullptr;
  }
}

const ExtJournalName* ExtJournalNames::find(uint64_t n, uint32_t generation) const {
  const auto it = names_.find({n, generation});
  if (it == names_.end() || it->second.ambiguous) return nullptr;
  return &it->second.name;
}

}  // namespace zelto
