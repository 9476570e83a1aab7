#pragma once
// Byte builders for NTFS test volumes: master-file-table records with their
// attributes and update-sequence fixup, mapping-pairs lists, and a small
// volume (boot sector, a contiguous $MFT, its mirror) to place records in.
// Everything is built from the on-disk layout, field by field, so tests can
// damage any byte they like.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

// One run for a mapping-pairs list: an absolute cluster, or none for a hole.
struct RunSpec {
  std::optional<int64_t> cluster;
  uint64_t length = 0;
};
// The mapping pairs of `runs` (deltas between absolute clusters, smallest
// field sizes), ending with the 0 header.
Bytes encode_runs(const std::vector<RunSpec>& runs);

// FILETIME of Unix seconds.
uint64_t filetime(int64_t unix_seconds);

// Record flags.
inline constexpr uint16_t kInUse = 1;
inline constexpr uint16_t kDirectory = 2;

// Name spaces of $FILE_NAME.
inline constexpr uint8_t kPosix = 0;
inline constexpr uint8_t kWin32 = 1;
inline constexpr uint8_t kDos = 2;
inline constexpr uint8_t kWin32Dos = 3;

class MftRecordBuilder {
 public:
  explicit MftRecordBuilder(uint16_t flags = kInUse) : flags_(flags) {}

  MftRecordBuilder& flags(uint16_t f) { flags_ = f; return *this; }
  MftRecordBuilder& base_reference(uint64_t ref) { base_ = ref; return *this; }
  // $STANDARD_INFORMATION with the four FILETIMEs (created, altered, changed, read).
  MftRecordBuilder& standard_info(uint64_t created, uint64_t modified, uint64_t changed, uint64_t accessed);
  // $FILE_NAME: parent reference (record number; the sequence number 1 is added), name, namespace.
  MftRecordBuilder& file_name(uint64_t parent, const std::u16string& name, uint8_t ns = kWin32);
  // A resident $DATA (unnamed unless `stream` is given).
  MftRecordBuilder& data_resident(const Bytes& value, const std::u16string& stream = u"");
  // A non-resident $DATA with these mapping pairs.
  MftRecordBuilder& data_runs(const Bytes& pairs, uint64_t real_size, uint16_t attr_flags = 0, uint64_t lowest_vcn = 0,
                              const std::u16string& stream = u"");
  MftRecordBuilder& attribute_list();
  // Any attribute, header included, as given (its length is padded to 8).
  MftRecordBuilder& raw(const Bytes& attribute);
  // Bytes written at an offset of the record after the attributes, before the
  // update sequence is applied.
  MftRecordBuilder& poke(size_t offset, const Bytes& bytes);

  // The record: header, attributes, end marker; bytes in use filled in; the
  // update sequence (number `usn`) applied with the given sector stride.
  Bytes build(size_t size = 1024, size_t sector = 512, uint16_t usn = 1) const;

 private:
  uint16_t flags_;
  uint64_t base_ = 0;
  std::vector<Bytes> attributes_;
  std::vector<std::pair<size_t, Bytes>> pokes_;
};

// A test volume: a boot sector, a contiguous $MFT of `mft_records` slots at
// `mft_cluster` described by record 0, and a mirror of the first four records
// at `mirror_cluster`. Records are placed by number; `finish` writes record 0
// (unless one was placed) and the mirror.
struct NtfsVolumeSpec {
  uint64_t size = 4 << 20;
  uint16_t bytes_per_sector = 512;
  uint8_t sectors_per_cluster = 8;  // the raw boot-sector byte
  int8_t clusters_per_record = -10;  // the raw boot-sector byte
  uint64_t mft_cluster = 16;
  uint64_t mirror_cluster = 8;
  uint64_t mft_records = 64;
};

class NtfsVolume {
 public:
  explicit NtfsVolume(NtfsVolumeSpec shape = {});

  uint64_t cluster_size() const;
  uint64_t record_size() const;
  uint64_t cluster_offset(uint64_t cluster) const { return cluster * cluster_size(); }
  uint64_t record_offset(uint64_t n) const { return cluster_offset(spec_.mft_cluster) + n * record_size(); }

  // Places a built record into slot n of the $MFT.
  void put(uint64_t n, const Bytes& record);
  // Writes raw bytes anywhere.
  void write(uint64_t offset, ByteSpan bytes);
  // The default record 0 (in use, runs over the contiguous $MFT) in slot 0
  // when no record 0 was placed, and the mirror copy of slots 0 to 3.
  Bytes finish();

  // The record-0 builder the volume uses by default.
  MftRecordBuilder mft_record() const;

 private:
  NtfsVolumeSpec spec_;
  Bytes image_;
  bool has_record0_ = false;
};

}  // namespace zelto::test
