#include "shell/page_storage.hpp"

#include <fstream>
#include <sstream>

#include "config/user.hpp"

namespace zelto {

namespace {

// The home of `uid` in the password file, if it can be read.
std::optional<std::filesystem::path> passwd_home(const Environment& env, uint32_t uid) {
  std::ifstream in(env.passwd_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto user = parse_passwd_line(text.str(), true, uid, {});
  if (!user || user->home.empty()) return std::nullopt;
  return user->home;
}

}  // namespace

std::filesystem::path page_storage_dir(const Environment& env) {
  static constexpr const char* kFolder = "dev.zelto.app";
  bool elevated_from_user = env.var("SUDO_USER") || env.var("PKEXEC_UID");
  if (auto xdg = env.nonempty_var("XDG_DATA_HOME"); xdg && !elevated_from_user)
    return std::filesystem::path(*xdg) / kFolder;
  std::filesystem::path home;
  if (env.euid() == 0) {
    // HOME may still name the invoking user's home under sudo.
    home = passwd_home(env, 0).value_or("/root");
  } else if (auto h = env.nonempty_var("HOME")) {
    home = *h;
  } else {
    home = passwd_home(env, env.euid()).value_or("/");
  }
  return home / ".local" / "share" / kFolder;
}

}  // namespace zelto
