#pragma once
// Relaunching the desktop program as root through pkexec, and the hand-over
// from the ordinary instance to the elevated one: the elevated instance ends
// the old one 1.2 s after its start. Every failure reaches the page as the
// event "elevate-failed", whose one text the page shows in a toast and whose
// native listener shows the window.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/environment.hpp"
#include "shell/app_handle.hpp"

namespace zelto {

inline constexpr const char* kElevateFailed = "elevate-failed";

// The variables handed to the elevated instance, in this order; pkexec
// clears the environment of what it runs.
inline constexpr const char* kRelaunchVars[] = {"DISPLAY",         "WAYLAND_DISPLAY",          "XAUTHORITY",
                                                "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND"};

// The arguments of pkexec (after its own name): /usr/bin/env, NAME=value for
// each of kRelaunchVars that is set (an empty value as "NAME="),
// ZELTO_CONFIG_DIR=<config>, ZELTO_REPLACE_PID=<pid>, then the target.
std::vector<std::string> relaunch_args(const Environment& env, const std::filesystem::path& config, int64_t pid,
                                       const std::string& target);

// The program file to relaunch: APPIMAGE when it is an absolute path of an
// existing regular file (links followed) without "=", else the running
// executable. An error text when the executable cannot be found, or when its
// path holds "=": /usr/bin/env would take such a path for an assignment,
// print its environment and end with 0, and the relaunch would pass for a
// success.
struct RelaunchTarget {
  std::optional<std::string> path;
  std::string error;
};
RelaunchTarget relaunch_target(const Environment& env = Environment::process(),
                               const std::filesystem::path& executable = "/proc/self/exe");

// The last line of an elevation log, trimmed of Unicode white space: lines
// end at line feeds (a carriage return before one belongs to it), and a line
// feed at the very end does not start an empty line. Text that is not UTF-8
// counts as empty.
std::string last_log_line(std::string_view log);

// How the pkexec child ended, as the waiter saw it.
struct ChildEnd {
  bool exited = false;  // false: ended by a signal, or the wait failed
  int code = 0;
};

// The message of a child that did not end with 0 (126: cancelled, 127: not
// authorised, else the log's last line).
std::string elevation_failure_text(const ChildEnd& end, std::string_view log);

// A new private log file for one relaunch: "zelto-elevate-{pid}-{n}.log",
// made O_EXCL|O_NOFOLLOW with mode 0600 in the user's runtime folder when
// that is a folder of this user that nobody else can enter, else in the
// private folder TMPDIR (or /tmp) / "zelto-elevate-{uid}", made 0700 and
// checked to be a real folder of this user. Answers the open descriptor
// (write, append) and its path; throws CoreError (I/O) on failure.
struct ElevationLog {
  int fd = -1;
  std::filesystem::path path;
};
ElevationLog create_elevation_log(const Environment& env = Environment::process());

// Starts pkexec with relaunch_args, its output and error appended to a new
// elevation log and its input this process's, and a detached waiter that
// reports a failure through "elevate-failed" and removes the log (also after
// an end with 0). Returns at once: nothing, or the error text (the target's
// error; the log's; "não foi possível pedir privilégios: {}").
std::optional<std::string> relaunch_elevated(const std::shared_ptr<const AppHandle>& app);

// The waiter's body: waits for `pid`, then reports and removes the log.
void wait_elevated_child(const std::shared_ptr<const AppHandle>& app, const std::filesystem::path& log, pid_t pid);

// Emits "elevate-failed" with the text to every listener; a failure there is
// ignored.
void emit_elevate_failed(const AppHandle& app, const std::string& text);

// The automatic relaunch of an ordinary user's start: an error text of
// relaunch_elevated is emitted as "elevate-failed".
void auto_elevate(const std::shared_ptr<const AppHandle>& app);

// Whether the hand-over may signal `pid`: above 1, and its process belongs to
// the invoking user (PKEXEC_UID, SUDO_UID) of this root instance. Never 0 (own
// group), -1 (every process), init, or another user's process.
bool may_replace(int32_t pid, const Environment& env = Environment::process());

// The hand-over thread's body: waits 1.2 s on the monotonic clock, then, when
// running as root and may_replace allows it, sends SIGTERM to `pid`.
void replace_old_instance(int32_t pid, const Environment& env = Environment::process());

}  // namespace zelto
