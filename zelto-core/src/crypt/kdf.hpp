#pragma once
// Hash functions named in LUKS headers, PBKDF2 over them, and the LUKS
// anti-forensic merge that turns a keyslot's stripes back into a key.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypt/secret.hpp"
#include "limits.hpp"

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

// Thrown out of an unlock when the job it runs in is asked to stop: the
// derivation under way ends at its next check, nothing is derived after it.
struct UnlockInterrupted {};

// What the unlock of one volume may still spend on key derivation (every
// keyslot and digest of every secret together), and the stop check of the job
// it runs in. A header may name many costly keyslots: past the budget nothing
// more is derived and the volume stays closed, saying why.
class DerivationBudget {
 public:
  explicit DerivationBudget(std::function<bool()> stop = {},
                            uint64_t pbkdf2_iterations = limits::kUnlockPbkdf2Budget,
                            uint64_t argon2_work = limits::kUnlockArgon2Budget)
      : stop_(std::move(stop)), pbkdf2_left_(pbkdf2_iterations), argon2_left_(argon2_work) {}
  // Takes the cost of one derivation; false (taking nothing) when it does not
  // fit in what is left. Throws UnlockInterrupted when a stop was asked.
  bool take_pbkdf2(uint64_t iterations);
  bool take_argon2(uint64_t memory_kib_times_passes);
  // Throws UnlockInterrupted when the job was asked to stop.
  void check_stop() const;
  bool stop_requested() const { return stop_ && stop_(); }

 private:
  std::function<bool()> stop_;
  uint64_t pbkdf2_left_;
  uint64_t argon2_left_;
};

// The text of a spent budget, as the volume's reason for staying closed.
std::string derivation_budget_spent();

// PBKDF2 (RFC 8018) with HMAC over `kind`; 0 iterations counts as 1. With a
// budget, its stop is checked every few thousand iterations (UnlockInterrupted).
// Throws CoreError only when the crypto library itself fails.
SecretBytes pbkdf2_any(HashKind kind, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                       uint32_t iterations, size_t length, const DerivationBudget* budget = nullptr);

// Key derivations started by this process (PBKDF2 and Argon2), for the tests
// that prove a header is refused before anything is derived.
uint64_t key_derivations_started();
void note_key_derivation();

// The LUKS anti-forensic merge. The caller ensures stripes >= 1 and at least
// stripes * key_length bytes of material.
SecretBytes af_merge(std::span<const uint8_t> material, size_t key_length, uint32_t stripes, HashKind kind);

}  // namespace zelto
