#include "service/desktop.hpp"

#include "config/user.hpp"
#include "process/run.hpp"

extern char** environ;

namespace zelto {

DesktopCommand desktop_command(const std::string& target, const Environment& env) {
  auto user = invoking_user(env);
  if (!user) return {"xdg-open", {target}};
  std::vector<std::string> args = {"-u", user->name, "--", "env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
    if (auto v = env.var(name)) args.push_back(std::string(name) + "=" + *v);
  std::string uid = std::to_string(user->uid);
  args.push_back("XDG_RUNTIME_DIR=/run/user/" + uid);
  args.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus");
  args.push_back("xdg-open");
  args.push_back(target);
  return {"runuser", std::move(args)};
}

Launcher system_launcher() { return start_program; }

void open_with_desktop(const std::string& target, const Launcher& launch, const Environment& env) {
  DesktopCommand cmd = desktop_command(target, env);
  // The desktop program needs this session's environment (display, bus,
  // locale); it is handed on as it is.
  // Elevated, the program is looked up in the system's own folders only.
  bool elevated = cmd.program == "runuser";
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e)
    if (!elevated || std::string_view(*e).substr(0, 5) != "PATH=") vars.emplace_back(*e);
  if (elevated) vars.push_back(std::string("PATH=") + kSystemSearchPath);
  launch(cmd.program, cmd.args, vars);
}

}  // namespace zelto
