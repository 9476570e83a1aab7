#include "process/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "error/core_error.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kEnv = {std::string("PATH=") + kSystemSearchPath};

RunOptions opts(std::chrono::milliseconds timeout = 10s, size_t cap = 1 << 20) {
  RunOptions o;
  o.env = kEnv;
  o.timeout = timeout;
  o.max_output = cap;
  return o;
}

void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// A process that was killed may linger as a zombie of whoever adopted it;
// either way it runs no more.
bool gone_or_zombie(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProgram, ExitStatusAndSignals) {
  struct Case {
    const char* name;
    std::string script;
    ProcessEnd end;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"success", "exit 0", ProcessEnd::Exited, 0, 0},
      {"failure", "exit 1", ProcessEnd::Exited, 1, 0},
      {"other code", "exit 3", ProcessEnd::Exited, 3, 0},
      {"largest code", "exit 255", ProcessEnd::Exited, 255, 0},
      {"terminated", "kill -TERM $$", ProcessEnd::Signaled, -1, SIGTERM},
      {"killed", "kill -KILL $$", ProcessEnd::Signaled, -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_program("sh", {"-c", c.script}, opts());
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(r.output_truncated);
  }
}

TEST(RunProgram, ArgumentsReachTheProgramVerbatim) {
  // No shell sits between the caller and the program: quotes, globs,
  // substitutions and empty arguments arrive as they were given.
  const RunResult r = run_program("printf", {"%s|", "a b", "$(echo x)", "*", "", "; rm -rf /", "-n"}, opts());
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "a b|$(echo x)|*||; rm -rf /|-n|");
}

TEST(RunProgram, EnvironmentIsExactlyWhatTheCallerBuilt) {
  ::setenv("ZELTO_PARENT_ONLY", "leak", 1);
  RunOptions o = opts();
  o.env = {"PATH=/usr/bin:/bin", "ZELTO_CHILD=1", "LC_ALL=C"};
  RunResult r = run_program("env", {}, o);
  EXPECT_EQ(r.output, "PATH=/usr/bin:/bin\nZELTO_CHILD=1\nLC_ALL=C\n");

  // Without a PATH entry the program is still found on the system path, and
  // the child gets an empty environment.
  o.env = {};
  r = run_program("env", {}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  ::unsetenv("ZELTO_PARENT_ONLY");
}

TEST(RunProgram, StandardInputIsTheNullDeviceAndErrorsAreDropped) {
  const RunResult r = run_program("sh", {"-c", "cat; echo to-stderr >&2; echo end"}, opts(5s));
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.output, "end\n");
}

TEST(RunProgram, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // ls lists the shell's descriptors; "; true" keeps the shell from exec'ing it.
  const RunResult r = run_program("sh", {"-c", "ls /proc/$$/fd; true"}, opts());
  ::close(leaky);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(RunProgram, TimeoutKillsTheWholeProcessGroup) {
  const auto start = Clock::now();
  // The shell starts a second sleeper in the background and reports its id;
  // both must die when the limit passes. The limit leaves a loaded machine
  // time to start the shell; the sleepers' minute is what must not be waited.
  const RunResult r = run_program("sh", {"-c", "sleep 60 & echo $!; sleep 60"}, opts(3s));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.end, ProcessEnd::TimedOut);
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 45s);
  ASSERT_FALSE(r.output.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

TEST(RunProgram, ProgramThatClosesItsOutputAndHangsStillTimesOut) {
  const RunResult r = run_program("sh", {"-c", "exec >&-; sleep 30"}, opts(200ms));
  EXPECT_EQ(r.end, ProcessEnd::TimedOut);
}

TEST(RunProgram, DescendantHoldingTheOutputDoesNotHoldUpTheCaller) {
  const auto start = Clock::now();
  const RunResult r = run_program("sh", {"-c", "sleep 30 & echo $!"}, opts(0ms));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.output.empty());
  ::kill(static_cast<pid_t>(std::stol(r.output)), SIGKILL);
}

TEST(RunProgram, OutputIsCappedWithoutBlockingTheProgram) {
  struct Case {
    const char* name;
    std::string script;
    size_t cap;
    size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"far above the cap", "head -c 3000000 /dev/zero", 1000, 1000, true},
      {"one byte above", "printf abcd", 3, 3, true},
      {"exactly the cap", "printf abc", 3, 3, false},
      {"below the cap", "printf ab", 3, 2, false},
      {"zero cap", "printf ab", 0, 0, true},
      {"large output kept whole", "head -c 3000000 /dev/zero", 4 << 20, 3000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_program("sh", {"-c", c.script}, opts(20s, c.cap));
    EXPECT_EQ(r.end, ProcessEnd::Exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.size(), c.kept);
    EXPECT_EQ(r.output_truncated, c.truncated);
  }
}

TEST(RunProgram, ProgramsThatCannotStartThrow) {
  test::TempDir dir;
  const auto not_exec = dir / "not-executable";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"unknown name", "zelto-no-such-program"},
      {"missing absolute path", "/nonexistent/zelto-program"},
      {"not executable", not_exec.string()},
      {"a folder", dir.path().string()},
      {"empty name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(run_program(c.program, {}, opts()), CoreError);
  }
  try {
    run_program("zelto-no-such-program", {}, opts());
  } catch (const CoreError& e) {
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->kind, IoKind::NotFound);
  }
}

TEST(RunProgram, BareNamesAreSearchedOnlyInTheGivenPath) {
  test::TempDir dir;
  write_script(dir / "zelto-fake-tool", "echo fake \"$@\"\n");
  RunOptions o = opts();
  o.env = {"PATH=/nonexistent:" + dir.path().string()};
  const RunResult r = run_program("zelto-fake-tool", {"x"}, o);
  EXPECT_EQ(r.output, "fake x\n");

  // An empty entry never means the current folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  o.env = {"PATH=:/nonexistent"};
  EXPECT_THROW(run_program("zelto-fake-tool", {}, o), CoreError);
  std::filesystem::current_path(old);
}

TEST(StartProgram, ReturnsAtOnceAndTheProgramRuns) {
  test::TempDir dir;
  auto marker = dir / "marker";
  auto go = dir / "go";
  // The program writes its marker only once the test lets it (or after a
  // minute): a marker there when the call returns means the call waited.
  start_program("/bin/sh",
                {"-c", "i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; " +
                           "echo ran > '" + marker.string() + "'"},
                {});
  EXPECT_FALSE(std::filesystem::exists(marker));
  test::write_text(go, "");
  for (int i = 0; i < 1200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_THROW(start_program("zelto-no-such-program", {}, {"PATH=/usr/bin"}), CoreError);
}

}  // namespace
}  // namespace zelto
