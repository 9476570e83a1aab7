#pragma once
// Hash functions named in LUKS headers, PBKDF2 over them, and the LUKS
// anti-forensic merge that turns a keyslot's stripes back into a key.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypt/secret.hpp"

namespace zelto {

enum class HashKind { sha1, sha256, sha512, ripemd160 };

// Digest length in bytes: 20, 32, 64, 20.
size_t hash_size(HashKind kind);
// "sha1", "sha256", "sha512", "ripemd160"/"rmd160", in any ASCII case; no
// value for anything else.
std::optional<HashKind> luks_hash_kind(std::string_view name);

// The digest of the parts joined in order.
SecretBytes luks_digest(HashKind kind, std::span<const std::span<const uint8_t>> parts);
SecretBytes luks_digest(HashKind kind, std::span<const uint8_t> bytes);

// PBKDF2 (RFC 8018) with HMAC over `kind`; 0 iterations counts as 1. Throws
// CoreError only when the crypto library itself fails.
SecretBytes pbkdf2_any(HashKind kind, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                       uint32_t iterations, size_t length);

// The LUKS anti-forensic merge. The caller ensures stripes >= 1 and at least
// stripes * key_length bytes of material.
SecretBytes af_merge(std::span<const uint8_t> material, size_t key_length, uint32_t stripes, HashKind kind);

}  // namespace zelto
