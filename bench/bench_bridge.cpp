// Core requests through the desktop window's bridge against the same
// requests to `zelto serve` on loopback, in the same run:
//   - the median round trip of `version`, one call after another;
//   - the time until 100 `status` calls sent at once have all answered;
//   - the same 100 `status` calls while a 5 s request runs, which must not
//     hold them up.
// The bridge's numbers are taken in the page (the bench shell under a private
// Xvfb, the page bridge_page/bench.js), the server's by an HTTP client here
// over kept-alive connections, six at most as a browser uses. The 5 s request is a sleep on
// the bridge's pool in the bench shell, and an `inspect` of a FIFO nobody
// writes to for 5 s on the server.
// Expectation: the bridge is not slower, and no status call waits for the
// slow request.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_bridge: %s\n", why.c_str());
  std::exit(1);
}

// A child with a pipe on its standard output, in a process group of its own.
struct Child {
  pid_t pid = -1;
  int out = -1;
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& extra_env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!extra_env.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out);
  }
  // One line of output, waiting at most `timeout`.
  std::string line(std::chrono::milliseconds timeout) {
    std::string s;
    auto end = Clock::now() + timeout;
    pollfd p{out, POLLIN, 0};
    while (Clock::now() < end) {
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out, &c, 1) != 1) break;
      if (c == '\n') return s;
      s += c;
    }
    fail("no answer from " + std::to_string(pid) + " (" + s + ")");
  }
};

std::string start_xvfb(std::unique_ptr<Child>& keep) {
  keep = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                          "1280x900x24", "-nolisten", "tcp"},
                                 std::map<std::string, std::string>{});
  return ":" + keep->line(30s);
}

struct Results {
  std::vector<double> version_ms, status100_ms;
  double slow_status_ms = 0, slow_ms = 0;
  bool before_slow_end = false;
};

Results bridge_results(const std::string& display, const std::string& image, const fs::path& home) {
  std::map<std::string, std::string> env = {
      {"DISPLAY", display},           {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},          {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()}, {"ZELTO_CONFIG_DIR", (home / "zelto").string()},
      {"ZELTO_BENCH_IMAGE", image},
  };
  Child shell({ZELTO_BENCH_SHELL}, env);
  Json r = Json::parse(shell.line(180s));
  if (r.contains("error")) fail("bench page: " + r["error"].get<std::string>());
  Results out;
  out.version_ms = r["version_ms"].get<std::vector<double>>();
  out.status100_ms = r["status100_ms"].get<std::vector<double>>();
  out.slow_status_ms = r["slow"]["status_ms"].get<double>();
  out.slow_ms = r["slow"]["slow_ms"].get<double>();
  out.before_slow_end = r["slow"]["before_slow_end"].get<bool>();
  return out;
}

struct Serve {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string token;
  explicit Serve(const fs::path& home) {
    child = std::make_unique<Child>(std::vector<std::string>{ZELTO_CLI, "serve"},
                                    std::map<std::string, std::string>{{"ZELTO_CONFIG_DIR", (home / "serve").string()}});
    std::string line = child->line(30s);
    size_t colon = line.find(':', 7), slash = line.find("/?token=");
    port = std::stoi(line.substr(colon + 1, slash - colon - 1));
    token = line.substr(slash + 8);
  }
  Json call(httplib::Client& c, const std::string& method, const Json& params) {
    auto r = c.Post("/rpc/" + method, {{"X-Zelto-Token", token}}, params.dump(), "application/json");
    if (!r) fail("zelto serve: no answer to " + method);
    return Json::parse(r->body);
  }
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    // As browsers do: a request is not held back waiting for an
    // acknowledgement of its previous segment.
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60, 0);
    return c;
  }
  // 100 status calls at once over six kept-alive connections, as a browser
  // sends them (six connections to one host at most).
  double hundred_status(const std::string& job, std::vector<std::unique_ptr<httplib::Client>>& clients) {
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < clients.size(); ++k)
      threads.emplace_back([&, k] {
        for (size_t i = k; i < 100; i += clients.size()) call(*clients[k], "status", Json{{"job", job}});
      });
    for (auto& th : threads) th.join();
    return ms_since(t);
  }
};

Results serve_results(const std::string& image, const fs::path& home) {
  Serve s(home);
  auto c = s.client();
  Json started = s.call(*c, "scan_start", Json{{"path", image}});
  std::string job = started.value("job", "");
  if (job.empty()) fail("scan_start: " + started.dump());
  Results out;
  for (int i = 0; i < 50; ++i) s.call(*c, "version", Json::object());  // warm-up
  for (int i = 0; i < 60; ++i) {
    auto t = Clock::now();
    for (int j = 0; j < 10; ++j) s.call(*c, "version", Json::object());
    out.version_ms.push_back(ms_since(t) / 10);
  }
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(s.client());
  for (int i = 0; i < 3; ++i) s.hundred_status(job, clients);
  for (int i = 0; i < 30; ++i) out.status100_ms.push_back(s.hundred_status(job, clients));

  // The slow request: inspect waits in open() until a writer opens the FIFO.
  fs::path fifo = home / "lento.fifo";
  fs::remove(fifo);
  if (mkfifo(fifo.c_str(), 0600) != 0) fail("mkfifo");
  auto t0 = Clock::now();
  Clock::time_point slow_end;
  std::thread slow([&] {
    auto sc = s.client();
    s.call(*sc, "inspect", Json{{"path", fifo.string()}});
    slow_end = Clock::now();
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(5s);
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  std::this_thread::sleep_for(50ms);
  auto t = Clock::now();
  out.slow_status_ms = s.hundred_status(job, clients);
  auto status_end = Clock::now();
  slow.join();
  writer.join();
  out.slow_ms = std::chrono::duration<double, std::milli>(slow_end - t0).count();
  out.before_slow_end = status_end < slow_end;
  (void)t;
  return out;
}

// Replays measured samples as the benchmark's manual iteration times.
void replay(benchmark::State& state, const std::vector<double>& ms) {
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(ms[i++ % ms.size()] / 1000.0);
  state.counters["median_ms"] = median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::path home = fs::temp_directory_path() / ("zelto-bench-bridge-" + std::to_string(getpid()));
  fs::create_directories(home);
  // A small empty disk image: the scan that makes a job for status ends at once.
  std::string image = (home / "vazio.img").string();
  { std::ofstream create(image); }
  fs::resize_file(image, 8u << 20);

  std::unique_ptr<Child> xvfb;
  std::string display = start_xvfb(xvfb);
  Results bridge = bridge_results(display, image, home);
  xvfb.reset();
  Results serve = serve_results(image, home);

  benchmark::RegisterBenchmark("bridge/version_round_trip", [&](benchmark::State& s) { replay(s, bridge.version_ms); })
      ->UseManualTime()->Iterations(static_cast<int64_t>(bridge.version_ms.size()))->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("serve/version_round_trip", [&](benchmark::State& s) { replay(s, serve.version_ms); })
      ->UseManualTime()->Iterations(static_cast<int64_t>(serve.version_ms.size()))->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("bridge/100_status_at_once", [&](benchmark::State& s) { replay(s, bridge.status100_ms); })
      ->UseManualTime()->Iterations(static_cast<int64_t>(bridge.status100_ms.size()))->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("serve/100_status_at_once", [&](benchmark::State& s) { replay(s, serve.status100_ms); })
      ->UseManualTime()->Iterations(static_cast<int64_t>(serve.status100_ms.size()))->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("bridge/100_status_during_5s_request",
                               [&](benchmark::State& s) { replay(s, {bridge.slow_status_ms}); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("serve/100_status_during_5s_request",
                               [&](benchmark::State& s) { replay(s, {serve.slow_status_ms}); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double v = median(bridge.version_ms) / median(serve.version_ms);
  double st = median(bridge.status100_ms) / median(serve.status100_ms);
  std::printf("\nbridge/serve, median version round trip: %.2fx (%.3f ms vs %.3f ms)\n", v, median(bridge.version_ms),
              median(serve.version_ms));
  std::printf("bridge/serve, 100 status at once: %.2fx (%.2f ms vs %.2f ms)\n", st, median(bridge.status100_ms),
              median(serve.status100_ms));
  std::printf("100 status during a 5 s request: bridge %.1f ms (%s the request's %.0f ms end), serve %.1f ms (%s)\n",
              bridge.slow_status_ms, bridge.before_slow_end ? "before" : "NOT before", bridge.slow_ms,
              serve.slow_status_ms, serve.before_slow_end ? "before" : "NOT before");
  fs::remove_all(home);
  return bridge.before_slow_end && serve.before_slow_end ? 0 : 1;
}
