#pragma once
// Helpers for tests that build fixtures with real tools or compare with them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "source/binary.hpp"
#include "support/build_paths.hpp"

namespace zelto::test {

inline constexpr uint64_t MiB = 1 << 20;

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
// Why volumes cannot be loop-mounted here (they need root, losetup and
// mount), or empty when they can.
std::string loop_mount_unavailable();
// Ends the current test as failed when the tool is missing.
void require_tool(const std::string& name);

void write_file(const std::filesystem::path& p, ByteSpan bytes);
Bytes read_file(const std::filesystem::path& p);
// The same for text; write_text makes missing parent folders first.
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, std::string_view text);
// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, uint64_t seed);

// A path in single quotes, for the command lines given to `run` (the
// fixtures' paths hold no quote of their own).
std::string shell_quoted(const std::filesystem::path& p);
// The hex SHA-256 of bytes, as sha256sum prints it.
std::string sha256_hex(ByteSpan bytes);
std::string sha256_hex(std::string_view bytes);

// The display text of the CoreError that f throws, or "" when it throws none.
std::string error_of(const std::function<void()>& f);

// A fixture made by outside tools, built once and cached in the build tree.
// Its cached name carries a digest of the files that hold its recipe (paths
// relative to the source tree: the builder's own source, its script), so
// that changing the recipe makes the fixture again without anyone having to
// remember a version number. build(dir, out) writes the fixture at `out`
// inside the scratch folder `dir`; the finished file is renamed into place,
// so that concurrent test processes never see half a fixture.
std::filesystem::path cached_fixture(
    const std::string& name, const std::vector<std::string>& recipe_files,
    const std::function<void(const std::filesystem::path& dir, const std::filesystem::path& out)>& build);

}  // namespace zelto::test
