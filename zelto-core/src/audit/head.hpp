#pragma once
// The head of the audit trail: how many entries it holds and the last one's
// hash, signed with the examiner's key each time the chain moves.
//
// A hash chain proves every entry from the first one up to any point, but
// not where the trail ends: lines cut from its end, an emptied file, or an
// end rewritten and chained again all leave a trail that verifies. The head
// is the proof of the end. When a signing key is in place, every append
// writes "<trail>.cabeca.json" beside the trail, under the append's locks (a
// new file renamed over the old one, so that readers see one head or the
// other), and every recovery manifest records the trail's head at its time
// (the member "trilha_auditoria"). The trail's own lines are unchanged:
// verifiers that know nothing of heads read it as before.
//
// Head file: a two-space pretty JSON object with the members, in order:
//   formato            "zelto-cabeca-trilha-v1"
//   entradas           the number of entries (the last one's seq)
//   ultimo_hash        the last entry's hash, 64 lower-case hex digits
//   assinado_em        utc_timestamp of the signing
//   chave_publica      the Ed25519 public key, 64 hex digits
//   impressao_digital  key_fingerprint of it
//   assinatura         the Ed25519 signature, 128 hex digits, over four lines
//                      each ended by a line feed: the format tag,
//                      "entradas=<n>", "ultimo_hash=<hash>", "assinado_em=<time>"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/trail.hpp"
#include "config/environment.hpp"
#include "key/ed25519.hpp"

namespace zelto {

inline constexpr std::string_view kAuditHeadFormat = "zelto-cabeca-trilha-v1";
inline constexpr std::string_view kAuditHeadSuffix = ".cabeca.json";
// The manifest's member that records the trail's head.
inline constexpr std::string_view kManifestTrailKey = "trilha_auditoria";

// trail + ".cabeca.json".
std::filesystem::path audit_head_path(const std::filesystem::path& trail);

struct SignedAuditHead {
  AuditHead head;
  std::string signed_at;    // utc_timestamp of the signing
  std::string public_key;   // 64 lower-case hex digits
  std::string fingerprint;  // key_fingerprint of the public key
  std::string signature;    // 128 lower-case hex digits
};

// The signed bytes (see above).
std::string audit_head_signed_text(const SignedAuditHead& h);
// The head file's text: pretty JSON with two-space indentation, no final
// line feed.
std::string audit_head_file_text(const SignedAuditHead& h);

// Signs `head` with `key`, as at `now` (Unix seconds).
SignedAuditHead sign_audit_head(const SigningKey& key, const AuditHead& head, int64_t now);

// When a key file is in place (signing_key_present): signs `head` and writes
// the head file beside `trail` with write_file_for_user (a new file renamed
// over the old one, handed to the invoking user). Answers whether it wrote
// one. Errors: the key's (load_signing_key) or the write's.
bool write_audit_head(const std::filesystem::path& trail, const AuditHead& head,
                      const Environment& env = Environment::process());

// Reads a head file; no value when nothing is at the path. Errors: the I/O
// error (unreadable; larger than limits::kMaxSignatureFileBytes), or the
// message "cabeça da trilha ilegível" when the text is not a head (not a JSON
// object; a member missing or of another type; another format tag; hex
// digits of the wrong length).
std::optional<SignedAuditHead> read_audit_head(const std::filesystem::path& file,
                                               const Environment& env = Environment::process());

// The same from the file's text; no value is not an answer here: text that
// is no head is the message above.
SignedAuditHead parse_audit_head(std::string_view text);

// Whether the head's fingerprint is its public key's and its signature that
// key's over its text.
bool audit_head_signature_valid(const SignedAuditHead& h);

// The trail's head as a manifest records it, for the trail at
// audit_log_path(): {"caminho": the trail's path, "entradas": n,
// "ultimo_hash": hash}; null when the trail cannot be read.
nlohmann::json audit_head_record(const Environment& env = Environment::process()) noexcept;

// The head a recovery manifest records; no value when it records none (a
// manifest of an earlier version, or written while the trail could not be
// read). The manifest is read as a stream (it may list millions of files).
// Errors: the I/O error, or the message "manifesto ilegível" when the file
// is not a JSON object or its record is not a head.
std::optional<AuditHead> read_manifest_head(const std::filesystem::path& manifest);
// The same from a stream of the manifest's text ("manifesto ilegível", or
// the I/O error of a stream that fails).
std::optional<AuditHead> read_manifest_head(std::istream& manifest);

// How a head recorded elsewhere stands against the trail.
enum class HeadMatch {
  holds,       // the trail's entry at that position has that hash
  cut,         // the trail, intact, ends before that position
  differs,     // the entry at that position has another hash
  unverified,  // the chain breaks before that position
};

struct TrailHeadsCheck {
  AuditCheck chain;
  std::vector<HeadMatch> heads;  // one for each head given, in their order
};

// Verifies the trail (as audit_verify) and each head against it.
TrailHeadsCheck check_trail_heads(const std::filesystem::path& trail, std::span<const AuditHead> heads,
                                  const Environment& env = Environment::process());

}  // namespace zelto
