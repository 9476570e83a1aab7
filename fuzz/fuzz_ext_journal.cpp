// The ext journal scan over a volume in memory: 1 KiB blocks, an inode table
// at blocks 5 to 8 (32 inodes) and a journal of 32 blocks at blocks 20 to
// 51. The first byte gives the journal's features (64-bit numbers, checksum
// v2 or v3: the three tag sizes) and its first log block; the rest is cut
// into 96-byte pieces, one at the start of each journal block from block 1
// on. A piece whose first byte is odd becomes a descriptor (magic and block
// type stamped, its bytes from the sequence number on kept), so the fuzzer
// spends its time on tags, wrapping and sequence order. The journal's block list also comes from the
// input's second byte: contiguous, or every block repeated (a damaged map).
// The journal is also read for the names of folders' files. Nothing may
// crash or hang, every copy must be one inode record long, and a name found
// must name an inode of the volume in a folder of the volume.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/ext/journal.hpp"
#include "fs/ext/journal_names.hpp"
#include "fuzz_support.hpp"

namespace fuzz_ext_journal_local {

using zelto::Bytes;

using zelto::fuzz::check;
using zelto::fuzz::put16;
using zelto::fuzz::put32;

void put_be32(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

constexpr size_t kBs = 1024;
constexpr size_t kJournal = 20;
constexpr size_t kJournalLen = 32;

ZELTO_FUZZ_TARGET(fuzz_ext_journal) {
  if (size < 2) return 0;
  Bytes s(64 * kBs, 0);
  const size_t sb = 1024;
  put32(s, sb + 0, 32);
  put32(s, sb + 4, 64);
  put32(s, sb + 20, 1);
  put32(s, sb + 32, 8192);
  put32(s, sb + 40, 32);
  put16(s, sb + 56, 0xEF53);
  put32(s, sb + 76, 1);
  put16(s, sb + 88, 128);
  put32(s, 2 * kBs + 8, 5);
  const size_t j = kJournal * kBs;
  put_be32(s, j, 0xC03B3998);
  put_be32(s, j + 4, 4);
  put_be32(s, j + 12, kBs);
  put_be32(s, j + 16, kJournalLen);
  put_be32(s, j + 20, data[0] >> 4);
  const uint32_t features[] = {0, 0x2, 0x8, 0x10 | 0x2};
  put_be32(s, j + 40, features[data[0] & 3]);
  constexpr size_t kPiece = 96;
  for (size_t k = 1, i = 2; k < kJournalLen && i < size; ++k, i += kPiece) {
    const size_t at = j + k * kBs;
    const size_t n = std::min(kPiece, size - i);
    std::copy(data + i, data + i + n, s.begin() + static_cast<ptrdiff_t>(at));
    if (data[i] & 1) {
      put_be32(s, at, 0xC03B3998);
      put_be32(s, at + 4, 1);
    }
  }

  const auto volume = zelto::ext_read_groups(std::make_shared<zelto::MemorySource>(std::move(s)), 0);
  check(volume.has_value());
  std::vector<uint64_t> blocks;
  for (size_t i = 0; i < kJournalLen; ++i) blocks.push_back(kJournal + ((data[1] & 1) ? i / 2 : i));
  for (const auto& [n, copies] : zelto::ext_journal_scan(*volume, blocks, {})) {
    check(n >= 1 && n <= 32 + 128);
    for (const Bytes& rec : copies) check(rec.size() == 128);
  }
  // The same journal read for names: folder records among the copies map
  // (through their extent trees or block maps, inner blocks as the journal
  // logged them) the directory blocks logged beside them.
  const std::vector<zelto::JournalTag> tags = zelto::ext_journal_tags(*volume, blocks, {});
  zelto::ExtJournalNames names(*volume, blocks, tags);
  const zelto::JournalCopies copies = zelto::ext_journal_copies(*volume, blocks, tags, {}, names.watch());
  for (const auto& [n, recs] : copies)
    for (const Bytes& rec : recs)
      if (const zelto::ExtJournalName* j = names.find(n, zelto::ext_inode_generation(rec)))
        check(!j->name.empty() && j->parent >= 1 && j->parent <= 32 + 128);
  return 0;
}

}  // namespace fuzz_ext_journal_local
