#pragma once
// What the window tests run: a private X server (Xvfb, which picks a free
// display itself, so tests in parallel never meet), programs with an
// environment made on purpose, and WebKitWebDriver sessions that drive the
// desktop program's window.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelto::test {

using Json = nlohmann::json;

// A child process in a process group of its own, killed with its group when
// the object ends (WebKitWebDriver's browser and its web processes with it).
class Child {
 public:
  // `env` replaces the environment; stdout and stderr go to the files given
  // (or are inherited when empty).
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::filesystem::path& out = {},
        const std::filesystem::path& err = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status once the child ends within `timeout` (128 + signal when
  // killed), else no value.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The environment the desktop program runs with in tests: the display, its
// own folders under `home`, nothing of the caller's session, and leak
// detection off (see the comment in window_support.cpp).
std::map<std::string, std::string> desktop_env(const std::string& display, const std::filesystem::path& home);

// How long an asynchronous script of a session may run: longer than any
// wait inside the scripts (which end as soon as what they wait for comes).
inline constexpr int kScriptTimeoutMs = 300000;

class WebDriver {
 public:
  // Starts WebKitWebDriver with `env` (which the program it starts inherits).
  explicit WebDriver(std::map<std::string, std::string> env, const std::filesystem::path& log);
  ~WebDriver();

  // Starts the program `binary` with `args` and opens a session on its window.
  void start_session(const std::string& binary, const std::vector<std::string>& args);
  // Ends the session; the program may already be gone.
  void end_session();

  void navigate(const std::string& url);
  std::string url();
  // The value of a synchronous or an asynchronous script (the last argument
  // of an asynchronous one is its callback).
  Json script(const std::string& body, const Json& args = Json::array());
  Json async_script(const std::string& body, const Json& args = Json::array());
  // Polls a script until it returns true or the time is up.
  bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Resizes the session's window (outer size).
  void set_window_size(int width, int height);
  // The web view's content as PNG bytes.
  std::vector<uint8_t> screenshot();

 private:
  Json command(const std::string& method, const std::string& path, const Json& body = nullptr);
  std::unique_ptr<Child> driver_;
  int port_ = 0;
  std::string session_;
};

// The window with that exact title on the display: its X id, or no value.
std::optional<std::string> find_window(const std::string& display, const std::string& title);
// How many windows with that exact title the display holds (0 when the
// display cannot be listed just now).
int count_windows(const std::string& display, const std::string& title);
// Waits for it to be mapped.
std::optional<std::string> wait_for_window(const std::string& display, const std::string& title,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether the process `pid` runs as user `uid` under the command name `comm`
// (as /proc tells) within `timeout`: a program started through setpriv is
// the user's once setpriv has become it.
bool runs_as(pid_t pid, uid_t uid, const std::string& comm, std::chrono::milliseconds timeout);
// Whether the window `id` shows more than a blank colour within `timeout`
// (its page drawn), each look saved to `shot` (ImageMagick's import).
bool window_drawn(const std::string& display, const std::string& id, const std::filesystem::path& shot,
                  std::chrono::milliseconds timeout);

// A folder of the system's temporary folder (TMPDIR, else /tmp), removed
// with the object, for what a test runs as another user: that user cannot
// reach into the build folder when the clone lies in a private home (root's,
// mode 0700). Root and its owner alone may list it; others may pass through
// to what the test hands them.
class ReachableDir {
 public:
  ReachableDir();
  ~ReachableDir();
  ReachableDir(const ReachableDir&) = delete;
  ReachableDir& operator=(const ReachableDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The program at `program` put in the folder (a hard link, or a copy
  // across file systems), for the other user to run.
  std::string place_program(const std::filesystem::path& program) const;

 private:
  std::filesystem::path path_;
};

// A free TCP port on loopback (free when asked; the caller binds it next).
int free_port();

}  // namespace zelto::test
