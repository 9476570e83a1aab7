// ThreadSanitizer runs, of the programs it builds, only the tests that start
// threads: one thread cannot race with itself, and a test under it costs
// several times its cost under AddressSanitizer. threaded_tests.txt names
// those tests. This file keeps that list whole: built into each such program
// of the AddressSanitizer build, it counts the threads every test starts and
// fails a test that starts one, or runs beside one left running, without
// being named there.
//
// The count comes from pthread_create itself, which every thread of the
// process (std::thread, std::async, a library's own) goes through. The
// sanitizer runtime defines it weakly as its interceptor; this strong
// definition counts and then calls that interceptor.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> g_threads_started{0};

}  // namespace

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  g_threads_started.fetch_add(1, std::memory_order_relaxed);
  return __interceptor_pthread_create(thread, attr, start, arg);
}

namespace {

// GoogleTest's filter patterns: '*' any run of characters, '?' one.
bool matches(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

size_t live_threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

class ThreadCensus : public testing::EmptyTestEventListener {
 public:
  ThreadCensus(std::string program, std::vector<std::string> patterns)
      : program_(std::move(program)), patterns_(std::move(patterns)) {}

  void OnTestStart(const testing::TestInfo& info) override {
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    listed_ = false;
    for (const auto& p : patterns_)
      if (matches(p, name_)) listed_ = true;
    if (listed_) return;
    // A thread an earlier test let go (a finished job's, a waiter's) may
    // still be on its way out: a loaded machine gets a while to end it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live_threads() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    alive_at_start_ = live_threads() > 1;
    started_before_ = g_threads_started.load();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    if (listed_) return;
    const bool started = g_threads_started.load() != started_before_;
    if (!started && !alive_at_start_) return;
    ADD_FAILURE() << name_ << (started ? " starts threads" : " runs beside a thread an earlier test left running")
                  << ", but ThreadSanitizer does not run it: name it under " << program_
                  << " in zelto-core/tests/threaded_tests.txt";
  }

 private:
  std::string program_;
  std::vector<std::string> patterns_;
  std::string name_;
  bool listed_ = false;
  uint64_t started_before_ = 0;
  bool alive_at_start_ = false;
};

}  // namespace

// Made by the build from threaded_tests.txt for this program.
namespace zelto::test {
extern const char* const kThreadedProgram;
extern const char* const kThreadedFilter;
}  // namespace zelto::test

namespace {

// The program's patterns: its GoogleTest filter, split at ':'.
std::vector<std::string> threaded_patterns() {
  std::vector<std::string> out;
  std::istringstream in(zelto::test::kThreadedFilter);
  std::string pattern;
  while (std::getline(in, pattern, ':'))
    if (!pattern.empty()) out.push_back(pattern);
  return out;
}

struct Register {
  Register() {
    // A census that stopped counting (the runtime's definition taking
    // precedence, a library starting threads some other way) would pass
    // every test: the program refuses to run instead.
    const uint64_t before = g_threads_started.load();
    std::thread([] {}).join();
    if (g_threads_started.load() == before) {
      std::fputs("thread census: a started thread was not counted; see support/thread_census.cpp\n", stderr);
      std::_Exit(2);
    }
    testing::UnitTest::GetInstance()->listeners().Append(
        new ThreadCensus(zelto::test::kThreadedProgram, threaded_patterns()));
  }
} register_census;

}  // namespace
