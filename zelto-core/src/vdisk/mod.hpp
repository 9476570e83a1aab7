#pragma once
// Virtual-disk images (QCOW2, VMDK, VHD, VHDX, DMG) read as the disks they
// hold: which kind a file is, the hand-over to the kind's reader, and what
// the kinds share, namely parent images of differencing disks, the paths
// those parents are looked for at, and the guards against oversized tables.
//
// Paths stored in an image (a parent's name, an extent file) are outside
// input. A parent or extent is opened only when it is a regular file that,
// links resolved, lies in the folder of the image the examiner opened or
// below it, and never in the system's own folders: a crafted image cannot
// pull a device node, the host's secrets or another case's files into the
// evidence.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

// Where the parents and extents of one opened image may lie: the resolved
// folder of that image and the folders below it. No request names other
// places. Whatever the image's folder, nothing under /etc, /proc, /sys, /dev,
// /boot or /run (removable media under /run/media and the user's mounted
// shares under /run/user/<uid>/gvfs apart) is admitted, nothing under /root
// unless the image lies in a folder below /root, and an image lying in "/"
// itself admits only the files beside it.
struct ImageReach {
  std::string root;
  // Builds the reach of an image the examiner opened.
  static ImageReach of_image(const std::string& path);
  // Whether the reach holds `resolved` (an absolute path, links already
  // resolved); looks at the text only.
  bool holds(std::string_view resolved) const;
  // The resolved path of `path` when it is a regular file the reach holds;
  // no value when it is missing, of another type, or elsewhere.
  std::optional<std::string> admit(const std::string& path) const;
  // Why `path` (which exists) is not admitted, for the examiner: it is no
  // regular file, or lies outside the image's folder.
  std::string refusal(const std::string& path) const;
};

// A virtual disk opened: its reader (short reads allowed) and its kind.
struct VirtualDisk {
  std::unique_ptr<ByteSource> source;
  ImageKind kind;
};

// The kind the first bytes (up to 96) and, for the trailer-marked kinds, the
// last 512 bytes of the file say; no value when it is no virtual disk. A read
// error counts as no match.
std::optional<ImageKind> detect_image_kind(const ByteSource& file, ByteSpan header);

// Parent images below the opened one at most (limits::kMaxImageChain).
inline constexpr const char* kChainTooLongText = "cadeia de discos pai longa demais ou circular";

// Opens `path` as a virtual disk at `depth` (0 for the image the examiner
// opened). No value when the file is no virtual disk (it then opens as a
// plain file). Throws CoreError:
// the file's open error (I/O), or a message "{KIND} {path}: {cause}".
std::optional<VirtualDisk> open_virtual_disk(const std::string& path, unsigned depth = 0);
std::optional<VirtualDisk> open_virtual_disk(const std::string& path, unsigned depth, const ImageReach& reach);

// The candidate paths of a parent from the names a child stores, in order and
// without repeats; `folder` is the child's folder ("." when it has none).
std::vector<std::string> parent_path_candidates(const std::string& folder, const std::vector<std::string>& names);

// The parent at the first candidate that is admitted (a regular file within
// the reach); later candidates are not tried even if that one fails to open.
// raw_only opens it as plain bytes without detection. Throws CoreError (I/O,
// invalid data): the parent's own error as text, the chain text, or
// "disco pai não encontrado (procurado: {candidates})".
std::unique_ptr<ByteSource> open_parent_disk(const std::vector<std::string>& candidates, unsigned depth,
                                             bool raw_only, const ImageReach& reach);

// count, or the I/O error "{table} grande demais ({count} entradas)" when the
// table would exceed limits::kMaxTableBytes.
uint64_t check_table_size(uint64_t count, uint64_t entry_size, const std::string& table_name);

// One integer per whole entry; a trailing partial entry is ignored.
std::vector<uint64_t> be_u32_table(ByteSpan b);
std::vector<uint64_t> le_u32_table(ByteSpan b);
std::vector<uint64_t> le_u64_table(ByteSpan b);
std::vector<uint64_t> be_u64_table(ByteSpan b);

// A fixed-width UTF-16 field up to its first zero unit; unpaired surrogates
// become U+FFFD.
std::string decode_utf16_name(ByteSpan bytes, bool big_endian);

// The folder of a path as the parent search uses it ("." when it has none).
std::string folder_of(const std::string& path);

// Reads the parent at the same virtual offset into all of `out`, zeros past
// its end; without a parent, zeros.
void read_parent(const ByteSource* parent, uint64_t offset, std::span<uint8_t> out);

// Where the parent of a differencing disk of `size` bytes may hold data from
// `offset` on (its next_data); `size` when there is no parent or nothing
// more in it. A child's unallocated blocks read the parent: where the child
// holds no data of its own, its data resumes at the earlier of its own next
// allocated block and this.
uint64_t parent_next_data(const ByteSource* parent, uint64_t offset, uint64_t size);

// The run of equal bits in a sector bitmap that starts at bit `first`, at
// most through bit `last`: whether those sectors are present, and one past
// the run's last bit (it may reach beyond `last`). The bitmap's bytes lie at
// `bitmap_at` in `file`; bit 0 of a byte is its most significant bit when
// `msb_first`. Reads only the bytes the run covers, in pieces that start
// small and grow. A bitmap past the end of the file is "fim da origem".
struct BitRun {
  bool present = false;
  uint64_t end = 0;
};
BitRun bitmap_run(const ByteSource& file, uint64_t bitmap_at, uint64_t first, uint64_t last, bool msb_first);

}  // namespace zelto
