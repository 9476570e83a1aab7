#pragma once
// The record layer of the HFS+ reader: a fork's extents and bytes, the
// records of a B-tree node, catalog names, catalog leaf records turned into
// file records and thread entries, and the plausible deleted records left in
// the free space at the end of a leaf node. All integers are big-endian.
// Nothing here reports an error: whatever fails a check adds nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto::hfs {

struct ForkExtent {
  uint32_t start = 0;  // allocation block
  uint32_t count = 0;
  bool operator==(const ForkExtent&) const = default;
};

struct Fork {
  uint64_t logical_size = 0;
  uint32_t total_blocks = 0;
  // The descriptors with a non-zero count, in their order (an empty one
  // does not end the list).
  std::vector<ForkExtent> extents;
};

// The 80 bytes of fork data at `at` (fewer bytes give an empty fork).
Fork fork_extents(ByteSpan bytes, size_t at = 0);

// Where the volume lies and how its blocks are sized.
struct Geometry {
  const ByteSource* source = nullptr;
  uint64_t offset = 0;      // the volume's first byte on the source
  uint64_t block_size = 0;  // a power of two, at least 512
};

// `length` bytes at `offset` of the fork's data, through its extents in
// order; no value on a read error, a read that ends early or extents that
// do not cover the range.
std::optional<Bytes> read_fork(const Geometry& g, const Fork& fork, uint64_t offset, uint64_t length);

// A record's place in its node: [begin, end).
struct RecordSpan {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const RecordSpan&) const = default;
};
// The records of a B-tree node, by the offsets stored backwards from its end.
std::vector<RecordSpan> node_records(ByteSpan node);

// A catalog name: UTF-16 big-endian, an unpaired surrogate as U+FFFD; "/"
// becomes "_" and then ":" becomes "/" (the volume stores the path
// separator of the system that shows the names as ":").
std::string name_of(ByteSpan bytes);

struct FileRecord {
  std::string name;
  uint32_t parent = 0;
  uint32_t file_id = 0;
  Fork data;
  uint32_t created = 0;   // seconds since 1904-01-01, 0 when unset
  uint32_t modified = 0;
  uint32_t accessed = 0;
  bool deleted = false;
};

// Catalog node id → (parent id, name), from thread records; the first seen
// for an id stays.
using Threads = std::unordered_map<uint32_t, std::pair<uint32_t, std::string>>;

// One catalog leaf record: a file record (file id from 16 to below `bound`)
// is appended to `files`, a thread record fills `threads`; anything else
// adds nothing.
void catalog_record(ByteSpan record, uint32_t bound, bool deleted, std::vector<FileRecord>& files,
                    Threads& threads);

// The plausible records in the free space of a leaf node (from its free-space
// offset to its offset table), each handed to catalog_record as deleted.
void scan_slack(ByteSpan node, uint32_t bound, std::vector<FileRecord>& files, Threads& threads);

}  // namespace zelto::hfs
