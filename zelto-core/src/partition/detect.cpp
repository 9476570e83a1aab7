#include "partition/detect.hpp"

#include <array>

#include "partition/guid.hpp"

namespace zelto {

namespace {

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The volume GUIDs a BitLocker boot sector carries at byte 424: the regular
// one and the one of BitLocker To Go (whose boot sector otherwise looks FAT).
constexpr auto kBitLockerGuid = guid_bytes("4967D63B-2E29-4AD8-8399-F6A339E3D001");
constexpr auto kBitLockerToGoGuid = guid_bytes("92A84D3B-DD80-4D0E-9E4E-B1E3284EAED8");

constexpr uint32_t kMdMagic = 0xA92B4EFC;

// Where an HFS master directory block (at 1024) keeps the signature of the
// volume embedded in it: past kMinDetectBytes, where bytes_at's own bounds
// check answers no for a shorter block.
constexpr size_t kHfsEmbedSignatureAt = 1024 + 124;

std::optional<VolumeGuess> guess(FsKind kind, std::optional<uint64_t> size) {
  return VolumeGuess{kind, size};
}

}  // namespace

std::optional<VolumeGuess> fat_kind_from_boot(ByteSpan b) {
  if (b.size() < 512) return std::nullopt;
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  const uint64_t bytes_per_sector = le16(b, 11);
  if (!is_pow2(bytes_per_sector) || bytes_per_sector < 512 || bytes_per_sector > 4096) return std::nullopt;
  const uint64_t reserved = le16(b, 14);
  if (reserved == 0) return std::nullopt;
  const uint64_t per_cluster = b[13];
  if (!is_pow2(per_cluster)) return std::nullopt;
  const uint64_t fats = b[16];
  if (fats != 1 && fats != 2) return std::nullopt;
  const uint16_t total16 = le16(b, 19);
  const uint64_t total = total16 != 0 ? total16 : le32(b, 32);
  if (total == 0) return std::nullopt;
  const uint16_t per_fat16 = le16(b, 22);
  const uint64_t per_fat = per_fat16 != 0 ? per_fat16 : le32(b, 36);
  if (per_fat == 0) return std::nullopt;

  const uint64_t root_entries = le16(b, 17);
  const uint64_t root_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
  const uint64_t meta = reserved + fats * per_fat + root_sectors;
  const uint64_t data = total > meta ? total - meta : 0;
  const uint64_t clusters = data / per_cluster;

  FsKind kind;
  // FAT32 is told by its boot sector's shape, never by the cluster count.
  if (per_fat16 == 0 && root_entries == 0) kind = FsKind::Fat32;
  else if (clusters < 4085) kind = FsKind::Fat12;
  else kind = FsKind::Fat16;
  return VolumeGuess{kind, total * bytes_per_sector};
}

std::optional<VolumeGuess> detect_fs_kind(ByteSpan b) {
  if (b.size() < kMinDetectBytes) return std::nullopt;
  // Every offset below lies under kMinDetectBytes, so the bounds-checked reads
  // cannot fail (bytes_at answers no for the one HFS field beyond).

  // exFAT and NTFS share the OEM-name field; a failing one of them goes on
  // with the LVM label test.
  if (bytes_at(b, 3, "EXFAT   ")) {
    const unsigned shift = b[108];
    if (shift >= 9 && shift <= 12) return guess(FsKind::Exfat, le64(b, 72) << shift);
  } else if (bytes_at(b, 3, "NTFS    ")) {
    const uint64_t bps = le16(b, 11);
    if (is_pow2(bps) && bps >= 512 && bps <= 4096 && b[13] != 0) {
      return guess(FsKind::Ntfs, bps * (le64(b, 40) + 1));
    }
  }

  if (bytes_at(b, 512, "LABELONE")) return guess(FsKind::Lvm, std::nullopt);

  if (bytes_at(b, 0, "XFSB")) {
    const uint64_t block = be32(b, 4);
    if (is_pow2(block) && block >= 512 && block <= 65536) return guess(FsKind::Xfs, block * be64(b, 8));
    // "XFSB" at 0 is not the md magic, so the RAID test is passed over.
  } else if (le32(b, 0) == kMdMagic) {
    return guess(FsKind::Raid, std::nullopt);
  }

  if (bytes_at(b, 3, "ReFS") && bytes_at(b, 16, "FSRS")) {
    return guess(FsKind::Refs, le64(b, 24) * uint64_t{le32(b, 32)});
  }
  if (b[88] == 'C' && b[89] == 'S' && b[10] == 0x10) return guess(FsKind::CoreStorage, le64(b, 64));
  if (bytes_at(b, 3, "-FVE-FS-") || bytes_at(b, 424, ByteSpan(kBitLockerGuid)) ||
      bytes_at(b, 424, ByteSpan(kBitLockerToGoGuid))) {
    return guess(FsKind::BitLocker, std::nullopt);
  }
  static constexpr std::array<uint8_t, 6> kLuks = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
  if (bytes_at(b, 0, ByteSpan(kLuks))) return guess(FsKind::Luks, std::nullopt);

  if (bytes_at(b, 32, "NXSB")) {
    return guess(FsKind::Apfs, uint64_t{le32(b, 36)} * le64(b, 40));
  }
  // An APFS container superblock decides alone: what follows are the tests it
  // could be mistaken for, and they run only without it.
  if (bytes_at(b, 1024, "H+") || bytes_at(b, 1024, "HX")) return guess(FsKind::HfsPlus, std::nullopt);
  // An HFS+ volume inside an HFS wrapper, as older Macs formatted disks: an
  // HFS master directory block whose embedded-volume signature is HFS+. The
  // HFS+ reader finds the embedded volume itself. (A plain HFS volume, which
  // no reader reads, goes on to the later tests.)
  if (bytes_at(b, 1024, "BD") && bytes_at(b, kHfsEmbedSignatureAt, "H+")) {
    return guess(FsKind::HfsPlus, std::nullopt);
  }
  if (b[1080] == 0x53 && b[1081] == 0xEF) {
    const uint32_t exponent = le32(b, 1048);
    if (exponent <= 6) return guess(FsKind::Ext, uint64_t{le32(b, 1028)} << (exponent + 10));
  }
  return fat_kind_from_boot(b);
}

std::optional<std::string> encryption_scheme(FsKind kind) {
  switch (kind) {
    case FsKind::BitLocker:
      return "BitLocker";
    case FsKind::Luks:
      return "LUKS";
    case FsKind::CoreStorage:
      return "FileVault 2";
    default:
      return std::nullopt;
  }
}

}  // namespace zelto
