#pragma once
// The two small records a case-report request carries besides the job and
// the output path: the case details that head the report, and the digests of
// the examined source from an earlier hashing job. Only decoded, from a value;
// the texts are carried unchanged.

#include <string>
#include <string_view>
#include <tuple>

#include "types/record.hpp"

namespace zelto {

struct CaseInfo {
  std::string case_id;  // case number
  std::string examiner;
  std::string organization;
  std::string notes;
  bool operator==(const CaseInfo&) const = default;
};

struct Hashes {
  std::string md5;
  std::string sha1;
  std::string sha256;
  bool operator==(const Hashes&) const = default;
};

// Every field may be left out (empty text); null is not taken as empty.
template <>
struct Record<CaseInfo> {
  static constexpr std::string_view expecting = "struct CaseInfo";
  static constexpr auto fields = std::tuple{
      field("case_id", &CaseInfo::case_id).or_default(),
      field("examiner", &CaseInfo::examiner).or_default(),
      field("organization", &CaseInfo::organization).or_default(),
      field("notes", &CaseInfo::notes).or_default(),
  };
};

// Every field is required.
template <>
struct Record<Hashes> {
  static constexpr std::string_view expecting = "struct Hashes";
  static constexpr auto fields = std::tuple{
      field("md5", &Hashes::md5),
      field("sha1", &Hashes::sha1),
      field("sha256", &Hashes::sha256),
  };
};

// Decoding failures throw CoreError::json with the decoding message.
CaseInfo case_info_from_value(const nlohmann::json& value);
Hashes hashes_from_value(const nlohmann::json& value);

}  // namespace zelto
