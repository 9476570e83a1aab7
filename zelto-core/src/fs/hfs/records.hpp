#pragma once
// The record layer of the HFS+ reader: a fork's extents and bytes, the
// records of a B-tree node, catalog names, catalog leaf records turned into
// file records and thread entries, and the plausible deleted records left in
// the free space at the end of a leaf node. All integers are big-endian.
// Nothing here reports an error: whatever fails a check adds nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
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
// The same into `out` (all of it, or false).
bool read_fork(const Geometry& g, const Fork& fork, uint64_t offset, std::span<uint8_t> out);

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
// The same into `out` (its content replaced), for a caller that decodes many.
void name_of(ByteSpan bytes, std::string& out);

// A name as the catalog stores it (UTF-16BE units), kept in its Catalog.
struct NameRef {
  size_t at = 0;
  uint16_t units = 0;
};
class Catalog;

// A deleted file record, small and flat: its name and its data fork's
// descriptors lie in its Catalog.
struct FileRecord {
  uint64_t logical_size = 0;  // of the data fork
  size_t extents_at = 0;      // the first of its descriptors in the Catalog
  NameRef name;
  uint32_t parent = 0;
  uint32_t file_id = 0;
  uint32_t total_blocks = 0;
  uint32_t created = 0;  // seconds since 1904-01-01, 0 when unset
  uint32_t modified = 0;
  uint32_t accessed = 0;
  uint8_t extent_count = 0;  // descriptors with a non-zero count, in order
};

struct Thread {
  uint32_t id = 0;  // the folder's (or file's) catalog node id
  uint32_t parent = 0;
  NameRef name;
};

// What the record layer gathers from a catalog: the deleted file records in
// the order met, the ids of the live ones, and the thread records. Records
// hold no allocation of their own (their names lie in one buffer), so a
// catalog of millions of records costs a few large blocks of memory.
class Catalog {
 public:
  std::vector<FileRecord> files;  // deleted records
  std::vector<uint32_t> live;     // ids of live file records

  // When set, each deleted file record is handed to it as met instead of
  // being kept in `files`; its descriptors and name are valid during the
  // call only. A reader that takes the records as they come holds none.
  std::function<void(const FileRecord&)> on_deleted;
  // When false, live ids and thread records are passed over: a second walk
  // over nodes whose live ids and threads were gathered already.
  bool gather = true;

  void add_thread(uint32_t id, uint32_t parent, ByteSpan name);
  const std::vector<Thread>& threads() const { return threads_; }
  // The thread record first met for `id`, if any.
  const Thread* thread(uint32_t id) const;
  // Room for what a catalog of this many bytes could hold, set aside at
  // once so the lists are not copied as they grow (untouched room costs no
  // memory).
  void reserve(uint64_t catalog_bytes);

  NameRef add_name(ByteSpan utf16);
  // The data fork's descriptors with a non-zero count, in their order (an
  // empty one does not end the list).
  std::span<const ForkExtent> extents(const FileRecord& f) const {
    return std::span(extents_).subspan(f.extents_at, f.extent_count);
  }
  ByteSpan name_bytes(NameRef n) const { return ByteSpan(names_).subspan(n.at, 2 * size_t{n.units}); }
  std::string name(NameRef n) const { return name_of(name_bytes(n)); }

 private:
  friend void catalog_record(ByteSpan, uint32_t, bool, Catalog&);
  Bytes names_;
  std::vector<ForkExtent> extents_;
  std::vector<Thread> threads_;
  // (id << 32 | place in threads_), ascending: a lookup's first entry for an
  // id is the thread first met. Built on first lookup after a change.
  mutable std::vector<uint64_t> thread_index_;
  mutable bool indexed_ = true;
};

// One catalog leaf record: a file record (file id from 16 to below `bound`)
// is added to the catalog (its id to `live` unless `deleted`), a thread
// record to its threads; anything else adds nothing.
void catalog_record(ByteSpan record, uint32_t bound, bool deleted, Catalog& catalog);

// The plausible records in the free space of a leaf node (from its free-space
// offset to its offset table), each handed to catalog_record as deleted.
void scan_slack(ByteSpan node, uint32_t bound, Catalog& catalog);

}  // namespace zelto::hfs
