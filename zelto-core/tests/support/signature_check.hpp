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

}  // namespace zelto::test
