#pragma once
// Where the window's web view keeps the page's storage (local storage, the
// theme and the explorer's view) from one run to the next.

#include <filesystem>

#include "config/environment.hpp"

namespace zelto {

// "dev.zelto.app" in the data folder of the process's own user:
// XDG_DATA_HOME when set and not empty, unless the program was elevated
// (SUDO_USER or PKEXEC_UID set), else HOME/.local/share (an elevated run:
// root's home from the password file). An elevated run never writes into the
// invoking user's home: files root made there would be root's, and the
// user's own runs could not use them.
std::filesystem::path page_storage_dir(const Environment& env = Environment::process());

}  // namespace zelto
