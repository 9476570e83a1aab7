#pragma once
// The outcome of copying found files to a destination folder: RecoverReport
// for one recovery and RecoveredFile for each file placed there.
//
// Forms: a RecoveredFile is the `file` member of every recovery journal line
// (compact text, read back from text); a RecoverReport is answered in the
// status of a recovery job and placed in the manifest (as a value, so its
// keys come out in byte order), and a scan's reports are stored in its
// sessions (compact text, read back from text). null is refused everywhere,
// also where an absent key has a default (md5, sha1, skipped).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "types/enums.hpp"
#include "types/record.hpp"

namespace zelto {

struct RecoveredFile {
  uint64_t id = 0;     // the found file copied
  std::string path;    // relative to the destination, parts joined by "/"
  uint64_t size = 0;   // bytes
  std::string sha256;  // of the bytes written, lower-case hex
  std::string md5;     // empty when a record was read without it
  std::string sha1;    // likewise
  Confidence confidence = Confidence::Low;
  Origin origin = Origin::Ntfs;
  bool partial = false;  // the confidence was low: the copy may be incomplete
  bool operator==(const RecoveredFile&) const = default;
};

// A found file whose writing failed: its id and the error text. Always a
// two-element array in JSON.
using RecoverFailure = std::pair<uint64_t, std::string>;

struct RecoverReport {
  std::string destination;
  // Every file in the destination at the end: written now or kept from an
  // earlier run into the same destination.
  std::vector<RecoveredFile> recovered;
  std::vector<RecoverFailure> failed;
  uint64_t total_bytes = 0;  // sum of the recovered sizes
  bool cancelled = false;    // stopped before every chosen file was handled
  uint64_t skipped = 0;      // entries of `recovered` kept from an earlier run
  bool operator==(const RecoverReport&) const = default;
};

template <>
struct Record<RecoveredFile> {
  static constexpr std::string_view expecting = "struct RecoveredFile";
  static constexpr auto fields = std::tuple{
      field("id", &RecoveredFile::id),
      field("path", &RecoveredFile::path),
      field("size", &RecoveredFile::size),
      field("sha256", &RecoveredFile::sha256),
      field("md5", &RecoveredFile::md5).or_default(),
      field("sha1", &RecoveredFile::sha1).or_default(),
      field("confidence", &RecoveredFile::confidence),
      field("origin", &RecoveredFile::origin),
      field("partial", &RecoveredFile::partial),
  };
};

template <>
struct Record<RecoverReport> {
  static constexpr std::string_view expecting = "struct RecoverReport";
  static constexpr auto fields = std::tuple{
      field("destination", &RecoverReport::destination),
      field("recovered", &RecoverReport::recovered),
      field("failed", &RecoverReport::failed),
      field("total_bytes", &RecoverReport::total_bytes),
      field("cancelled", &RecoverReport::cancelled),
      field("skipped", &RecoverReport::skipped).or_default(),
  };
};

// Forms instantiated once in recovery.cpp.
extern template RecoveredFile decode_from<RecoveredFile>(JsonReader&);
extern template RecoveredFile decode_text<RecoveredFile>(std::string_view);
extern template void encode_compact<RecoveredFile>(const RecoveredFile&, std::string&);
extern template RecoverReport decode_from<RecoverReport>(JsonReader&);
extern template RecoverReport decode_text<RecoverReport>(std::string_view);
extern template void encode_compact<RecoverReport>(const RecoverReport&, std::string&);
extern template nlohmann::json encode_value<RecoverReport>(const RecoverReport&);
extern template std::vector<RecoverReport> decode_from<std::vector<RecoverReport>>(JsonReader&);
extern template void encode_compact<std::vector<RecoverReport>>(const std::vector<RecoverReport>&, std::string&);

}  // namespace zelto
