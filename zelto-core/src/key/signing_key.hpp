#pragma once
// The examiner's signing key: where it lies and how it is read. Signature
// files beside evidence and the audit trail's signed head are both made with
// it; the system only ever reads the key file.
//
// Key file (UTF-8 text): blank lines and white space around lines ignored; the
// first line is the tag "zelto-ed25519-seed-v1", the second the 32-byte seed
// as 64 hex digits of either case; whatever follows is ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "key/ed25519.hpp"

namespace zelto {

inline constexpr std::string_view kSigningKeyTag = "zelto-ed25519-seed-v1";

// ZELTO_SIGNING_KEY when set to non-empty text, else "assinatura.key" in the
// configuration folder.
std::filesystem::path signing_key_path(const Environment& env = Environment::process());

// Whether a key file is in place: a regular file at signing_key_path (links
// followed). Without one, nothing is signed.
bool signing_key_present(const Environment& env = Environment::process());

// Reads and checks a key file. Errors (message kind):
//   "não foi possível ler a chave {path}: {system text}"  unreadable, not UTF-8
//   "{path} não é uma chave de assinatura do Zeltó"       empty, or wrong tag
//   "chave de assinatura corrompida"                      bad or missing seed
// The file is opened as open_for_reading does (no planted links followed
// while root). Neither the seed nor the file's text ever appears in an error,
// and every copy of them is overwritten with zeros before returning.
SigningKey load_signing_key(const std::filesystem::path& key_path, const Environment& env = Environment::process());

// SHA-256 of the public key, its first 10 bytes as five groups of four hex
// digits joined by ":" (24 characters).
std::string key_fingerprint(std::span<const uint8_t, 32> public_key);
// The byte written by the two hex digits at `position` of text; no value when
// either is missing or not a hex digit.
std::optional<uint8_t> parse_hex_pair(std::string_view text, size_t position);

}  // namespace zelto
