// zelto-gui: the desktop program. One window shows the interface from the
// program's own origin; its page reaches the core through the command bridge.

#include <unistd.h>

#include <cstdio>

#include "launch/launch.hpp"
#include "service/dispatch.hpp"
#include "shell/startup.hpp"

int main() {
  // Read before any thread exists: removing it from the environment is not
  // safe beside other threads.
  auto replace_pid = zelto::take_replace_pid();
  zelto::LaunchParts parts;
  parts.files = &zelto::interface_files();
  parts.dispatch = [](zelto::Service& s, std::string_view method, const nlohmann::json& params) {
    return zelto::dispatch(s, method, params);
  };
  parts.replace_pid = std::move(replace_pid);
  int rc = zelto::run_desktop(std::move(parts));
  std::fflush(stdout);
  std::fflush(stderr);
  // Job, request and toolkit threads may still run: end without running
  // static destructors under them.
  _exit(rc);
}
