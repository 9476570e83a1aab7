/*
 * Checks desktop notices up to the program that would show them: the words for each kind and
 * language, the command line that is started, and the conditions for sending anything. The
 * launcher is the point of control, since the tests hand in one that runs a logging script, one
 * that records the call in memory, or one that finds no program. Settings are written to a
 * temporary folder first and reach the code through the Environment that names it. A launch need
 * not have ended when the sending call returns, so the tests wait for its trace before comparing.
 */
#include "service/notices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "process/run.hpp"
#include "service/service.hpp"
#include "service/settings_file.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A notify-send that writes its arguments, one a line, to the file named by
// its own folder; the launcher runs it through its folder as PATH, so the
// real program lookup and argument vector are what is tested.
struct StubNotifySend {
  test::TempDir dir;
  // Initialised from the folder above, so the two must keep this order.
  fs::path out = dir / "argv";
  StubNotifySend() {
    // Both redirections append, so several calls pile up in one file. The marker is written after
    // the arguments and closes the call. The shell is named by its full path and printf is built
    // into it, so the script runs even though PATH holds nothing but this folder.
    test::write_text(dir / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                              out.string() + "'\nprintf '%s\\n' '--end--' >> '" + out.string() + "'\n");
    // Without the execute bit the program could not be started.
    fs::permissions(dir / "notify-send", fs::perms::owner_all);
  }
  // The folder's path is copied into the launcher, so the launcher does not refer back to this
  // object, but the folder itself must still exist when the launch happens. The variables passed
  // by the caller are ignored.
  Launcher launcher() const {
    return [path = dir.path().string()](const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>&) {
      run_program(program, args, RunOptions{{"PATH=" + path}});
    };
  }
  // The argument lines of every call so far, once `calls` have ended.
  std::vector<std::vector<std::string>> wait_calls(size_t calls) const {
    std::vector<std::vector<std::string>> got;
    for (int i = 0; i < 500; ++i) {
      // The whole file is read again on each round, so calls from the round before must be dropped
      // or they would count twice.
      got.clear();
      if (fs::exists(out)) {
        std::vector<std::string> cur;
        std::string text = test::read_text(out);
        for (size_t at = 0; at < text.size();) {
          size_t nl = text.find('\n', at);
          std::string line = text.substr(at, nl - at);
          at = nl + 1;
          // Arguments become a call when their marker is read, which keeps a call still being
          // written out of the count.
          if (line == "--end--") {
            got.push_back(cur);
            cur.clear();
          } else {
            cur.push_back(line);
          }
        }
      }
      // More calls than asked for are returned too, so a test comparing the count with 1 also
      // catches a second notice.
      if (got.size() >= calls) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
};

// Writes the settings to the given folder and returns the Environment that finds them there. User
// id 1000 keeps the notice on the direct path, without runuser.
Environment settings_env(const fs::path& config, const Settings& settings, std::map<std::string, std::string> vars = {}) {
  vars["ZELTO_CONFIG_DIR"] = config.string();
  Environment env(vars, 1000);
  settings_set(settings, env);
  return env;
}

TEST(Notices, TextsByLanguageAndKindReachNotifySend) {
  struct Case {
    const char* name;
    Settings settings;
    std::map<std::string, std::string> vars;
    Notice notice;
    std::vector<std::string> args;
  };
  Settings en;
  en.lang = "en";
  Settings pt;
  pt.ui_lang = "pt";
  // The two languages disagree on purpose: the expected text is English, so the interface language
  // wins over the other setting.
  Settings shown_en;
  shown_en.lang = "pt";
  shown_en.ui_lang = "en";
  // Arguments are compared whole and in order. Counts appear as plain digits, 1204 without a
  // separator and 0 with the same wording as the rest. The disconnect texts use neither count nor
  // place, so those stay empty.
  const Case cases[] = {
      {"English choice, no interface language: recovery of three",
       en,
       {},
       {NoticeKind::RecoveryComplete, 3, "/media/destino"},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: recovery complete", "3 file(s) saved to /media/destino"}},
      {"Portuguese: the scan title stays English",
       pt,
       {},
       {NoticeKind::ScanComplete, 1204, "/dev/sdb"},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: scan complete", "1204 arquivo(s) encontrados em /dev/sdb."}},
      {"English shown: scan",
       shown_en,
       {},
       {NoticeKind::ScanComplete, 0, "/img/a b.E01"},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: scan complete", "0 file(s) found in /img/a b.E01."}},
      {"Portuguese recovery",
       pt,
       {},
       {NoticeKind::RecoveryComplete, 12, "/x"},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: recuperação concluída", "12 arquivo(s) salvos em /x"}},
      {"locale decides when settings say auto: Portuguese disconnect",
       Settings{},
       {{"LANG", "pt_BR.UTF-8"}},
       {NoticeKind::Disconnected, 0, {}},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: disco desconectado?",
        "A varredura foi pausada sem perder nada. Reconecte o disco e continue."}},
      {"English disconnect",
       en,
       {},
       {NoticeKind::Disconnected, 0, {}},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: disk disconnected?",
        "The scan was paused without losing anything. Reconnect the disk and continue."}},
      {"a place that looks like an option stays one argument",
       en,
       {},
       {NoticeKind::RecoveryComplete, 1, "--help; rm -rf ~"},
       {"-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: recovery complete", "1 file(s) saved to --help; rm -rf ~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and script for each case, so its calls count from zero.
    test::TempDir config;
    StubNotifySend stub;
    notify(c.notice, stub.launcher(), settings_env(config.path(), c.settings, c.vars));
    auto calls = stub.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.args);
  }
}

// Elevated, notify-send runs as the invoking user in that user's session;
// only the display variables this process has are handed on.
TEST(Notices, ElevatedGoesThroughRunuserWithTheUsersSession) {
  test::TempDir dir;
  test::write_text(dir / "passwd", "root:x:0:0::/root:/bin/sh\nana:x:1000:1000:Ana:/home/ana:/bin/bash\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> assignments;
  };
  // The wanted order is fixed, DISPLAY before XAUTHORITY or WAYLAND_DISPLAY, however the case
  // lists them. A variable that is set but empty is still handed on, as "DISPLAY=", while an unset
  // one is left out.
  const Case cases[] = {
      {"no display variables", {{"SUDO_UID", "1000"}}, {}},
      {"X with its authority",
       {{"PKEXEC_UID", "1000"}, {"DISPLAY", ":0"}, {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}},
       {"DISPLAY=:0", "XAUTHORITY=/run/user/1000/gdm/Xauthority"}},
      {"Wayland, empty display",
       {{"SUDO_UID", "1000"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}},
       {"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> got;
    std::vector<std::string> env_got;
    std::string program;
    // Holds references to the locals of this round, so the round must not end before the launch
    // has come. The mutex covers them in case it comes on another thread.
    Launcher record = [&](const std::string& p, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
      std::lock_guard lk(m);
      program = p;
      got = args;
      env_got = env;
      cv.notify_all();
    };
    auto vars = c.vars;
    vars["LANG"] = "C";
    // User id 0 makes the process elevated, and the passwd file turns 1000 into "ana".
    notify({NoticeKind::Disconnected, 0, {}}, record, Environment(vars, 0, dir / "passwd"));
    std::unique_lock lk(m);
    // A program name that is no longer empty means the call was recorded. The lock stays held for
    // the comparisons below.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !program.empty(); }));
    // After "--" runuser starts env, which sets the variables as the target user and then starts
    // notify-send. The runtime folder and the bus address are built from user id 1000.
    std::vector<std::string> want = {"-u", "ana", "--", "env"};
    want.insert(want.end(), c.assignments.begin(), c.assignments.end());
    for (const char* a : {"XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                          "notify-send", "-a", "Zeltó", "-i", "drive-harddisk", "Zeltó: disk disconnected?",
                          "The scan was paused without losing anything. Reconnect the disk and continue."})
      want.push_back(a);
    EXPECT_EQ(program, "runuser");
    EXPECT_EQ(got, want);
    // The elevated program is found in the system's folders, never through
    // the caller's PATH.
    EXPECT_EQ(std::count(env_got.begin(), env_got.end(), std::string("PATH=") + kSystemSearchPath), 1);
  }
}

TEST(Notices, WholeSecondsDecide) {
  struct Case {
    double elapsed;
    uint64_t limit;
    bool due;
  };
  // The fraction is dropped before comparing: 19.9 counts as 19 and misses 20, while 20.99 counts
  // as 20 and reaches it. A negative time is not due even at limit 0. 1e300 fits no 64-bit
  // integer, and such a conversion is undefined in C++, yet it must be due.
  const Case cases[] = {{19.9, 20, false}, {20.0, 20, true},  {20.99, 20, true}, {7.999, 8, false},
                        {8.0, 8, true},    {-1.0, 0, false}, {1e300, 20, true}};
  for (const auto& c : cases) EXPECT_EQ(ran_whole_seconds(c.elapsed, c.limit), c.due) << c.elapsed;
}

// The hooks send only while the setting is on, read when the moment comes.
TEST(Notices, TheSettingIsReadWhenTheMomentComes) {
  test::TempDir config;
  StubNotifySend stub;
  Settings off;
  off.notify = false;
  off.lang = "en";
  Environment env = settings_env(config.path(), off);
  Service service;
  service.launcher = stub.launcher();
  install_notice_hooks(service, env);
  auto job = service.new_job(JobKind::Scan, "/dev/sdz", nullptr);
  service.scan_hooks.notify_scan_finished(job, 5);
  service.scan_hooks.notify_disconnected(job);
  service.notify_recovery_finished(job, 2, "/dest");
  // Silence cannot be waited for, so a fixed pause gives a wrongly started script time to create
  // its file.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(stub.out)) << "notify false sends nothing";

  Settings on = off;
  on.notify = true;
  // The hooks are not installed again: only the stored settings change, under the same
  // Environment.
  settings_set(on, env);
  service.notify_recovery_finished(job, 2, "/dest");
  auto calls = stub.wait_calls(1);
  // Exactly one call also shows that the three earlier notices were not merely delayed.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), "2 file(s) saved to /dest");
}

// A missing notify-send is no one's failure.
TEST(Notices, AMissingProgramIsIgnored) {
  test::TempDir empty;
  // PATH names an empty folder, so the program lookup has to fail.
  Launcher nowhere = [path = empty.path().string()](const std::string& program, const std::vector<std::string>& args,
                                                    const std::vector<std::string>&) {
    run_program(program, args, RunOptions{{"PATH=" + path}});
  };
  EXPECT_NO_THROW(notify_desktop("t", "b", nowhere, Environment({}, 1000)));
}

}  // namespace
}  // namespace zelto
