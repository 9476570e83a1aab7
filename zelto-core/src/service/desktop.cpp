/*
 * Starts programs in the user's graphical session through a launcher. open_with_desktop relies on
 * start_on_desktop, which combines the command line of desktop_command with the variables of
 * desktop_environment. Elevated means here that invoking_user found a user, and both halves of the
 * launch follow from that same answer.
 */
#include "service/desktop.hpp"

#include "config/user.hpp"
#include "process/run.hpp"

extern char** environ;

namespace zelto {

DesktopCommand desktop_command(const std::string& program, const std::vector<std::string>& program_args,
                               const Environment& env) {
  auto user = invoking_user(env);
  if (!user) return {program, program_args};
  // The "--" ends runuser's own options; env then sets the variables that follow and runs the
  // program after them.
  std::vector<std::string> args = {"-u", user->name, "--", "env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
    if (auto v = env.var(name)) args.push_back(std::string(name) + "=" + *v);
  std::string uid = std::to_string(user->uid);
  args.push_back("XDG_RUNTIME_DIR=/run/user/" + uid);
  args.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus");
  args.push_back(program);
  args.insert(args.end(), program_args.begin(), program_args.end());
  return {"runuser", std::move(args)};
}

Launcher system_launcher() { return start_program; }

std::vector<std::string> desktop_environment(bool elevated) {
  // The desktop program needs this session's environment (display, bus,
  // locale); it is handed on as it is.
  // Elevated, the program is looked up in the system's own folders only.
  std::vector<std::string> vars;
  // The list ends at a null pointer and may itself be null. The "=" in the comparison keeps
  // variables whose names merely begin with PATH, and dropping the caller's entry leaves the one
  // added below as the only PATH.
  for (char** e = environ; e && *e; ++e)
    if (!elevated || std::string_view(*e).substr(0, 5) != "PATH=") vars.emplace_back(*e);
  if (elevated) vars.push_back(std::string("PATH=") + kSystemSearchPath);
  return vars;
}

void start_on_desktop(const std::string& program, const std::vector<std::string>& args, const Launcher& launch,
                      const Environment& env) {
  const bool elevated = invoking_user(env).has_value();
  DesktopCommand cmd = desktop_command(program, args, env);
  launch(cmd.program, cmd.args, desktop_environment(elevated));
}

void open_with_desktop(const std::string& target, const Launcher& launch, const Environment& env) {
  start_on_desktop("xdg-open", {target}, launch, env);
}

}  // namespace zelto
