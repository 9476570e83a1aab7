#pragma once
// Which file system, volume manager, RAID member or encryption container
// begins in a block of bytes, and how large its header says it is. A pure
// function of the bytes: it reads nothing itself, so the partition reader, the
// lost-partition search and the RAID geometry search can all feed it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "source/binary.hpp"
#include "types/enums.hpp"

namespace zelto {

struct VolumeGuess {
  FsKind kind = FsKind::Unknown;
  std::optional<uint64_t> size;  // bytes, as the volume's header states it
  bool operator==(const VolumeGuess&) const = default;
};

// Fewer bytes than this are never judged: the ext superblock's magic lies at
// byte 1080 and must be seen.
inline constexpr size_t kMinDetectBytes = 1100;

// The first bytes of a volume (usually 4 KiB). Nothing for fewer than
// kMinDetectBytes or for bytes no test recognises. Sizes use wrapping 64-bit
// arithmetic: they are what the header claims, not checked against anything.
std::optional<VolumeGuess> detect_fs_kind(ByteSpan bytes);

// The FAT boot-sector rule alone (detect_fs_kind's last test): fat12, fat16 or
// fat32 with total sectors × bytes per sector.
std::optional<VolumeGuess> fat_kind_from_boot(ByteSpan bytes);

// The scheme name shown for an encrypted kind: "BitLocker", "LUKS" or
// "FileVault 2"; nothing for every other kind.
std::optional<std::string> encryption_scheme(FsKind kind);

}  // namespace zelto
