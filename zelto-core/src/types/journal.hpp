#pragma once
// One line of a recovery journal ("zelto-diario.jsonl" in the destination):
// which source a file was recovered from, the found file's id and name as
// they were, and the RecoveredFile written for it. Lines are written as
// compact text and read back from text, one line at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "types/record.hpp"
#include "types/recovery.hpp"

namespace zelto {

struct JournalEntry {
  std::string source;  // the text naming the scanned source
  uint64_t id = 0;     // the found file's id
  std::string name;    // the found file's name, unchanged
  RecoveredFile file;
  bool operator==(const JournalEntry&) const = default;
};

template <>
struct Record<JournalEntry> {
  static constexpr std::string_view expecting = "struct JournalEntry";
  static constexpr auto fields = std::tuple{
      field("source", &JournalEntry::source),
      field("id", &JournalEntry::id),
      field("name", &JournalEntry::name),
      field("file", &JournalEntry::file),
  };
};

extern template JournalEntry decode_text<JournalEntry>(std::string_view);
extern template void encode_compact<JournalEntry>(const JournalEntry&, std::string&);

}  // namespace zelto
