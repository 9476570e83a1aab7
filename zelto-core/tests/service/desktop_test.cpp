#include "service/desktop.hpp"

#include <gtest/gtest.h>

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
    DesktopCommand cmd = desktop_command("https://x/", env);
    EXPECT_EQ(cmd.program, c.program);
    EXPECT_EQ(cmd.args, c.args);
  }
}

TEST(Desktop, OpenUrlAllowsOnlyTheMapSite) {
  Service s;
  std::string prefix = kMapSitePrefix;
  ASSERT_EQ(prefix.size(), 30u);
  std::string upper = prefix;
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
    std::string err = test::error_of([&] { dispatch(s, "open_url", Json{{"url", c.url}}); });
    if (c.allowed) {
      // Allowed addresses go to the desktop: {} or, without xdg-open here, an I/O error.
      EXPECT_TRUE(err.empty() || err.rfind("erro de E/S: ", 0) == 0) << err;
    } else {
      EXPECT_EQ(err, "endereço não permitido");
    }
  }
  EXPECT_EQ(test::error_of([&] { dispatch(s, "open_url", Json::object()); }), "parâmetro 'url' ausente");
}

}  // namespace
}  // namespace zelto
