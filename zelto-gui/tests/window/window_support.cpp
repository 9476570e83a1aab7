/*
 * Starts and ends the processes the window tests need, and looks at what they show. The display
 * name an Xvfb reads from its server goes into desktop_env, whose map becomes the whole
 * environment of a Child: a program run directly, or the WebKitWebDriver that a WebDriver then
 * commands over loopback HTTP. Windows and processes are observed from outside, through xwininfo,
 * ImageMagick and /proc. Nothing here gets a signal when something is ready, so the waits poll
 * against a steady-clock deadline. The destructors kill and reap, so objects must end in reverse
 * order of use: driver first, then display.
 */
#include "window/window_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/tools.hpp"
#include "types/base64.hpp"

namespace zelto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pointers lead into the strings of `v`, which must stay alive and unchanged while the result
// is used. The closing null is how execve finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child. Appending lets stdout and stderr share one file, as WebDriver does
// with its log, without overwriting each other. dup2 does not copy the close-on-exec flag, so `fd`
// stays open in the new program; when the file cannot be opened, the inherited descriptor stays.
void redirect(const fs::path& path, int fd) {
  if (path.empty()) return;
  int f = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f >= 0) {
    dup2(f, fd);
    close(f);
  }
}

}  // namespace

// Both arrays are built before the fork, so the child has little to do but make system calls until
// exec. execve does not search PATH: argv[0] must be a path. A program that cannot be started
// raises no exception here; it shows as status 127 from wait.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, const fs::path& out,
             const fs::path& err) {
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envs);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setpgid(0, 0);
    redirect(out, 1);
    redirect(err, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // Set on both sides because either may run first: the group exists before the destructor can
  // signal it. Once the child has reached exec this call fails, which does no harm, since the
  // child made the group itself.
  setpgid(pid_, pid_);
}

Child::~Child() {
  if (!status_) {
    kill(-pid_, SIGKILL);
    // Reaches the child even if it has left its group; the waitpid after it then leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else {
    // The child is gone; what it started may not be.
    kill(-pid_, SIGKILL);
  }
}

// waitpid hands out a status only once, so it is kept in status_, and later calls and the
// destructor go by that. A timeout of zero still asks once, which is how tests check that a
// program is running.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

Xvfb::Xvfb() {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs the tests start. The dup in the child
  // clears the flag on its copy, so Xvfb inherits the write end alone.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The write end must survive exec: Xvfb writes the display it chose there.
    int w = dup(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    std::string fd = std::to_string(w);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, an Xvfb that dies, or was never found, ends the pipe: read
  // returns 0 and the loop stops at once instead of waiting out the 30 s.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (poll(&p, 1, 200) > 0) {
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number += c;
    }
  }
  close(fds[0]);
  if (number.empty()) {
    // The destructor does not run for a constructor that throws, so the process is ended and
    // reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

// SIGTERM lets the server remove its lock file and socket. It has 100 × 20 ms, about 2 s, before
// SIGKILL.
Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::map<std::string, std::string> desktop_env(const std::string& display, const fs::path& home) {
  std::map<std::string, std::string> env;
  // A variable the caller lacks is left out, not set empty. Callers may overwrite entries of the
  // returned map, as the update tests do with the feed.
  for (const char* keep : {"PATH", "LANG", "LC_ALL", "UBSAN_OPTIONS"})
    if (const char* v = getenv(keep)) env[keep] = v;
  env["DISPLAY"] = display;
  env["GDK_BACKEND"] = "x11";
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["ZELTO_CONFIG_DIR"] = (home / "zelto").string();
  // No accessibility bus in a bare X server: without this GTK waits for one.
  env["NO_AT_BRIDGE"] = "1";
  // Nor a settings daemon: the file dialog keeps its settings in memory.
  env["GSETTINGS_BACKEND"] = "memory";
  // GTK, GLib and WebKit keep allocations until exit on purpose (type
  // registries, caches, the web process connection), so leak reports of a
  // program linked with them say nothing about our code. Leak detection is
  // off for the desktop program only; every other test program keeps it.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  // The start-up update check of the interface asks a closed port on the
  // loopback (no update), never the release server.
  env["ZELTO_TEST_UPDATE_FEED"] = "https://127.0.0.1:9/feed.json";
  return env;
}

// free_port only tells that a port was free a moment ago, so a lost race is answered with a new
// port, up to five times. Each attempt polls /status up to 100 times, 50 ms apart. A child not
// moved into driver_ is killed at the end of its attempt.
WebDriver::WebDriver(std::map<std::string, std::string> env, const fs::path& log) {
  for (int attempt = 0; attempt < 5 && !driver_; ++attempt) {
    port_ = free_port();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_),
                                 "--replace-on-new-session"},
        env, log, log);
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(1);
    for (int i = 0; i < 100; ++i) {
      if (auto r = probe.Get("/status"); r && r->status == 200) {
        driver_ = std::move(child);
        break;
      }
      if (child->wait(0ms)) break;  // the port was taken meanwhile
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!driver_) throw std::runtime_error("WebKitWebDriver did not start");
}

WebDriver::~WebDriver() {
  // The program may have ended its own window already, and an exception leaving a destructor would
  // end the test run. driver_ is destroyed after this body, so the session is closed before the
  // process group is killed.
  try {
    end_session();
  } catch (...) {
  }
}

// Returns the "value" member of the answer. No answer, a body that is not JSON and a status other
// than 200 all throw, the last with the driver's error object in the text. The read timeout is
// 300000 / 1000 + 60 = 360 s, so the driver's own script timeout at 300 s comes back as an answer
// before the connection gives up.
Json WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client c("127.0.0.1", port_);
  // Scripts may wait minutes on a loaded machine (see start_session).
  c.set_read_timeout(kScriptTimeoutMs / 1000 + 60, 0);
  c.set_connection_timeout(5, 0);
  httplib::Result r = method == "GET"      ? c.Get(path)
                      : method == "DELETE" ? c.Delete(path)
                                           : c.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!r) throw std::runtime_error("WebDriver " + method + " " + path + ": no answer");
  Json answer = Json::parse(r->body, nullptr, false);
  if (answer.is_discarded()) throw std::runtime_error("WebDriver " + path + ": " + r->body);
  Json value = answer.value("value", Json(nullptr));
  if (r->status != 200)
    throw std::runtime_error("WebDriver " + path + ": " + (value.is_object() ? value.dump() : r->body));
  return value;
}

// May be called again without end_session, as the restart test does: session_ takes the new id,
// and the driver was started with --replace-on-new-session.
void WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  Json caps{{"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  Json v = command("POST", "/session", caps);
  session_ = v.at("sessionId").get<std::string>();
  // The default of 30 s for an asynchronous script is less than a loaded
  // machine can take to draw a PDF; each script bounds its own waits.
  command("POST", "/session/" + session_ + "/timeouts", Json{{"script", kScriptTimeoutMs}});
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  std::string s = session_;
  // Cleared before the request, so that a DELETE that throws is not sent again by the destructor.
  session_.clear();
  command("DELETE", "/session/" + s);
}

void WebDriver::navigate(const std::string& url) { command("POST", "/session/" + session_ + "/url", Json{{"url", url}}); }

std::string WebDriver::url() { return command("GET", "/session/" + session_ + "/url").get<std::string>(); }

// `body` is the inside of a function: a value comes back only through `return`, and `args` must be
// an array, read as arguments[0] and so on.
Json WebDriver::script(const std::string& body, const Json& args) {
  return command("POST", "/session/" + session_ + "/execute/sync", Json{{"script", body}, {"args", args}});
}

Json WebDriver::async_script(const std::string& body, const Json& args) {
  return command("POST", "/session/" + session_ + "/execute/async", Json{{"script", body}, {"args", args}});
}

void WebDriver::set_window_size(int width, int height) {
  command("POST", "/session/" + session_ + "/window/rect", Json{{"width", width}, {"height", height}});
}

std::vector<uint8_t> WebDriver::screenshot() {
  return base64::decode_lenient(command("GET", "/session/" + session_ + "/screenshot").get<std::string>());
}

// `condition` must be one expression, since it is placed inside Boolean(...). It is tried at least
// once. A condition that throws in the page ends the wait with an exception, not false, so guard
// elements that may not exist yet.
bool WebDriver::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    Json v = script("return Boolean(" + condition + ");");
    if (v.is_boolean() && v.get<bool>()) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Both values are needed: setpriv changes the user before it becomes the program, so the uid alone
// matches too early. stoul stops at the first tab, which picks the real uid out of the four on the
// line. The kernel cuts Name to 15 characters, so a longer `comm` never matches.
bool runs_as(pid_t pid, uid_t uid, const std::string& comm, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const fs::path proc = "/proc/" + std::to_string(pid);
  do {
    std::ifstream status(proc / "status");
    std::string line, name;
    std::optional<uid_t> real;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:\t")) name = line.substr(6);
      if (line.starts_with("Uid:\t")) real = static_cast<uid_t>(std::stoul(line.substr(5)));
    }
    if (real == uid && name == comm) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool window_drawn(const std::string& display, const std::string& id, const fs::path& shot,
                  std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string q = "'" + shot.string() + "'";
    if (std::system(("import -display " + display + " -window " + id + " " + q + " 2>/dev/null").c_str()) == 0) {
      // The deviation is 0 for a single flat colour, on a scale of 0 to 1; above 0.01 counts as
      // drawn. The file keeps the last look, drawn or not.
      FILE* p = popen(("/usr/bin/convert " + q + " -format '%[fx:standard_deviation]' info: 2>/dev/null").c_str(), "r");
      char buf[64] = {};
      const bool read = p && std::fgets(buf, sizeof buf, p) != nullptr;
      if (p) pclose(p);
      if (read && std::strtod(buf, nullptr) > 0.01) return true;
    }
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Output of a command that polls the display, or no value when it failed:
// a window that goes away while xwininfo walks the tree ends it with
// BadWindow or BadDrawable, which is a reason to poll again, not a failure.
static std::optional<std::string> poll_display(const std::string& command) {
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> find_window(const std::string& display, const std::string& title) {
  auto listed = poll_display("xwininfo -display " + display + " -root -tree");
  if (!listed) return std::nullopt;
  const std::string& tree = *listed;
  // The quotes and the colon make the match exact: "Zeltó 2" does not match Zeltó, nor do the
  // class names later on the line.
  std::string needle = " \"" + title + "\": ";
  size_t at = tree.find(needle);
  if (at == std::string::npos) return std::nullopt;
  size_t line = tree.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  std::string head = tree.substr(line, at - line);
  size_t id = head.find("0x");
  if (id == std::string::npos) return std::nullopt;
  // For a line such as `  0x1400003 "Zeltó": ...` head is `  0x1400003`. No blank follows the id,
  // so find_first_of gives npos, and the oversized length makes substr run to the end.
  return head.substr(id, head.find_first_of(" \t", id) - id);
}

int count_windows(const std::string& display, const std::string& title) {
  const auto tree = poll_display("xwininfo -display " + display + " -root -tree");
  if (!tree) return 0;
  const std::string needle = " \"" + title + "\": ";
  int n = 0;
  for (size_t at = tree->find(needle); at != std::string::npos; at = tree->find(needle, at + 1)) ++n;
  return n;
}

// A window created hidden is already in the tree, so its map state is asked as well. If it
// vanishes between the two commands, the loop polls again.
std::optional<std::string> wait_for_window(const std::string& display, const std::string& title,
                                           std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (auto id = find_window(display, title)) {
      auto info = poll_display("xwininfo -display " + display + " -id " + *id);
      if (info && info->find("Map State: IsViewable") != std::string::npos) return id;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

ReachableDir::ReachableDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = ((tmp && *tmp ? fs::path(tmp) : fs::path("/tmp")) / "zelto-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
  // mkdtemp makes the folder 0700; this sets 0711, so others can enter a path they know but not
  // list the folder.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
}

ReachableDir::~ReachableDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReachableDir::place_program(const fs::path& program) const {
  const fs::path placed = path_ / "programs" / program.filename();
  fs::create_directories(placed.parent_path());
  fs::permissions(placed.parent_path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  std::error_code ec;
  fs::create_hard_link(program, placed, ec);
  if (ec) fs::copy_file(program, placed, fs::copy_options::overwrite_existing);
  // Bits are added, not replaced, because a hard link shares its mode with the original file.
  fs::permissions(placed, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  return placed.string();
}

// Port 0 makes the kernel choose, and getsockname reads the choice back. The socket is closed
// before returning, so nothing reserves the port: callers must cope with losing it.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace zelto::test
