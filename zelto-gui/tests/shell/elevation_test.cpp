/*
 * Checks how the program restarts itself with administrator rights and how the new instance ends
 * the old one. The table tests call the functions for arguments, log text and target choice
 * directly, with an Environment built on the spot. The Relaunch fixture changes the process's real
 * environment instead and puts a scripted pkexec first on PATH; relaunch_elevated runs it, and the
 * outcome arrives at Recorder::emit, which wakes the waiting test. The hand-over test signals real
 * processes of two users and so runs only as root.
 */
#include "shell/elevation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <thread>

#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Elevation, RelaunchArguments) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> passed;
  };
  // The passed variables follow a fixed order, not the map's, and only the six known names pass:
  // HOME is set in one case and must not appear.
  const Case cases[] = {
      {"DISPLAY set, WAYLAND_DISPLAY not", {{"DISPLAY", ":0"}}, {"DISPLAY=:0"}},
      {"an empty value passes as NAME=", {{"XAUTHORITY", ""}}, {"XAUTHORITY="}},
      {"all six in their order",
       {{"GDK_BACKEND", "x11"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"XAUTHORITY", "/x"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DISPLAY", ":1"},
        {"HOME", "/home/ana"}},
       {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/x", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "GDK_BACKEND=x11"}},
      {"a value that is not UTF-8 is left out", {{"DISPLAY", "\xff"}, {"GDK_BACKEND", "wayland"}},
       {"GDK_BACKEND=wayland"}},
      {"nothing set", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are read by env, so the order matters: assignments first, and the program as
    // the first word after them.
    std::vector<std::string> want = {"/usr/bin/env"};
    want.insert(want.end(), c.passed.begin(), c.passed.end());
    want.push_back("ZELTO_CONFIG_DIR=/home/ana/.config/zelto");
    want.push_back("ZELTO_REPLACE_PID=4321");
    want.push_back("/opt/zelto/zelto-gui");
    EXPECT_EQ(relaunch_args(Environment(c.vars, 1000), "/home/ana/.config/zelto", 4321, "/opt/zelto/zelto-gui"),
              want);
  }
}

TEST(Elevation, LastLineOfTheLog) {
  struct Case {
    std::string log;
    std::string line;
  };
  // Only one final line ending is dropped before the last line is taken. "primeira\nsegunda\n\n"
  // therefore ends in an empty line, and the answer is empty rather than "segunda".
  const Case cases[] = {
      {"  erro final  \r\n", "erro final"},
      {"primeira\nsegunda\n\n", ""},
      {"", ""},
      {"a\nb", "b"},
      {"a\r\nb\r\n", "b"},
      {"a\n\xc2\xa0\xe3\x80\x80 tela \t\n", "tela"},  // Unicode spaces trimmed
      {"ok\n\xff\n", ""},                                   // not UTF-8: empty
      {"só\r", "só"},
      {std::string(100000, 'x') + "\n", std::string(100000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(last_log_line(c.log), c.line) << c.log.substr(0, 40);

  // pkexec itself exits with 126 when the dialog is dismissed and 127 when authorisation fails, so
  // these two ignore the log. Any other code gives the general text plus the log's last line.
  EXPECT_EQ(elevation_failure_text({true, 126}, "x"), "Autorização cancelada.");
  EXPECT_EQ(elevation_failure_text({true, 127}, "x"), "Não foi possível autenticar como administrador.");
  EXPECT_EQ(elevation_failure_text({true, 101}, "Gtk: cannot open display\n"),
            "Não foi possível reiniciar como administrador. Gtk: cannot open display");
  // With an empty log the text keeps its trailing space.
  EXPECT_EQ(elevation_failure_text({true, 1}, ""), "Não foi possível reiniciar como administrador. ");
  // false marks a process that did not exit normally; its code 0 must not be read as success.
  EXPECT_EQ(elevation_failure_text({false, 0}, "morto\n"), "Não foi possível reiniciar como administrador. morto");
}

TEST(Elevation, TheProgramToRelaunch) {
  test::TempDir dir;
  test::write_text(dir / "Zelto.AppImage", "x");
  fs::create_directories(dir / "pasta");
  fs::create_symlink(dir / "Zelto.AppImage", dir / "link.AppImage");
  // env takes a word containing "=" for an assignment, not for the program to run, so such a path
  // cannot be relaunched.
  fs::create_directories(dir / "a=b");
  test::write_text(dir / "a=b" / "Zelto.AppImage", "x");
  // These links play the part of /proc/self/exe. Their targets need not exist, because only the
  // link's text is read.
  fs::create_symlink("/opt/zelto/zelto-gui", dir / "exe");
  fs::create_symlink("/opt/a=b/zelto-gui", dir / "exe-eq");
  const std::string exe = "/opt/zelto/zelto-gui";
  struct Case {
    const char* name;
    std::optional<std::string> appimage;
    fs::path executable;
    std::optional<std::string> path;
  };
  // An unusable APPIMAGE is not an error: a missing file, a folder, a relative path, a path with
  // "=" and an empty text all fall back to the executable. A link is passed on as written, not
  // resolved.
  const Case cases[] = {
      {"no APPIMAGE", std::nullopt, dir / "exe", exe},
      {"an AppImage file", (dir / "Zelto.AppImage").string(), dir / "exe", (dir / "Zelto.AppImage").string()},
      {"a link to one, unchanged", (dir / "link.AppImage").string(), dir / "exe", (dir / "link.AppImage").string()},
      {"missing", (dir / "nada.AppImage").string(), dir / "exe", exe},
      {"a folder", (dir / "pasta").string(), dir / "exe", exe},
      {"relative", "Zelto.AppImage", dir / "exe", exe},
      {"with =", (dir / "a=b" / "Zelto.AppImage").string(), dir / "exe", exe},
      {"empty", "", dir / "exe", exe},
  };
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());  // "relative" names an existing file here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.appimage) vars["APPIMAGE"] = *c.appimage;
    RelaunchTarget t = relaunch_target(Environment(vars, 1000), c.executable);
    EXPECT_EQ(t.path, c.path) << t.error;
  }
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(here);
  // With "=" in the executable's own path there is nothing left to fall back to, so the result is
  // an error that names the path.
  RelaunchTarget eq = relaunch_target(Environment({}, 1000), dir / "exe-eq");
  EXPECT_FALSE(eq.path.has_value());
  EXPECT_NE(eq.error.find("/opt/a=b/zelto-gui"), std::string::npos) << eq.error;
  RelaunchTarget none = relaunch_target(Environment({}, 1000), dir / "sem-exe");
  EXPECT_FALSE(none.path.has_value());
  EXPECT_EQ(none.error, "No such file or directory (os error 2)");
  // The running program itself.
  RelaunchTarget self = relaunch_target(Environment({}, 1000));
  ASSERT_TRUE(self.path.has_value()) << self.error;
  EXPECT_EQ(*self.path, fs::canonical("/proc/self/exe").string());
}

// The log of one relaunch: private, new each time, never through a link.
TEST(Elevation, TheLogIsPrivateAndNewEachTime) {
  test::TempDir dir;
  fs::create_directories(dir / "run");
  // Set explicitly, since the mode of a newly created folder depends on the umask.
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "tmp");
  auto mode = [](const fs::path& p) {
    // lstat describes the entry itself; stat would follow a link and report its target's mode.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission bits, including setuid, setgid and sticky.
    return st.st_mode & 07777;
  };
  const Environment private_run({{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"TMPDIR", (dir / "tmp").string()}},
                                1000);
  ElevationLog a = create_elevation_log(private_run);
  ElevationLog b = create_elevation_log(private_run);
  ::close(a.fd);
  ::close(b.fd);
  EXPECT_EQ(a.path.parent_path(), dir / "run");
  // Both names carry the same process id, so the part after it must make them differ.
  EXPECT_NE(a.path, b.path);
  EXPECT_TRUE(a.path.filename().string().starts_with("zelto-elevate-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(mode(a.path), 0600u);

  // A runtime folder others may enter is not used: a private folder of the
  // temporary folder is made instead.
  fs::permissions(dir / "run", fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  ElevationLog c = create_elevation_log(private_run);
  ::close(c.fd);
  const fs::path own = dir / "tmp" / ("zelto-elevate-" + std::to_string(::geteuid()));
  EXPECT_EQ(c.path.parent_path(), own);
  EXPECT_EQ(mode(own), 0700u);
  EXPECT_EQ(mode(c.path), 0600u);

  // A link planted at that folder's name is refused, and nothing is made
  // where it points.
  fs::remove_all(own);
  fs::create_directories(dir / "alheia");
  fs::create_directory_symlink(dir / "alheia", own);
  // error_of gives the text of the error thrown, so a non-empty one means the call was refused.
  EXPECT_NE(test::error_of([&] { create_elevation_log(private_run); }), "");
  EXPECT_TRUE(fs::is_empty(dir / "alheia"));
}

// Records the events the relaunch emits.
class Recorder : public AppHandle {
 public:
  // Accepts every window and ignores listeners; only emitted events are kept.
  bool has_window(std::string_view) const override { return true; }
  void show_window(std::string_view) const override {}
  uint64_t listen(const std::string&, std::function<void(const nlohmann::json&)>) const override { return 1; }
  void unlisten(uint64_t) const override {}
  // Called from the thread that follows pkexec while the test waits, hence the lock. The members
  // are mutable because the interface's methods are const.
  void emit(const std::string& event, const nlohmann::json& payload) const override {
    std::lock_guard lk(m);
    events.emplace_back(event, payload);
    cv.notify_all();
  }
  // Returns a copy once n events have arrived or the limit has passed. It may hold fewer than n,
  // so callers check the size, and a short limit serves to show that nothing came.
  std::vector<std::pair<std::string, nlohmann::json>> wait(size_t n, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lk(m);
    cv.wait_for(lk, limit, [&] { return events.size() >= n; });
    return events;
  }
  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable std::vector<std::pair<std::string, nlohmann::json>> events;
};

// pkexec stand-ins first on PATH: each records its arguments and then acts
// as the user would have answered. No real elevation happens in tests.
class Relaunch : public ::testing::Test {
 protected:
  // Every test gets its own folders. "bin" holds the scripted pkexec, "nada" stays empty to serve
  // as a PATH without one, and "run" receives the log.
  void SetUp() override {
    for (const char* d : {"bin", "nada", "run", "config"}) fs::create_directories(dir / d);
    // The log goes into this folder only when nobody else may enter it.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    saved_path = getenv("PATH") ? getenv("PATH") : "";
    // Only a path so far; a test that wants the target to run writes the file itself.
    target = dir / "alvo";
    set("PATH", (dir / "bin").string() + ":" + saved_path);
    set("XDG_RUNTIME_DIR", (dir / "run").string());
    set("ZELTO_CONFIG_DIR", (dir / "config").string());
    set("APPIMAGE", target.string());
    set("DISPLAY", ":77");
    // Removed so that the expected arguments do not depend on the desktop the tests run in.
    for (const char* v : {"WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND"}) unsetenv(v);
  }
  // PATH gets its old value back; the other variables are left unset.
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    for (const char* v : {"XDG_RUNTIME_DIR", "ZELTO_CONFIG_DIR", "APPIMAGE", "DISPLAY"}) unsetenv(v);
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  // A pkexec that records its arguments and then runs `body`.
  void pkexec(const std::string& body) {
    // One argument per line, and ">" empties the file first, so argv shows only the latest call.
    test::write_text(dir / "bin" / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "argv").string() +
                                                 "'\n" + body + "\n");
    fs::permissions(dir / "bin" / "pkexec", fs::perms::owner_all);
  }
  // Polls for up to 500 times 10 ms, 5 seconds, because the log is removed in the background and
  // not before relaunch_elevated returns.
  bool log_gone() {
    for (int i = 0; i < 500; ++i) {
      if (fs::is_empty(dir / "run")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  test::TempDir dir;
  fs::path target;
  std::string saved_path;
};

TEST_F(Relaunch, EachAnswerOfTheAuthorisationReachesThePage) {
  // Two lines on the error output: the page must get only the second, without its spaces and
  // carriage return.
  test::write_text(target, "#!/bin/sh\necho 'Gtk-WARNING: primeira' >&2\nprintf '  tela inacessível  \\r\\n' >&2\nexit 101\n");
  fs::permissions(target, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> event;  // none: nothing is emitted
  };
  // exec "$@" really runs env and the target, unprivileged, so exit code 101 and the log text come
  // from the target. The signal case prints its line to standard output, which must reach the log
  // too.
  const Case cases[] = {
      {"dismissed", "exit 126", "Autorização cancelada."},
      {"refused", "exit 127", "Não foi possível autenticar como administrador."},
      {"the elevated program fails", "exec \"$@\"", "Não foi possível reiniciar como administrador. tela inacessível"},
      {"pkexec fails another way, empty log", "exit 3", "Não foi possível reiniciar como administrador. "},
      {"ended by a signal", "echo morto; kill -9 $$", "Não foi possível reiniciar como administrador. morto"},
      {"handed over: the elevated program ended with 0", "exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkexec(c.body);
    auto app = std::make_shared<Recorder>();
    // No value means that pkexec was started; how it ended arrives only as an event.
    EXPECT_EQ(relaunch_elevated(app), std::nullopt);
    if (c.event) {
      auto events = app->wait(1);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "elevate-failed");
      EXPECT_EQ(events[0].second, nlohmann::json(*c.event));
    }
    EXPECT_TRUE(log_gone()) << "the log is removed";
    // Checked after the log is gone, with 200 ms more for a late event, so that silence is not
    // just an early look.
    if (!c.event) EXPECT_TRUE(app->wait(1, 200ms).empty());
  }
  // What pkexec was asked to run.
  std::vector<std::string> want = {"/usr/bin/env",
                                   "DISPLAY=:77",
                                   "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                   "ZELTO_CONFIG_DIR=" + (dir / "config").string(),
                                   "ZELTO_REPLACE_PID=" + std::to_string(::getpid()),
                                   target.string()};
  std::string argv = test::read_text(dir / "argv");
  std::vector<std::string> got;
  // Relies on printf ending every argument with a newline. "a\nb\n" gives "a" at 0 and "b" at 2,
  // then at becomes 4 and the loop ends.
  for (size_t at = 0; at < argv.size(); at = argv.find('\n', at) + 1) got.push_back(argv.substr(at, argv.find('\n', at) - at));
  EXPECT_EQ(got, want);
}

TEST_F(Relaunch, ItReturnsBeforeTheAnswerAndFailsAtOnceWithoutPkexec) {
  // pkexec answers only once the test lets it (or after a minute): an
  // answer before that would mean the call waited for it.
  const fs::path answer = dir / "answer";
  // 1200 rounds of 0.05 s are the minute after which the script gives up by itself, so a failed
  // test leaves no endless process.
  pkexec("i=0; while [ ! -e '" + answer.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; exit 126");
  auto app = std::make_shared<Recorder>();
  EXPECT_EQ(relaunch_elevated(app), std::nullopt);
  EXPECT_TRUE(app->wait(1, 10ms).empty());
  // Creating the file lets the script exit with 126, which must then produce the one event.
  test::write_text(answer, "");
  EXPECT_EQ(app->wait(1).size(), 1u);
  EXPECT_TRUE(log_gone());

  set("PATH", (dir / "nada").string());
  EXPECT_EQ(relaunch_elevated(app), "não foi possível pedir privilégios: No such file or directory (os error 2)");
  // The log is created before pkexec is started, so a failed start has to remove it again.
  EXPECT_TRUE(fs::is_empty(dir / "run")) << "no log is left behind";
  // Through auto_elevate the same text becomes the event.
  auto_elevate(app);
  // The recorder still holds the event of the first relaunch, so the new one is the second.
  auto events = app->wait(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, "não foi possível pedir privilégios: No such file or directory (os error 2)");
}

// The hand-over signals the old instance only when it is the invoking
// user's, and never before 1.2 s.
TEST(HandOver, OnlyTheInvokingUsersProcessAfterTheDelay) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting processes of another user needs root";
  test::require_tool("setpriv");
  // The child becomes sleep through exec. If exec fails, _exit ends it at once, without running
  // the test program's exit handlers a second time.
  auto start_sleep = [](bool as_nobody) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (as_nobody)
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30",
                nullptr);
      else
        ::execl("/bin/sleep", "sleep", "30", nullptr);
      _exit(127);
    }
    return pid;
  };
  // Three processes for three rules: one that must be ended, one of the right user whose caller is
  // not elevated, and one of root.
  const pid_t old_instance = start_sleep(true);
  const pid_t other_nobody = start_sleep(true);
  const pid_t roots = start_sleep(false);
  // Each is the user's once setpriv has become sleep (as /proc tells).
  auto is_nobodys_sleep = [](pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool name = false, uid = false;
    while (std::getline(status, line)) {
      name = name || line == "Name:\tsleep";
      uid = uid || line.starts_with("Uid:\t65534\t");
    }
    return name && uid;
  };
  for (const pid_t pid : {old_instance, other_nobody}) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!is_nobodys_sleep(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(is_nobodys_sleep(pid));
  }
  // PKEXEC_UID or SUDO_UID names the user who asked for the elevation. The third environment has
  // the matching id but is not root's, so it must signal nothing.
  const Environment elevated({{"PKEXEC_UID", "65534"}}, 0);
  const Environment by_sudo({{"SUDO_UID", "65534"}}, 0);
  const Environment ordinary({{"PKEXEC_UID", "65534"}}, 1000);

  // Taken before the threads start, so the measured time cannot come out shorter than the delay.
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { replace_old_instance(old_instance, elevated); });
  threads.emplace_back([&] { replace_old_instance(roots, by_sudo); });
  threads.emplace_back([&] { replace_old_instance(other_nobody, ordinary); });
  // kill with 0 reaches the caller's process group and with -1 every process it may signal, so if
  // these ids were not refused the test run itself would be ended. pid is captured by value
  // because the loop variable is gone when the thread reads it.
  for (int32_t pid : {0, 1, -1}) threads.emplace_back([&, pid] { replace_old_instance(pid, elevated); });
  int status = 0;
  // Blocks until the old instance ends; the time is read before the other threads are joined, so
  // that they do not lengthen it.
  ASSERT_EQ(::waitpid(old_instance, &status, 0), old_instance);
  const auto ended = std::chrono::steady_clock::now() - begun;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_GE(ended, 1200ms);
  for (pid_t pid : {other_nobody, roots}) {
    // With WNOHANG, 0 means the child is still running. All hand-overs were joined above, so no
    // signal can follow later.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "process " << pid << " was left alone";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(may_replace(::getpid(), elevated)) << "root's own process is another user's";
  // Process 1 belongs to root and the invoking id is 0, so the owner matches, and it is refused
  // all the same.
  EXPECT_FALSE(may_replace(1, Environment({{"PKEXEC_UID", "0"}}, 0)));
}

}  // namespace
}  // namespace zelto
