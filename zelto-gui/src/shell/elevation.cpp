#include "shell/elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace zelto {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) { return IoError::from_os(code).text(); }

// A folder this user alone can enter: a real folder (no link), owned by the
// effective user, without any permission for group or others.
bool private_folder(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

UniqueFd open_folder_nofollow(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder the log goes to, open: the runtime folder, else a private one
// made in the temporary folder.
std::pair<UniqueFd, fs::path> log_folder(const Environment& env) {
  if (auto run = env.nonempty_var("XDG_RUNTIME_DIR"); run && fs::path(*run).is_absolute()) {
    UniqueFd fd = open_folder_nofollow(*run);
    if (private_folder(fd.get())) return {std::move(fd), fs::path(*run)};
  }
  const fs::path tmp = env.nonempty_var("TMPDIR").value_or("/tmp");
  const fs::path dir = tmp / ("zelto-elevate-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw CoreError::os(errno);
  UniqueFd fd = open_folder_nofollow(dir);
  if (!fd) throw CoreError::os(errno);
  if (!private_folder(fd.get())) throw CoreError::os(EPERM);
  return {std::move(fd), dir};
}

void wait_monotonic(time_t seconds, long nanoseconds) {
  timespec left{seconds, nanoseconds};
  // An interrupted wait goes on for the time that was left.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

std::vector<std::string> relaunch_args(const Environment& env, const fs::path& config, int64_t pid,
                                       const std::string& target) {
  std::vector<std::string> args = {"/usr/bin/env"};
  for (const char* name : kRelaunchVars)
    if (auto v = env.var(name)) args.push_back(std::string(name) + "=" + *v);
  args.push_back("ZELTO_CONFIG_DIR=" + config.string());
  args.push_back("ZELTO_REPLACE_PID=" + std::to_string(pid));
  args.push_back(target);
  return args;
}

RelaunchTarget relaunch_target(const Environment& env, const fs::path& executable) {
  if (auto image = env.var("APPIMAGE")) {
    struct stat st {};
    const fs::path p(*image);
    if (p.is_absolute() && image->find('=') == std::string::npos && ::stat(p.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return {*image, {}};
  }
  std::error_code ec;
  fs::path self = fs::read_symlink(executable, ec);
  if (ec) return {std::nullopt, os_text(ec.value())};
  const std::string text = self.string();
  if (text.find('=') != std::string::npos)
    return {std::nullopt, "o caminho do programa contém \"=\" e não pode ser reiniciado como administrador: " + text};
  return {text, {}};
}

std::string last_log_line(std::string_view log) {
  if (!is_valid_utf8(log)) return {};
  if (!log.empty() && log.back() == '\n') {
    log.remove_suffix(1);
    if (!log.empty() && log.back() == '\r') log.remove_suffix(1);
  }
  const size_t nl = log.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? log : log.substr(nl + 1);
  return std::string(trim_unicode_whitespace(line));
}

std::string elevation_failure_text(const ChildEnd& end, std::string_view log) {
  if (end.exited && end.code == 126) return "Autorização cancelada.";
  if (end.exited && end.code == 127) return "Não foi possível autenticar como administrador.";
  return "Não foi possível reiniciar como administrador. " + last_log_line(log);
}

ElevationLog create_elevation_log(const Environment& env) {
  auto [dir, dir_path] = log_folder(env);
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "zelto-elevate-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + ".log";
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, dir_path / name};
    if (errno != EEXIST) throw CoreError::os(errno);
  }
  throw CoreError::os(EEXIST);
}

void emit_elevate_failed(const AppHandle& app, const std::string& text) {
  try {
    app.emit(kElevateFailed, nlohmann::json(text));
  } catch (...) {
  }
}

void wait_elevated_child(const std::shared_ptr<const AppHandle>& app, const fs::path& log, pid_t pid) {
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ChildEnd end;
  if (w == pid && WIFEXITED(status)) end = {true, WEXITSTATUS(status)};
  if (end.exited && end.code == 0) {
    ::unlink(log.c_str());
    return;
  }
  std::string text;
  if (!end.exited || (end.code != 126 && end.code != 127)) {
    // The log is ours (made 0600 in a folder only we enter); a link there is
    // still never followed.
    UniqueFd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[65536];
    for (ssize_t n; fd && ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
      if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  emit_elevate_failed(*app, elevation_failure_text(end, text));
  ::unlink(log.c_str());
}

std::optional<std::string> relaunch_elevated(const std::shared_ptr<const AppHandle>& app) {
  const Environment& env = Environment::process();
  RelaunchTarget target = relaunch_target(env);
  if (!target.path) return target.error;
  const fs::path config = config_dir(env);
  ElevationLog log;
  try {
    log = create_elevation_log(env);
  } catch (const CoreError& e) {
    const IoError* io = e.io_error();
    return io ? io->text() : e.display();
  }
  UniqueFd out(log.fd);
  UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
  if (!err) {
    const int code = errno;
    ::unlink(log.path.c_str());
    return os_text(code);
  }

  std::vector<std::string> args = relaunch_args(env, config, ::getpid(), *target.path);
  std::vector<char*> argv;
  static char pkexec[] = "pkexec";
  argv.push_back(pkexec);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  // Found through this instance's search path, with its environment: pkexec
  // itself decides what reaches the elevated program.
  const int rc = ::posix_spawnp(&pid, "pkexec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Each relaunch has a log of its own: one that no child writes is
    // removed at once.
    ::unlink(log.path.c_str());
    return "não foi possível pedir privilégios: " + os_text(rc);
  }
  try {
    std::thread([app, path = log.path, pid] { wait_elevated_child(app, path, pid); }).detach();
  } catch (const std::system_error&) {
    // The child runs on; without a waiter its outcome is not reported, and it
    // is reaped when this instance ends.
  }
  return std::nullopt;
}

void auto_elevate(const std::shared_ptr<const AppHandle>& app) {
  if (auto error = relaunch_elevated(app)) emit_elevate_failed(*app, *error);
}

bool may_replace(int32_t pid, const Environment& env) {
  if (pid <= 1) return false;
  auto user = invoking_user(env);
  if (!user) return false;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  return ::lstat(proc.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user->uid;
}

void replace_old_instance(int32_t pid, const Environment& env) {
  wait_monotonic(1, 200'000'000);
  if (env.euid() != 0 || pid <= 1) return;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // The descriptor holds on to that very process, so the owner checked is the
  // owner of the process signalled, even if the id were reused meanwhile.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    if (may_replace(pid, env)) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    return;
  }
#endif
  if (may_replace(pid, env)) ::kill(pid, SIGTERM);
}

}  // namespace zelto
