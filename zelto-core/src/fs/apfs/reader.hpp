#pragma once
// The APFS reader of the scan. It lists the regular files that a volume's
// current file-system tree no longer holds but that a snapshot, or (in a
// container with a single volume) a stale file-system leaf left anywhere in
// the container, still describes; and it reports the free areas of the
// space manager's bitmaps, which the scan carves. Files of the current trees
// are never listed. Encrypted volumes are only named in a warning.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fs/apfs/object.hpp"
#include "fs/fs_ctx.hpp"

namespace zelto {

// Never fails: data that is not a readable container gives an empty report.
// The stop check is polled after each unencrypted volume and every 4096
// blocks of the stale-leaf pass, which alone reports progress (blocks).
FsReport scan_apfs(FsCtx& ctx, uint64_t start);

struct ApfsVolume {
  std::string name;
  uint64_t omap_block = 0;     // the volume's object map object (physical)
  uint64_t root_tree_id = 0;   // virtual
  uint64_t snap_meta_tree = 0;
  bool encrypted = false;
};

// A volume superblock ("APSB"), or no value.
std::optional<ApfsVolume> apfs_parse_volume(ByteSpan block);

// The file-system entry of an id in the tables a path is built from, or null.
using ApfsView = std::function<const ApfsFileEntry*(uint64_t id)>;
// The folder path of an object whose parent is `parent`: the first parent
// links followed up to the root folder, at most 64 names, "/" for the root.
std::string apfs_path_of(const ApfsView& view, uint64_t parent);

inline constexpr const char* kApfsFreeMapWarning =
    "APFS: não foi possível ler o mapa de espaço livre; a varredura profunda usará todo o volume.";
inline constexpr const char* kApfsOlderNote = "versão antiga da árvore ou instantâneo do APFS";
inline constexpr const char* kApfsCompressedNote =
    "arquivo comprimido pelo macOS (decmpfs): o conteúdo pode estar incompleto";
// The warning for an encrypted volume of this name.
std::string apfs_encrypted_warning(const std::string& volume_name);

}  // namespace zelto
