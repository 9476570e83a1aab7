// Arbitrary bytes as one APFS B-tree node (the first byte picks the fixed
// entry sizes the caller passes), each entry then collected as a file-system
// record; and the bytes split into one key and one value for the record
// parser alone. Nothing may crash or read outside the input; every entry
// must lie inside the node.

#include <cstddef>
#include <cstdint>

#include "fs/apfs/object.hpp"
#include "fuzz_support.hpp"

namespace fuzz_apfs_node_local {

ZELTO_FUZZ_TARGET(fuzz_apfs_node) {
  if (size < 2) return 0;
  const zelto::Bytes node(data + 1, data + size);
  const bool fs_tree = (data[0] & 1) != 0;
  zelto::ApfsFileTable files;
  zelto::ApfsExtentTable extents;
  if (const auto n = zelto::apfs_parse_node(node, fs_tree ? 16 : 0, fs_tree ? 16 : 0)) {
    zelto::fuzz::check(n->entries.size() <= node.size() / 4);
    for (const auto& [key, value] : n->entries) {
      zelto::fuzz::check(key.empty() || (key.data() >= node.data() && key.data() + key.size() <= node.data() + node.size()));
      zelto::fuzz::check(value.empty() ||
                         (value.data() >= node.data() && value.data() + value.size() <= node.data() + node.size()));
      zelto::apfs_collect_record(files, extents, key, value);
    }
  }
  const size_t split = std::min<size_t>(data[0], size - 1);
  zelto::apfs_collect_record(files, extents, zelto::ByteSpan(data + 1, split),
                             zelto::ByteSpan(data + 1 + split, size - 1 - split));
  return 0;
}

}  // namespace fuzz_apfs_node_local
