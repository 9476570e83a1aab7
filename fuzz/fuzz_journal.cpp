// Feeds arbitrary bytes to the reader of recovery journals, which a later
// recovery into the same folder reads back: no crash, and every entry it keeps
// names a relative path without ".." that writes and reads back as it was.
// The same bytes, as a name found at the top of a destination, go to the
// reader of manifest names: a name it numbers is kept free of recovered
// files, and the name of that number numbers the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "fuzz_support.hpp"
#include "recover/writer.hpp"
#include "types/journal.hpp"

namespace fuzz_journal_local {

ZELTO_FUZZ_TARGET(fuzz_journal) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto n = zelto::manifest_number(text)) {
    if (!zelto::reserved_in_destination(text)) std::abort();
    if (*n >= 1 && zelto::manifest_number(zelto::manifest_name(*n)) != *n) std::abort();
  }
  for (const auto& [id, entry] : zelto::parse_journal(text, "S")) {
    const std::string& p = entry.file.path;
    if (id != entry.id || entry.source != "S" || p.empty() || p.front() == '/' || p == ".." ||
        p.starts_with("../") || p.ends_with("/..") || p.find("/../") != std::string::npos)
      std::abort();
    std::string line;
    zelto::encode_compact(entry, line);
    try {
      if (!(zelto::decode_text<zelto::JournalEntry>(line) == entry)) std::abort();
    } catch (const zelto::CoreError&) {
      std::abort();  // what we write must read back
    }
  }
  return 0;
}

}  // namespace fuzz_journal_local
