/*
 * Wraps three path macros as filesystem paths; the fixture folder is created on request, with its
 * parents.
 */
#include "support/build_paths.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

fs::path source_dir() { return fs::path(ZELTO_SOURCE_DIR); }

fs::path build_dir() { return fs::path(ZELTO_BUILD_DIR); }

fs::path fixture_dir() {
  const fs::path d(ZELTO_FIXTURE_DIR);
  fs::create_directories(d);
  return d;
}

}  // namespace zelto::test
