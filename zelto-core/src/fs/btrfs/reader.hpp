#pragma once
// The Btrfs reader of the scan. Btrfs writes every changed tree block to a
// new place and leaves the old one behind until its space is reused, so the
// metadata chunks still hold older copies of file-tree leaves. The reader
// learns from the current file trees which files exist, scans the metadata
// chunks for older leaves, and lists the files that only those older leaves
// know, with their data as runs or (compressed, inline, holes) as pieces. It
// also reports the free parts of the data chunks, which the scan carves.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "fs/btrfs/tree.hpp"
#include "fs/fs_ctx.hpp"

namespace zelto {

inline constexpr const char* kBtrfsRaidWarning =
    "Btrfs em RAID 0/10/5/6: a leitura de metadados ainda não suporta esses perfis; usando só assinaturas.";
inline constexpr const char* kBtrfsFreeNote = "versão antiga da árvore do Btrfs; blocos de dados livres";
inline constexpr const char* kBtrfsAllocatedNote =
    "versão antiga do Btrfs; alguns blocos ainda constam como alocados (podem ser de outro arquivo)";
inline constexpr const char* kBtrfsIncompleteNote = "faltam trechos do arquivo na versão antiga da árvore";
inline constexpr const char* kBtrfsLostFolder = "(pasta perdida)";

// Item types of a file tree that the reader reads.
inline constexpr uint8_t kBtrfsInodeItem = 1;
inline constexpr uint8_t kBtrfsInodeRef = 12;
inline constexpr uint8_t kBtrfsExtentData = 108;
// The root directory of every file tree.
inline constexpr uint64_t kBtrfsRootDir = 256;

// What older leaves say about one inode of one tree.
struct BtrfsInodeRecord {
  bool has_inode = false;
  uint64_t generation = 0;
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t otime = 0;  // creation time; the change time is not "created" and is not kept
  std::map<uint64_t, std::string> refs;  // parent directory inode -> name
  // file offset -> (generation of the leaf it came from, the item's bytes)
  std::map<uint64_t, std::pair<uint64_t, Bytes>> extents;
};

using BtrfsInodeKey = std::pair<uint64_t, uint64_t>;  // (tree id, inode number)
using BtrfsInodeMap = std::map<BtrfsInodeKey, BtrfsInodeRecord>;

// Merges one leaf item into the map: an inode item unless a newer one (by
// the inode's own generation) is recorded, a reference by its parent, a file
// extent by its file offset unless one from a newer leaf is recorded. Other
// items are ignored.
void btrfs_leaf_items(BtrfsInodeMap& map, uint64_t tree, uint64_t generation, const BtrfsKey& key, ByteSpan data);
// The same into one inode's record.
void btrfs_leaf_item(BtrfsInodeRecord& record, uint64_t generation, const BtrfsKey& key, ByteSpan data);

// Items of older leaves gathered flat (their bytes in one growing buffer, no
// allocation per item) and merged into the map in one sorted sweep: the map
// ends as if each item had been merged, in the order added, by
// btrfs_leaf_items.
class BtrfsStaleItems {
 public:
  void add(uint64_t tree, uint64_t generation, const BtrfsKey& key, ByteSpan data);
  // Merges what was added since the last merge, then forgets it.
  void merge_into(BtrfsInodeMap& map);
  // Bytes held: the caller merges when they grow large.
  size_t bytes() const { return arena_.size() + items_.size() * sizeof(Item); }

 private:
  struct Item {
    uint64_t tree;
    BtrfsKey key;
    uint64_t generation;
    size_t at;  // in arena_
    size_t len;
    size_t seq;  // order added
  };
  std::vector<Item> items_;
  Bytes arena_;
};

// What the current trees say, kept small: which inodes exist, and the
// reference of each directory (needed for the folders of older files). A
// volume with millions of live files holds one small entry for each.
class BtrfsLiveInodes {
 public:
  void add(uint64_t tree, const BtrfsKey& key, ByteSpan data);
  bool contains(const BtrfsInodeKey& k) const { return exists_.count(k) != 0; }
  // A directory's reference (parent, name), when one was seen.
  const std::pair<uint64_t, std::string>* ref(const BtrfsInodeKey& k) const;

 private:
  struct Hash {
    size_t operator()(const BtrfsInodeKey& k) const noexcept {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  std::unordered_map<BtrfsInodeKey, bool, Hash> exists_;  // -> known not to be a directory
  std::unordered_map<BtrfsInodeKey, std::pair<uint64_t, std::string>, Hash> refs_;
};

// Where an older file's bytes lie.
struct BtrfsData {
  DataLoc data;
  bool complete = true;
  bool some_allocated = false;
};

// The file's data from its extents in file order; `allocated` is the extent
// tree's ranges (normalised). No value when inline data cannot be
// decompressed.
std::optional<BtrfsData> btrfs_data_location(const BtrfsVolume& volume, const BtrfsInodeRecord& record,
                                             const std::vector<Extent>& allocated);
// The same, moving uncompressed inline bytes out of the record instead of
// copying them (the record's extents are left unspecified).
std::optional<BtrfsData> btrfs_data_location(const BtrfsVolume& volume, BtrfsInodeRecord&& record,
                                             const std::vector<Extent>& allocated);

// The folder of directory `dir` in `tree`, names from the older map first,
// then from the current trees; without a leading slash, "" for the root.
std::string btrfs_path_of(const BtrfsInodeMap& older, const BtrfsLiveInodes& current, uint64_t tree, uint64_t dir);

// Where each subvolume hangs: what the current root tree says, else what
// the newest older root-tree leaf said (a subvolume deleted since).
class BtrfsSubvolumes {
 public:
  void add_current(uint64_t tree, BtrfsSubvolumePlace place) { current_.try_emplace(tree, std::move(place)); }
  void add_older(uint64_t generation, uint64_t tree, BtrfsSubvolumePlace place);
  const BtrfsSubvolumePlace* place(uint64_t tree) const;

 private:
  std::map<uint64_t, BtrfsSubvolumePlace> current_;
  std::map<uint64_t, std::pair<uint64_t, BtrfsSubvolumePlace>> older_;  // -> (leaf generation, place)
};

// The folder of a file tree's root directory as seen from the top
// subvolume (tree 5), without a leading slash: "" for tree 5, else the
// folders and subvolume names above it, outermost first (a snapshot is a
// subvolume). "(pasta perdida)" heads the path where a subvolume's place is
// unknown, where the subvolumes hang in a loop, or where they nest deeper
// than limits::kMaxBtrfsSubvolumeDepth.
std::string btrfs_subvolume_path(const BtrfsSubvolumes& subvolumes, const BtrfsInodeMap& older,
                                 const BtrfsLiveInodes& current, uint64_t tree);

// Never fails. The stop check is polled after each current file tree and
// before each 8 MiB of metadata scanned.
FsReport scan_btrfs(FsCtx& ctx, uint64_t part_start);

}  // namespace zelto
