#pragma once
// Independent checks of what a recovery left in its destination: the files
// on disk as sha256sum reads them, and the manifests with their signatures
// as the standard tools verify them.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace zelto::test {

// The regular files below a destination, by their path relative to it, with
// their SHA-256 as sha256sum reads them; the program's own files at the top
// (journal, manifests, signatures) left out.
std::map<std::string, std::string> recovered_on_disk(const std::filesystem::path& dest);

// The files the manifests at the top of a destination list as recovered, by
// path and SHA-256. With `signed_by_key`, each manifest's signature must
// verify by the standard tools (openssl_check), else the test fails.
// `manifests` gets their number.
std::map<std::string, std::string> listed_in_manifests(const std::filesystem::path& dest, size_t& manifests,
                                                       bool signed_by_key = true);

}  // namespace zelto::test
