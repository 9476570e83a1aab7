#pragma once
// One line of the audit trail: an examination step, chained to the step
// before it by SHA-256 (the chain itself lives in audit/trail.hpp).
//
// Members in the order they stand in a line: seq, time, user, host, examiner
// (left out of the line when there is none; null reads as none), version,
// action, detail (any JSON value, in practice an object), prev and hash.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "types/record.hpp"

namespace zelto {

struct Entry {
  uint64_t seq = 0;      // 1 for the first entry, then the previous one's plus 1
  std::string time;      // "YYYY-MM-DDTHH:MM:SSZ"
  std::string user;      // who ran the program, "?" when unknown
  std::string host;      // the machine, "?" when unknown
  std::optional<std::string> examiner;
  std::string version;   // the program's version
  std::string action;    // a dotted word: "scan.start", "sign", ...
  nlohmann::json detail;
  std::string prev;      // the previous entry's hash, 64 "0" for the first
  std::string hash;      // 64 lower-case hex digits
  bool operator==(const Entry&) const = default;
};

struct AnyValue;

template <>
struct Record<Entry> {
  static constexpr std::string_view expecting = "struct Entry";
  static constexpr auto fields = std::tuple{
      field("seq", &Entry::seq),
      field("time", &Entry::time),
      field("user", &Entry::user),
      field("host", &Entry::host),
      field("examiner", &Entry::examiner).or_default().omit_if_default(),
      field("version", &Entry::version),
      field("action", &Entry::action),
      field<AnyValue>("detail", &Entry::detail),
      field("prev", &Entry::prev),
      field("hash", &Entry::hash),
  };
};

extern template Entry decode_text<Entry>(std::string_view);
extern template void encode_compact<Entry>(const Entry&, std::string&);

}  // namespace zelto
