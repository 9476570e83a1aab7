#pragma once
// One NTFS master-file-table record, taken apart as far as the volume reader
// needs it: in-use and directory flags, the standard times, one name with its
// parent folder, where the unnamed data stream lies, and whether the record
// spills into an attribute list. Pure functions over bytes already in memory;
// a record they refuse is simply absent from the reader's view.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "source/binary.hpp"

namespace zelto {

// One run of a non-resident attribute.
struct DataRun {
  // False for a sparse run (a run header without an offset field); `cluster`
  // then carries the running value of the previous run and means nothing.
  bool has_cluster = false;
  int64_t cluster = 0;     // absolute logical cluster number of the first cluster
  uint64_t first_vcn = 0;  // sum of the lengths of all earlier runs
  uint64_t length = 0;     // in clusters
  bool operator==(const DataRun&) const = default;
};

// The unnamed $DATA stream stored as cluster runs.
struct MftRuns {
  std::vector<DataRun> runs;
  uint64_t real_size = 0;  // bytes
  bool compressed_or_encrypted = false;
  bool operator==(const MftRuns&) const = default;
};

struct MftRecord {
  // Unix seconds from $STANDARD_INFORMATION.
  std::optional<int64_t> modified;
  std::optional<int64_t> created;
  std::optional<int64_t> accessed;
  std::optional<std::string> name;  // the chosen $FILE_NAME name, decoded to UTF-8
  uint8_t name_namespace = 0;       // 0 POSIX, 1 Win32, 3 Win32 and DOS
  uint64_t parent = 0;              // record number of the parent folder; 0 while no name
  // No unnamed data stream, its resident bytes, or its runs.
  std::variant<std::monostate, Bytes, MftRuns> data;
  bool in_use = false;
  bool directory = false;
  bool has_attribute_list = false;
};

// Parses one whole record (256 to 65536 bytes). The update-sequence fixup is
// applied to `record` in place, with `sector_size` (the volume's bytes per
// sector) as its stride; a stride below 2 cannot protect anything and the
// record is refused. Refused: bad signature or update-sequence array, a torn
// sector, an extension record.
std::optional<MftRecord> parse_mft_record(std::span<uint8_t> record, uint64_t sector_size);

// Turns a mapping-pairs list into cluster runs; stops at the first header it
// does not accept (end marker, bad field sizes, truncation, a cluster number
// that would go negative or overflow).
std::vector<DataRun> decode_data_runs(ByteSpan pairs);

// UTF-16LE bytes to UTF-8: a final odd byte is ignored, an unpaired surrogate
// becomes U+FFFD, nothing is trimmed (a NUL unit stays).
std::string utf16le_name(ByteSpan bytes);

// FILETIME (100 ns ticks since 1601) to Unix seconds; times before
// 1970-01-01 00:00:01 are absent.
std::optional<int64_t> filetime_to_unix(uint64_t filetime);

}  // namespace zelto
