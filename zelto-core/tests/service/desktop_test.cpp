/*
 * Checks what would be started on the user's desktop without starting anything. The first test
 * feeds made-up variables, user ids and a passwd file to desktop_command and compares the
 * resulting command line. The others put a recording function in place of the launcher, and look
 * at the program, arguments and environment that reach it through the open_url request or
 * open_with_desktop. Between them they cover a normal session, a root session that knows its
 * invoking user, refused addresses and a launcher that fails.
 */
#include "service/desktop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "error/core_error.hpp"
#include "process/run.hpp"
#include "service/dispatch.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

TEST(Desktop, CommandAsTheInvokingUser) {
  test::TempDir dir;
  auto passwd = dir / "passwd";
  std::string line = "ana:x:1000:1000:Ana:/home/ana:/bin/bash\n";
  test::write_file(passwd, Bytes(line.begin(), line.end()));
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    uint32_t euid;
    std::string program;
    std::vector<std::string> args;
  };
  // As root with SUDO_UID or PKEXEC_UID set, uid 1000 is looked up in the passwd file and the
  // command is wrapped in runuser for ana. Only display variables that are set are passed on,
  // while the runtime directory and bus address are derived from the uid: 1000 gives
  // /run/user/1000. Without an invoking user, root runs the program directly.
  Case cases[] = {
      {"not elevated", {{"DISPLAY", ":0"}}, 1000, "xdg-open", {"https://x/"}},
      {"root without invoking user", {}, 0, "xdg-open", {"https://x/"}},
      {"sudo with display and wayland",
       {{"SUDO_UID", "1000"}, {"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       0,
       "runuser",
       {"-u", "ana", "--", "env", "DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "xdg-open", "https://x/"}},
      {"pkexec with xauthority",
       {{"PKEXEC_UID", "1000"}, {"XAUTHORITY", "/home/ana/.Xauthority"}},
       0,
       "runuser",
       {"-u", "ana", "--", "env", "XAUTHORITY=/home/ana/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "xdg-open", "https://x/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.vars, c.euid, passwd);
    DesktopCommand cmd = desktop_command("xdg-open", {"https://x/"}, env);
    EXPECT_EQ(cmd.program, c.program);
    EXPECT_EQ(cmd.args, c.args);
  }
}

// What would be started, recorded instead of starting it.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

TEST(Desktop, OpenUrlAllowsOnlyTheMapSite) {
  Service s;
  std::vector<Launch> launched;
  s.launcher = [&](const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) { launched.push_back({program, args, env}); };
  std::string prefix = kMapSitePrefix;
  // The cases below rest on this length: cutting the prefix to 29 characters must drop exactly its
  // last one, and the other site's address must be longer than the prefix, so that it is refused
  // for its text and not its length.
  ASSERT_EQ(prefix.size(), 30u);
  std::string upper = prefix;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
  };
  Case cases[] = {
      {"prefix alone", prefix, true},
      {"a map link", prefix + "?mlat=-23.5&mlon=-46.6#map=15/-23.5/-46.6", true},
      {"upper case", upper, false},
      {"shorter", prefix.substr(0, 29), false},
      {"other site", "https://example.org/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"file", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by the cases, so it is emptied for each one; otherwise the second allowed
    // address would find two launches.
    launched.clear();
    std::string err = test::error_of([&] { dispatch(s, "open_url", Json{{"url", c.url}}); });
    if (c.allowed) {
      EXPECT_EQ(err, "");
      // The address goes to the desktop unchanged, as the last argument of
      // the desktop command.
      ASSERT_EQ(launched.size(), 1u);
      // Built from the real environment, like the request's own command, so the comparison holds
      // whether the tests run as root or not.
      const DesktopCommand want = desktop_command("xdg-open", {c.url});
      EXPECT_EQ(launched[0].program, want.program);
      EXPECT_EQ(launched[0].args, want.args);
      EXPECT_EQ(launched[0].args.back(), c.url);
    } else {
      EXPECT_EQ(err, "endereço não permitido");
      // A refused address must never reach the launcher, not just produce an error.
      EXPECT_TRUE(launched.empty());
    }
  }
  EXPECT_EQ(test::error_of([&] { dispatch(s, "open_url", Json::object()); }), "parâmetro 'url' ausente");
  // A desktop program that cannot be started is the request's error.
  s.launcher = [](const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) {
    // ENOENT is 2 on Linux, hence the "os error 2" in the expected text.
    throw CoreError::os(ENOENT);
  };
  EXPECT_EQ(test::error_of([&] { dispatch(s, "open_url", Json{{"url", prefix}}); }),
            "erro de E/S: No such file or directory (os error 2)");
}

// The environment handed on: this session's as it is; elevated, the same with
// the system's own PATH in place of the caller's.
TEST(Desktop, TheEnvironmentHandedOn) {
  test::TempDir dir;
  test::write_text(dir / "passwd", "ana:x:1000:1000:Ana:/home/ana:/bin/bash\n");
  const char* old_path = getenv("PATH");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved_path = old_path ? old_path : "";
  setenv("PATH", "/home/ana/bin:/usr/bin", 1);
  setenv("ZELTO_DESKTOP_TEST", "sim", 1);
  const auto count = [](const std::vector<std::string>& env, std::string_view prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(prefix); });
  };
  std::vector<Launch> launched;
  const Launcher record = [&](const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) { launched.push_back({program, args, env}); };

  // The Environment passed in decides only whether the call counts as elevated: uid 1000 does not,
  // root with SUDO_UID does. The variables handed to the launcher come from this process, which is
  // why the test sets them with setenv.
  open_with_desktop("/tmp/a b.jpg", record, Environment({}, 1000, dir / "passwd"));
  open_with_desktop("/tmp/a b.jpg", record, Environment({{"SUDO_UID", "1000"}}, 0, dir / "passwd"));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0].program, "xdg-open");
  // The path stays one argument despite its space, with no quoting added.
  EXPECT_EQ(launched[0].args, std::vector<std::string>{"/tmp/a b.jpg"});
  EXPECT_EQ(count(launched[0].env, "PATH=/home/ana/bin:/usr/bin"), 1);
  EXPECT_EQ(count(launched[0].env, "ZELTO_DESKTOP_TEST=sim"), 1);

  EXPECT_EQ(launched[1].program, "runuser");
  EXPECT_EQ(launched[1].args.back(), "/tmp/a b.jpg");
  // Exactly one PATH entry shows that the caller's was replaced and not merely joined by a second;
  // the next check shows that the one left is the system's.
  EXPECT_EQ(count(launched[1].env, "PATH="), 1);
  EXPECT_EQ(count(launched[1].env, std::string("PATH=") + kSystemSearchPath), 1);
  EXPECT_EQ(count(launched[1].env, "ZELTO_DESKTOP_TEST=sim"), 1);
  unsetenv("ZELTO_DESKTOP_TEST");
  // The environment belongs to the whole test process, so PATH is put back for the tests that run
  // later.
  setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace zelto
