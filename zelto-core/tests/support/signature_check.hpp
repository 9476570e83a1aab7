#pragma once
// An independent check of a signature file, for tests: its shape and format
// tag, the fingerprint against the public key, the Ed25519 signature over the
// rebuilt statement, and the signed file's present size and SHA-256.

#include <filesystem>
#include <string>

#include "sign/signature.hpp"

namespace zelto::test {

struct SignatureCheck {
  bool valid = false;
  std::string problem;  // why not, when not valid
  SignatureFile claims;  // what the signature file says, as far as it was read
};

// Throws CoreError (I/O) when the signature file cannot be read.
SignatureCheck verify_signature(const std::filesystem::path& signed_file);

// The same check made by the standard tools alone: the statement rebuilt from
// the signature file's members is verified by `openssl pkeyutl -verify
// -rawin` with the public key it names, and the signed file's SHA-256 and
// size are compared with sha256sum's and the file's. Answers "" when all
// agree, else what did not. Fails the test when openssl is missing.
std::string openssl_check(const std::filesystem::path& signed_file);

}  // namespace zelto::test
