#pragma once
// Handing a file or a web address to the desktop's own applications. When the
// program runs elevated, the desktop program is started as the user who
// started it, in that user's graphical session.

#include <functional>
#include <string>
#include <vector>

#include "config/environment.hpp"

namespace zelto {

struct DesktopCommand {
  std::string program;
  std::vector<std::string> args;
};

// The command line that runs `program` with `args` on the user's desktop:
// the program itself, or, for an invoking user, runuser -u NAME -- env
// DISPLAY=… XAUTHORITY=… WAYLAND_DISPLAY=… (those set here)
// XDG_RUNTIME_DIR=/run/user/UID DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/UID/bus
// PROGRAM ARGS…. Every value stays one argument of its own: nothing passes
// through a shell. Serves xdg-open and notify-send alike.
DesktopCommand desktop_command(const std::string& program, const std::vector<std::string>& args,
                               const Environment& env = Environment::process());

// Starts a program with these arguments and this environment and returns at
// once; throws CoreError (I/O) when it cannot be started.
using Launcher = std::function<void(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env)>;

// The launcher that really starts programs (start_program: a detached waiter
// reaps them).
Launcher system_launcher();

// The environment a desktop program gets: this session's as it is; elevated,
// the same with the system's own PATH in place of the caller's.
std::vector<std::string> desktop_environment(bool elevated);

// Starts the desktop command of `program` and `args` through `launch`, with
// desktop_environment handed on.
void start_on_desktop(const std::string& program, const std::vector<std::string>& args, const Launcher& launch,
                      const Environment& env = Environment::process());

// start_on_desktop of xdg-open with `target` as its only argument.
void open_with_desktop(const std::string& target, const Launcher& launch = system_launcher(),
                       const Environment& env = Environment::process());

// The address prefix of the map site that open_url accepts (30 bytes).
inline constexpr const char* kMapSitePrefix = "https://www.openstreetmap.org/";

}  // namespace zelto
