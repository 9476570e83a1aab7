#include "process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>

#include "error/core_error.hpp"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;

// How long to sleep between looks at the child when the kernel offers no
// process descriptor to wait on.
constexpr int kFallbackSliceMs = 20;
// Reads per wake-up before the clock is looked at again, so that a program
// writing without pause cannot keep the loop from its deadline.
constexpr int kReadsPerWake = 16;
constexpr size_t kReadChunk = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw CoreError::os(rc);
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      throw CoreError::os(rc);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void check(int rc) {
  if (rc != 0) throw CoreError::os(rc);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) throw CoreError::os(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string_view search = kSystemSearchPath;
  for (const auto& entry : env) {
    if (std::string_view(entry).starts_with("PATH=")) {
      search = std::string_view(entry).substr(5);
      break;
    }
  }
  while (!search.empty()) {
    const size_t colon = search.find(':');
    const std::string_view dir = search.substr(0, colon);
    search = colon == std::string_view::npos ? std::string_view{} : search.substr(colon + 1);
    // An empty entry would mean the current folder; a program is never taken
    // from wherever this process happens to stand.
    if (dir.empty()) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
  }
  throw CoreError::os(ENOENT);
}

std::vector<char*> c_strings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  // posix_spawn takes non-const pointers for historical reasons; it never
  // writes through them.
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void fill_result_status(RunResult& r, int status) {
  if (status == -1) return;  // reaped elsewhere: the status is lost
  if (WIFEXITED(status)) {
    r.end = ProcessEnd::Exited;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.end = ProcessEnd::Signaled;
    r.signal = WTERMSIG(status);
  }
}

// Reaps the child when it has ended. Answers its wait status, -1 when someone
// else already reaped it (SIGCHLD ignored by the embedding program), or
// nothing while it still runs.
std::optional<int> try_reap(pid_t pid, bool block) {
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (w == pid) return status;
    if (w == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -1;
  }
}

// Starts the program with stdin and stderr on the null device and stdout on
// `out_fd` (-1: the null device too), in a process group of its own with
// default signal handling and no inherited descriptor but the standard three.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, int out_fd) {
  const std::string path = find_program(program, env);
  SpawnSetup setup;
  check(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (out_fd >= 0)
    check(posix_spawn_file_actions_adddup2(setup.actions(), out_fd, STDOUT_FILENO));
  else
    check(posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
  check(posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  // Our own descriptors are close-on-exec; this also covers any that a
  // library of the embedding program opened without the flag.
  check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1));
  check(posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(posix_spawnattr_setpgroup(setup.attr(), 0));
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(setup.attr(), &none));
  check(posix_spawnattr_setsigdefault(setup.attr(), &all));

  std::vector<char*> argv = c_strings(&program, args);
  std::vector<char*> envp = c_strings(nullptr, env);
  pid_t pid = -1;
  check(posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()));
  return pid;
}

}  // namespace

void start_program(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  pid_t pid = spawn_child(program, args, env, -1);
  // The waiter owns the child so that no finished program is left unreaped.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw CoreError::os(errno);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) throw CoreError::os(errno);

  pid_t pid = spawn_child(program, args, options.env, write_end.get());
  write_end.reset();

#ifdef SYS_pidfd_open
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  Fd pidfd;
#endif

  RunResult result;
  std::vector<char> chunk(kReadChunk);
  bool pipe_open = true;
  // Reads what is there without waiting; answers false once the pipe is at
  // its end (or broken).
  auto drain = [&]() -> bool {
    for (int i = 0; i < kReadsPerWake; ++i) {
      const ssize_t n = ::read(read_end.get(), chunk.data(), chunk.size());
      if (n > 0) {
        const size_t room = options.max_output - std::min(options.max_output, result.output.size());
        const size_t keep = std::min(room, static_cast<size_t>(n));
        result.output.append(chunk.data(), keep);
        if (keep < static_cast<size_t>(n)) result.output_truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  };

  const bool limited = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  for (;;) {
    if (pipe_open) pipe_open = drain();
    if (auto status = try_reap(pid, false)) {
      fill_result_status(result, *status);
      if (pipe_open) drain();
      return result;
    }
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // The group holds the program and whatever it started; none of it may
        // outlive the limit. The zombie leader keeps the group id reserved
        // until it is reaped below, so the signal cannot reach a stranger.
        ::kill(-pid, SIGKILL);
        try_reap(pid, true);
        result.end = ProcessEnd::TimedOut;
        return result;
      }
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    if (pidfd.get() < 0) wait_ms = wait_ms < 0 ? kFallbackSliceMs : std::min(wait_ms, kFallbackSliceMs);
    pollfd watch[2] = {{pipe_open ? read_end.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    ::poll(watch, 2, wait_ms);  // EINTR and spurious wake-ups just go round again
  }
}

}  // namespace zelto
