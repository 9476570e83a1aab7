// Feeds arbitrary text to the readers of the audit trail's head: as a head
// file and as a recovery manifest. No crash; a refusal is only ever the
// reader's own message; whatever is read has the shape of a head (64 hex
// digits of hash, and for a signed head a key and a signature of their sizes).
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "audit/head.hpp"
#include "error/core_error.hpp"
#include "fuzz_support.hpp"

namespace fuzz_audit_head_local {

bool hex_of(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

ZELTO_FUZZ_TARGET(fuzz_audit_head) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const zelto::SignedAuditHead h = zelto::parse_audit_head(text);
    if (!hex_of(h.head.last_hash, 64) || !hex_of(h.public_key, 64) || !hex_of(h.signature, 128)) std::abort();
    // Checking a made-up signature answers; it never trusts one.
    (void)zelto::audit_head_signature_valid(h);
  } catch (const zelto::CoreError& e) {
    if (e.display() != "cabeça da trilha ilegível") std::abort();
  }
  std::istringstream in(text);
  try {
    const std::optional<zelto::AuditHead> head = zelto::read_manifest_head(in);
    if (head && !hex_of(head->last_hash, 64)) std::abort();
  } catch (const zelto::CoreError& e) {
    if (e.display() != "manifesto ilegível") std::abort();
  }
  return 0;
}

}  // namespace fuzz_audit_head_local
