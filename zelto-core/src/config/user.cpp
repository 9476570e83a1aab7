/*
 * Works out who started an elevated run and derives the home and configuration folders from that.
 * invoking_user takes an id or name from the environment, reads the password file in full and has
 * parse_passwd_line pick the entry. home_folder tries that user before the environment's own
 * variables, and config_dir builds on home_folder through user_config_base.
 */
#include "config/user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "limits.hpp"

namespace zelto {

namespace fs = std::filesystem;

std::optional<uint32_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v never exceeds 4294967295 before the next multiplication and
    // cannot wrap 64 bits; 4294967296 is refused at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<InvokingUser> parse_passwd_line(std::string_view passwd, bool by_uid, uint32_t uid,
                                              std::string_view name) {
  while (!passwd.empty()) {
    size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    passwd = nl == std::string_view::npos ? std::string_view{} : passwd.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      size_t colon = line.find(':', start);
      // With no colon left, npos as the length takes the rest of the line: "a:b" gives "a", then
      // "b" from start 2.
      fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 6) continue;
    auto u = parse_id(fields[2]);
    auto g = parse_id(fields[3]);
    if (!u || !g) continue;
    bool match = by_uid ? *u == uid : fields[0] == name;
    if (match) return InvokingUser{std::string(fields[0]), fs::path(std::string(fields[5])), *u, *g};
  }
  return std::nullopt;
}

namespace {

// The password file's text; no value when it cannot be read or is absurdly
// large (a real one is a few kilobytes).
std::optional<std::string> read_passwd(const fs::path& p) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { ok = false; break; }
    if (n == 0) break;
    // Checked before appending, so text never grows past the limit.
    if (text.size() + static_cast<size_t>(n) > limits::kMaxPasswdBytes) { ok = false; break; }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

std::optional<InvokingUser> invoking_user(const Environment& env) {
  if (env.euid() != 0) return std::nullopt;
  std::optional<uint32_t> uid;
  if (auto s = env.var("SUDO_UID")) uid = parse_id(*s);
  else if (auto p = env.var("PKEXEC_UID")) uid = parse_id(*p);
  std::optional<std::string> name = env.var("SUDO_USER");
  if (name && *name == "root") name.reset();

  auto text = read_passwd(env.passwd_path());
  if (!text) return std::nullopt;
  // A uid that has no entry ends the search here; the name is tried only when no uid was parsed.
  if (uid) return parse_passwd_line(*text, true, *uid, {});
  if (name) return parse_passwd_line(*text, false, 0, *name);
  return std::nullopt;
}

fs::path home_folder(const Environment& env) {
  if (auto u = invoking_user(env)) return u->home;
  if (auto h = env.nonempty_var("HOME")) return *h;
  if (auto h = env.nonempty_var("USERPROFILE")) return *h;
  return {};
}

fs::path config_dir(const Environment& env) {
  if (auto d = env.nonempty_var("ZELTO_CONFIG_DIR")) return *d;
  return user_config_base(home_folder(env), env);
}

fs::path user_config_base(const fs::path& home, const Environment& env) {
  auto xdg = env.nonempty_var("XDG_CONFIG_HOME");
  // Uses var, not nonempty_var, so even an empty SUDO_USER or PKEXEC_UID rules out the XDG folder.
  if (xdg && !env.var("SUDO_USER") && !env.var("PKEXEC_UID")) return fs::path(*xdg) / "zelto";
  return home / ".config" / "zelto";
}

}  // namespace zelto
