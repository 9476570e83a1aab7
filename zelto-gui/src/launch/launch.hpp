#pragma once
// The desktop program from start to end: builds the one Service, the command
// bridge and the application context, starts the window and runs its event
// loop. The program's entry and the window tests' program both run it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/stored_files.hpp"
#include "platform/desktop_app.hpp"
#include "shell/bridge.hpp"

namespace zelto {

struct LaunchParts {
  const StoredTable* files = nullptr;
  Dispatcher dispatch;
  // ZELTO_REPLACE_PID as read (and removed) before any thread started.
  std::optional<std::string> replace_pid;
  // Window tests only: automation of the web view, and a look at the running
  // application once the start-up hook has run.
  WebHooks hooks;
  std::function<void(const std::shared_ptr<const AppHandle>&)> after_setup;
};

// Answers the exit status: 0 once the last window has closed; 101 when the
// application cannot start (no display; its context or window cannot be
// built), with the reason on standard error.
int run_desktop(LaunchParts parts);

}  // namespace zelto
