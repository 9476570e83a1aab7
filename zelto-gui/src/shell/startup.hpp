#pragma once
// What the desktop program decides once its event loop runs: whether it ends
// an older instance it replaces (ZELTO_REPLACE_PID, written by the elevated
// relaunch), whether it relaunches itself with administrator rights, and
// whether its window "main" is shown now or only when that relaunch fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "shell/app_handle.hpp"

namespace zelto {

// A process id as ZELTO_REPLACE_PID holds it: one optional "+" or "-", then
// decimal digits only, fitting a signed 32-bit number. No value for anything
// else (blanks, other characters, the empty text, overflow).
std::optional<int32_t> parse_replace_pid(std::string_view text);

struct HookPlan {
  // The older instance to end after the hand-over delay. Only a positive id:
  // a signal to 0 or below would reach a whole process group or every process.
  std::optional<int32_t> replace_pid;
  // An ordinary user's start: relaunch elevated and keep the window hidden
  // until "elevate-failed".
  bool auto_elevate = false;
  // Show the window "main" now.
  bool show_now = false;
  bool operator==(const HookPlan&) const = default;
};

// The decision from the effective user id and ZELTO_REPLACE_PID's text (no
// value: unset). A set variable, usable or not, rules the relaunch out.
HookPlan plan_hook(uint32_t euid, const std::optional<std::string>& replace_pid);

// Reads ZELTO_REPLACE_PID (a value that is not UTF-8 counts as unset) and
// removes it from the environment, so that a program this one starts later,
// such as the restart after an update, never signals that id again. Call it
// before any other thread runs: the environment is not safe to change beside
// readers.
std::optional<std::string> take_replace_pid(const Environment& env = Environment::process());

// The bodies of the threads the hook may start; they belong to the elevation.
// An empty one is not started: for the relaunch, the window is then shown as
// after a failed relaunch.
struct ElevationSteps {
  std::function<void(int32_t pid)> replace_old_instance;
  std::function<void(std::shared_ptr<const AppHandle> app)> auto_elevate;
};

// The start-up hook, run once on the event loop's thread after the window
// exists: starts the replacement thread, then either registers the listener
// that shows "main" at each "elevate-failed" and starts the relaunch, or
// shows "main". Never fails.
void setup_hook(const std::shared_ptr<const AppHandle>& app, const HookPlan& plan, const ElevationSteps& steps);

}  // namespace zelto
