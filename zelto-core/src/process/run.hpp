#pragma once
// Running an outside program (smartctl, xdg-open, notify-send, curl, runuser)
// without a shell: an argument vector, an environment the caller builds on
// purpose, standard input and standard error on the null device, standard
// output captured up to a bound, and an optional time limit after which the
// program's whole process group is killed.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zelto {

// Where a bare program name is looked for when the environment given to the
// program carries no PATH. The caller's own PATH is never consulted, so what
// runs does not depend on how this process was started.
inline constexpr const char* kSystemSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct RunOptions {
  // The program's whole environment, as "NAME=value" entries. Nothing of this
  // process's environment is passed on unless it is listed here.
  std::vector<std::string> env;
  // Wall-clock limit from the start; zero means none.
  std::chrono::milliseconds timeout{0};
  // Bytes of standard output kept; what comes after is read and dropped, so
  // the program never blocks on a full pipe.
  size_t max_output = size_t{1} << 20;
};

enum class ProcessEnd {
  Exited,    // the program ended by itself; exit_code holds its status
  Signaled,  // a signal ended it; signal holds the number
  TimedOut,  // the limit passed; its process group was killed
};

struct RunResult {
  ProcessEnd end = ProcessEnd::Exited;
  int exit_code = -1;  // meaningful when end is Exited
  int signal = 0;      // meaningful when end is Signaled
  std::string output;  // standard output, at most max_output bytes
  bool output_truncated = false;
};

// Runs `program` with `args` (argv[1] onwards; argv[0] is the program as
// given) and waits for it, within the time limit. A program name without a
// slash is looked up in the PATH of options.env, else in kSystemSearchPath.
// The program runs in a process group of its own with default signal
// handling, and inherits no descriptor other than its three standard ones.
// Once it has exited, only what it had already written is read: a descendant
// that keeps the output open does not hold up the caller.
// Throws CoreError (I/O) when the program cannot be found or started.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// Starts `program` the same way, with standard output on the null device too,
// and returns at once; a detached waiter reaps it and ignores how it ends.
// Throws CoreError (I/O) when the program cannot be found or started.
void start_program(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env);

}  // namespace zelto
