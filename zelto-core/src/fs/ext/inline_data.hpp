#pragma once
// Data an ext4 inode holds itself (the inline_data feature: tiny files and
// folders). The first 60 bytes lie in the inode's block area, the rest in the
// value of its "system.data" extended attribute, which the kernel keeps in
// the extended-attribute area inside the inode record (after the extra inode
// fields). Freeing such an inode leaves its size and bytes in place, so a
// deleted tiny file is still whole in its record. Everything here reads only
// the record given: no answer can be larger than an inode record (at most
// 4096 bytes).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fs/ext/dir.hpp"
#include "fs/ext/volume.hpp"

namespace zelto {

// The attribute name index of "system." names.
inline constexpr uint8_t kExtXattrSystem = 7;

// The value of the extended attribute (index, name) stored inside a whole
// inode record, or nothing: a record without an extra-fields area, a wrong
// area magic, an entry that leaves the record, or a value kept elsewhere (in
// another inode or an attribute block).
std::optional<ByteSpan> ext_inode_xattr(ByteSpan record, uint8_t index, std::string_view name);

// The bytes of an inline-data inode (the flag is the caller's to check):
// its first `inode.size` bytes, from the block area and the "system.data"
// value. Nothing when the record holds fewer bytes than the size claims.
std::optional<Bytes> ext_inline_data(ByteSpan record, const ExtInode& inode);

// The entries of an inline folder: after the parent's inode number (the
// first 4 bytes of the block area) the rest of the block area and the
// "system.data" value are each a run of directory entries, the deleted ones
// left in slack included. There are no "." and ".." entries.
void ext_inline_dir_entries(ByteSpan record, const ExtInode& inode, uint64_t highest_inode,
                            std::vector<ExtDirEntry>& out);

}  // namespace zelto
