// The tests' Python helpers need the modules scripts/install-deps installs as
// Debian packages (python3-cryptography, -snappy, -lz4, -rdflib, ...), so they
// run under Debian's interpreter. One found earlier on PATH (pyenv's shims, a
// virtual environment) may lack those modules, and a pyenv shim costs seconds
// at every start, paid by each helper a test runs. Every test program
// therefore puts a folder whose python3 is Debian's at the front of its PATH
// before any test runs, for itself and the programs it starts. Built into each
// test program (like sanitizer_options.cpp), not taken from the library.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct DebianPython {
  DebianPython() {
    const fs::path debian = "/usr/bin/python3";
    std::error_code ec;
    if (!fs::exists(debian, ec)) return;
    const fs::path bin = zelto::test::build_dir() / "test-bin";
    fs::create_directories(bin, ec);
    const fs::path link = bin / "python3";
    if (fs::read_symlink(link, ec) != debian) {
      // Made under a name of this process's own and moved into place, so
      // that programs starting at once never see a half-made link.
      const fs::path made = bin / ("python3." + std::to_string(getpid()));
      fs::remove(made, ec);
      fs::create_symlink(debian, made, ec);
      fs::rename(made, link, ec);
      fs::remove(made, ec);
    }
    if (fs::read_symlink(link, ec) != debian) return;
    const char* path = getenv("PATH");
    setenv("PATH", (bin.string() + ":" + (path && *path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
};

const DebianPython debian_python;

}  // namespace
