// Feeds arbitrary trail text to the audit verifier and single lines to the
// entry reader: no crash, and the answer is always consistent with itself
// (a problem exactly when not intact, at the entry after the last verified
// one; a last hash of 64 hex digits, the zero hash before any entry).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audit/trail.hpp"
#include "error/core_error.hpp"
#include "fuzz_support.hpp"
#include "text/utf8.hpp"

namespace fuzz_audit_verify_local {

ZELTO_FUZZ_TARGET(fuzz_audit_verify) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    (void)zelto::read_entry(text);
  } catch (const zelto::CoreError& e) {
    if (e.kind() != zelto::CoreError::Kind::Json) std::abort();
  }

  zelto::AuditCheck check;
  try {
    check = zelto::verify_trail_text(text);
  } catch (const zelto::CoreError& e) {
    // Only text that is not UTF-8 is refused, and only as an I/O error.
    if (!e.io_error() || zelto::is_valid_utf8(text)) std::abort();
    return 0;
  }
  if (check.intact == check.problem.has_value()) std::abort();
  if (check.problem && check.problem->line != check.entries + 1) std::abort();
  // A verified entry's hash is one the verifier computed itself.
  if (check.last_hash.size() != 64) std::abort();
  if (check.entries == 0 && check.last_hash != zelto::kAuditZeroHash) std::abort();
  return 0;
}

}  // namespace fuzz_audit_verify_local
