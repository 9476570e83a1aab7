#pragma once
// Where the tests find the source tree, the build tree and the fixture cache.
// Only build_paths.cpp knows the paths, so that no other test file's compile
// depends on where the clone lies (the compiler cache is shared by clones).

#include <filesystem>

namespace zelto::test {

// The repository's top folder.
std::filesystem::path source_dir();
// The build folder of this configuration (the top of the CMake build tree).
std::filesystem::path build_dir();
// Where cached fixtures live (made when missing): the build tree's, or one
// folder the sanitizer builds of a clone share.
std::filesystem::path fixture_dir();

}  // namespace zelto::test
