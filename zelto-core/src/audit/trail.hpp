#pragma once
// The audit trail: the record of what was done, one JSON line per examination
// step, each chained to the one before it by SHA-256, so that an entry that is
// edited, removed, inserted or moved is found when the trail is verified.
//
// The trail is "auditoria.jsonl" in the configuration folder, or the file
// ZELTO_AUDIT_LOG names. It is only ever appended to.
//
// Line layout, byte for byte: compact JSON without white space, members seq,
// time, user, host, examiner (only when there is one), version, action,
// detail, prev; texts with minimal escaping (\" \\ \b \f \n \r \t, other
// controls as \u00xx, everything else as its UTF-8 bytes); the members of
// every object in the detail in ascending byte order of their names. That
// object is the "hashed text"; the stored line is it without its closing
// brace, then ,"hash":"<64 hex digits>"} and one line feed. The hash is
// entry_hash(prev, hashed text).
//
// Appends are one at a time: a process-wide lock (a leaf: nothing else is
// locked while it is held) and, for other processes appending to the same
// file, an exclusive flock on the trail from the read of its last entry to
// the end of the write. The verifier reads under a shared flock, so it never
// sees half a line of a cooperating writer.
//
// Running as root for an invoking user, the trail and the folders the first
// append creates are handed to that user; a symbolic link planted at the
// trail's path is never followed (the append fails instead).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "types/audit_entry.hpp"

namespace zelto {

inline constexpr std::string_view kAuditFileName = "auditoria.jsonl";
// The prev member of the first entry: 64 "0" characters.
inline constexpr std::string_view kAuditZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";

// The verifier's reasons for the first entry that does not verify.
inline constexpr std::string_view kAuditUnreadable = "linha ilegível";
inline constexpr std::string_view kAuditOutOfOrder = "numeração fora de ordem (entrada removida ou inserida)";
inline constexpr std::string_view kAuditBrokenChain = "não continua a entrada anterior";
inline constexpr std::string_view kAuditNoHash = "linha sem hash";
inline constexpr std::string_view kAuditAltered = "conteúdo alterado (o hash não confere)";

// ZELTO_AUDIT_LOG when set to non-empty valid UTF-8, else "auditoria.jsonl" in
// the configuration folder. The folder is not created here.
std::filesystem::path audit_log_path(const Environment& env = Environment::process());

// Who, where and when, as an entry records them. Looked up anew for every
// append.
struct AuditStamp {
  std::string time;                     // utc_timestamp of the append
  std::string user;                     // SUDO_USER, USER, USERNAME, LOGNAME; else "?"
  std::string host;                     // HOSTNAME, COMPUTERNAME, the hostname file; else "?"
  std::optional<std::string> examiner;  // ZELTO_EXAMINER when not empty
};
// `now`: Unix seconds. The hostname file's contents count with white space
// removed at both ends (invalid UTF-8 replaced by U+FFFD).
AuditStamp audit_stamp(int64_t now, const Environment& env = Environment::process(),
                       const std::filesystem::path& hostname_file = "/etc/hostname");

// SHA-256 over prev's bytes, one line feed, then text's bytes; 64 lower-case
// hex digits.
std::string entry_hash(std::string_view prev, std::string_view text);

// Reads one line: exactly one JSON object (white space around it allowed).
// Members in any order, unknown ones ignored. JSON errors (CoreError::json)
// with the reader's position: "duplicate field `seq`", "missing field `hash`",
// "trailing characters", ...
Entry read_entry(std::string_view text);

// The line the trail stores for `e`: computes e.hash from e.prev and the
// hashed text, sets it, and answers the line with its line feed.
std::string seal_entry(Entry& e);

// Appends one entry to the trail at `path`: seq and prev continue the last
// entry of the file (seq 1 and kAuditZeroHash for a missing or blank trail).
// When a signing key is in place, the trail's new head is then signed beside
// it (audit/head.hpp), under the same locks; a head that cannot be written
// fails nothing (the entry is in the trail) but prints "aviso: não foi
// possível assinar a cabeça da trilha de auditoria ({trail}): {error}".
// Only the tail of the file is read: 8192 bytes, and four times more each
// time while the last line does not fit (up to limits::kMaxAuditLineBytes).
// A file that does not end in a line feed gets one before the new line, so
// that two entries are never joined on one line. Missing parent folders and
// the file are created for the invoking user. Errors: the I/O error of the
// system call (a link at the path: ELOOP), or the message
// "última linha da trilha inválida: {the reader's description}" when the last
// line is not an entry (then nothing is written).
void audit_append(const std::filesystem::path& path, std::string_view action, const nlohmann::json& detail,
                  const Environment& env = Environment::process());
// The same with the stamp given (the other form takes it from the clock and
// the environment).
void audit_append(const std::filesystem::path& path, std::string_view action, const nlohmann::json& detail,
                  const AuditStamp& stamp, const Environment& env = Environment::process());

// Where a trail stands: its number of entries and the last one's hash
// (kAuditZeroHash when it has none).
struct AuditHead {
  uint64_t entries = 0;
  std::string last_hash;
  bool operator==(const AuditHead&) const = default;
};

// Where the trail at `path` stands now, from its last entry (its seq and
// hash), read from the tail as an append reads it, under a shared lock.
// {0, kAuditZeroHash} for a missing or blank trail. Errors as audit_append's:
// the I/O error, or "última linha da trilha inválida: {...}".
AuditHead audit_trail_head(const std::filesystem::path& path, const Environment& env = Environment::process());

// Appends to the trail at audit_log_path(). Never fails its caller: a failure
// prints "aviso: não foi possível gravar a trilha de auditoria ({action}):
// {error}" and a line feed to standard error, and returns.
void audit_record(std::string_view action, const nlohmann::json& detail,
                  const Environment& env = Environment::process()) noexcept;

struct AuditProblem {
  uint64_t line = 0;   // the offending entry, counting non-blank lines from 1
  std::string reason;  // one of the kAudit... reasons above
  bool operator==(const AuditProblem&) const = default;
};

// The verifier's answer.
struct AuditCheck {
  uint64_t entries = 0;                // entries that verified, before the first problem
  bool intact = true;                  // every non-blank line verified
  std::string last_hash;               // of the last entry that verified; kAuditZeroHash when none
  std::optional<AuditProblem> problem;  // the first problem, absent when intact
  bool operator==(const AuditCheck&) const = default;
};

// Verifies the text of a whole trail: lines split at line feeds (a carriage
// return before one dropped), blank lines skipped and not counted; each other
// line must read as an entry, carry the next seq, continue the running hash in
// prev, hold a ,"hash":" member and have the hash of its own stored bytes.
// Text that is not valid UTF-8 is an I/O error.
// `verified`, when given, hears of each entry that verified: the count so
// far and its hash.
using VerifiedEntry = std::function<void(const AuditHead&)>;
AuditCheck verify_trail_text(std::string_view text, const VerifiedEntry& verified = {});

// Reads the trail at `path` (a missing trail is the empty one) and verifies
// it. Errors are I/O errors: reading fails, the trail is larger than
// limits::kMaxAuditTrailBytes, or it is not valid UTF-8.
AuditCheck audit_verify(const std::filesystem::path& path, const Environment& env = Environment::process(),
                        const VerifiedEntry& verified = {});

}  // namespace zelto
