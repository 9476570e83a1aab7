#pragma once
// Helpers for tests that build fixtures with real tools or compare with them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "source/binary.hpp"

namespace zelto::test {

// A fresh folder under the build tree's temporary area, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a command line through /bin/sh (tests only; the fixtures' own paths are
// quoted by the caller) and answers its standard output. A non-zero exit fails
// the calling test with the command and its output.
std::string run(const std::string& command);
// Whether a program is on PATH. Tests that need a tool the install script
// provides fail loudly when it is missing.
bool have_tool(const std::string& name);
// Ends the current test as failed when the tool is missing.
void require_tool(const std::string& name);

void write_file(const std::filesystem::path& p, ByteSpan bytes);
Bytes read_file(const std::filesystem::path& p);
// The same for text; write_text makes missing parent folders first.
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, std::string_view text);
// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, uint64_t seed);

// The display text of the CoreError that f throws, or "" when it throws none.
std::string error_of(const std::function<void()>& f);

// Where cached fixtures live in the build tree.
std::filesystem::path fixture_dir();

}  // namespace zelto::test
