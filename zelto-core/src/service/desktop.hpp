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

// xdg-open with the target, or, for an invoking user, runuser -u NAME -- env
// DISPLAY=… XAUTHORITY=… WAYLAND_DISPLAY=… (those set here)
// XDG_RUNTIME_DIR=/run/user/UID DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/UID/bus
// xdg-open TARGET.
DesktopCommand desktop_command(const std::string& target, const Environment& env = Environment::process());

// Starts a program with these arguments and this environment and returns at
// once; throws CoreError (I/O) when it cannot be started.
using Launcher = std::function<void(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env)>;

// The launcher that really starts programs (start_program: a detached waiter
// reaps them).
Launcher system_launcher();

// Starts the desktop command for `target` through `launch`, with this
// session's environment handed on (elevated, with the system's own PATH).
void open_with_desktop(const std::string& target, const Launcher& launch = system_launcher(),
                       const Environment& env = Environment::process());

// The address prefix of the map site that open_url accepts (30 bytes).
inline constexpr const char* kMapSitePrefix = "https://www.openstreetmap.org/";

}  // namespace zelto
