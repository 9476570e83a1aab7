// Feeds arbitrary bytes to the session decoder, the reader of session files
// (and with it every record nested in a session): no crash, failures are JSON
// errors, and a session that decodes is written and read back as it was
// stored (without secrets, and without remembered keys unless asked for),
// and the same whether its found list is written whole or fed in pieces; the
// loader's soundness check agrees on both.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "fuzz_support.hpp"
#include "types/session.hpp"

namespace fuzz_session_local {

ZELTO_FUZZ_TARGET(fuzz_session) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zelto::SessionFile s;
  try {
    s = zelto::session_file_from_json(text);
  } catch (const zelto::CoreError& e) {
    if (e.kind() != zelto::CoreError::Kind::Json) std::abort();
    return 0;
  }
  std::string out;
  zelto::session_file_to_json(s, out);
  // A saver feeding the found list in pieces writes the same text.
  std::string fed;
  size_t next = 0;
  zelto::session_file_to_json(s, s.found.size(), [&](const std::function<void(const zelto::Found&)>& put) {
    for (size_t k = 0; k < 2 && next < s.found.size(); ++k) put(s.found[next++]);
    return next < s.found.size();
  }, fed);
  if (fed != out) std::abort();
  zelto::SessionFile back;
  try {
    back = zelto::session_file_from_json(out);
  } catch (const zelto::CoreError&) {
    std::abort();  // what we write must read back
  }
  s.options.assembly.secrets.clear();
  if (!s.options.assembly.remember_keys) s.options.assembly.keys.clear();
  if (!(back == s)) std::abort();
  // A session the loader takes is one it takes again once written.
  if (zelto::session_file_fault(s).has_value() != zelto::session_file_fault(back).has_value()) std::abort();
  return 0;
}

}  // namespace fuzz_session_local
