// `zelto serve` run as its own process and spoken to with curl, exactly as the
// interface's browser setting speaks to it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/trail.hpp"
#include "files/stored_files.hpp"
#include "support/carve_builders.hpp"
#include "support/disk_images.hpp"
#include "support/feed_server.hpp"
#include "support/jpeg_photos.hpp"
#include "support/found_maker.hpp"
#include "support/scan_images.hpp"
#include "support/signature_check.hpp"
#include "support/tools.hpp"
#include "types/found.hpp"

namespace zelto {
namespace {

std::string zelto_program() { return (test::build_dir() / "zelto-cli/zelto").string(); }

struct Reply {
  int status = 0;
  std::string body;
};

class Server {
 public:
  // Runs `zelto serve`, or another program that prints the same address line.
  explicit Server(std::vector<std::string> args = {zelto_program(), "serve"}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A configuration folder of its own unless the test gave one: the
      // server saves its scans' sessions there.
      setenv("ZELTO_CONFIG_DIR", config_.path().c_str(), 0);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512] = {};
    if (!fgets(line, sizeof line, out_)) throw std::runtime_error("no address line");
    first_line_ = line;
    // http://127.0.0.1:PORT/?token=<64 hex digits>
    const std::string prefix = "http://127.0.0.1:";
    size_t slash = first_line_.find("/?token=", prefix.size());
    if (first_line_.rfind(prefix, 0) != 0 || slash == std::string::npos)
      throw std::runtime_error("bad address line: " + first_line_);
    port_ = std::stoi(first_line_.substr(prefix.size(), slash - prefix.size()));
    token_ = first_line_.substr(slash + 8);
    if (token_.size() != 65 || token_.back() != '\n' ||
        token_.find_first_not_of("0123456789abcdef") != 64)
      throw std::runtime_error("bad token in: " + first_line_);
    token_.pop_back();
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // Sends a signal and answers the exit status.
  int stop(int sig) {
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  Reply request(const std::string& method_path, const std::string& body, const std::string& extra_args) {
    test::TempDir dir;
    test::write_file(dir / "body", Bytes(body.begin(), body.end()));
    std::string cmd = "curl -s -m 60 -o '" + (dir / "out").string() + "' -w '%{http_code}' " + extra_args +
                      " --data-binary @'" + (dir / "body").string() + "' 'http://127.0.0.1:" +
                      std::to_string(port_) + method_path + "'";
    Reply r;
    r.status = std::stoi(test::run(cmd));
    Bytes out = test::read_file(dir / "out");
    r.body.assign(out.begin(), out.end());
    return r;
  }
  Reply rpc(const std::string& method, const std::string& body) {
    return request("/rpc/" + method, body, "-H 'X-Zelto-Token: " + token_ + "'");
  }
  // A request expected to succeed: its answer as JSON.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    Reply r = rpc(method, params.dump());
    EXPECT_EQ(r.status, 200) << method << " " << r.body;
    return nlohmann::json::parse(r.body);
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

 private:
  test::TempDir config_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
  int port_ = 0;
  std::string token_;
};

TEST(Serve, AnswersRequestsAndRefusesWhatIsNotAllowed) {
  test::require_tool("curl");
  Server s;
  std::string tok = "-H 'X-Zelto-Token: " + s.token() + "'";
  std::string host = "localhost:" + std::to_string(s.port());
  std::string big(17u << 20, ' ');
  struct Case {
    const char* name;
    std::string path, body, args;
    int status;
    std::string answer;  // exact body, or empty to skip
  };
  Case cases[] = {
      {"version", "/rpc/version", "{}", tok, 200, R"({"os":"linux","version":"1.4.0"})"},
      {"unknown method", "/rpc/Status", "{}", tok, 400, R"({"error":"método desconhecido: Status"})"},
      {"handler error", "/rpc/job_stop", R"({"job":"j9"})", tok, 400, R"({"error":"job j9 não existe"})"},
      {"parameter error", "/rpc/job_stop", R"({"job":1})", tok, 400, R"({"error":"parâmetro 'job' ausente"})"},
      {"missing token", "/rpc/version", "{}", "", 403, ""},
      {"wrong token", "/rpc/version", "{}", "-H 'X-Zelto-Token: " + std::string(64, '0') + "'", 403, ""},
      {"token prefix", "/rpc/version", "{}", "-H 'X-Zelto-Token: " + s.token().substr(0, 10) + "'", 403, ""},
      {"GET", "/rpc/version", "{}", tok + " -X GET", 405, ""},
      {"PUT", "/rpc/version", "{}", tok + " -X PUT", 405, ""},
      {"localhost host is fine", "/rpc/version", "{}", tok + " -H 'Host: " + host + "'", 200, ""},
      {"foreign host", "/rpc/version", "{}", tok + " -H 'Host: evil.example:" + std::to_string(s.port()) + "'", 403, ""},
      {"host with another port", "/rpc/version", "{}", tok + " -H 'Host: 127.0.0.1:1'", 403, ""},
      {"body over 16 MiB", "/rpc/version", big, tok, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.request(c.path, c.body, c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  Reply bad = s.rpc("version", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("JSON inválido: "), std::string::npos) << bad.body;
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A client of our own for what curl will not do: dribbling, sending without
// reading, many connections at once.
class RawClient {
 public:
  // `receive_buffer`: the socket's receive buffer, set before it connects
  // (and so the window it offers), when above 0.
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False once the server no longer takes bytes (closed or reset).
  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // Everything the server sends until it closes, or until `limit` passes.
  std::string read_all(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the server ended the connection (after read_all).
  bool closed() const { return closed_; }
  // Without reading: whether bytes have arrived, and whether the server
  // dropped the connection.
  bool has_input() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  bool dropped() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  bool closed_ = false;
};

// The status of an HTTP answer, or 0 when there is none.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string version_request(const Server& s) {
  return "POST /rpc/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
         "\r\nX-Zelto-Token: " + s.token() + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

// The peak resident memory of a process, in bytes.
uint64_t peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// Neither an image nor a disk: refused with a clear text, no job made, and
// no request thread held, so that the server answers at once afterwards.
TEST(Serve, AFifoOrAFolderAsSourceIsRefusedAndTheServerGoesOn) {
  test::require_tool("curl");
  test::TempDir dir;
  const auto fifo = dir / "fila";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "pasta");
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  // More requests at once than the library's default number of workers.
  std::string cmd;
  for (int i = 0; i < 12; ++i) {
    const std::string method = i % 2 ? "inspect" : "scan_start";
    const std::string path = i % 3 ? fifo.string() : (dir / "pasta").string();
    cmd += "curl -s -m 20 -o '" + (dir / ("out" + std::to_string(i))).string() + "' -H 'X-Zelto-Token: " + s.token() +
           "' --data-binary '{\"path\":\"" + path + "\"}' http://127.0.0.1:" + std::to_string(s.port()) + "/rpc/" +
           method + " & ";
  }
  test::run(cmd + "wait");
  for (int i = 0; i < 12; ++i) {
    const std::string path = i % 3 ? fifo.string() : (dir / "pasta").string();
    EXPECT_EQ(test::read_text(dir / ("out" + std::to_string(i))),
              R"({"error":"Não foi possível abrir )" + path + R"(: não é um arquivo de imagem nem um disco"})");
  }
  const auto before = std::chrono::steady_clock::now();
  Reply v = s.rpc("version", "{}");
  EXPECT_EQ(v.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(s.rpc("status", R"({"job":"j1"})").body, R"({"error":"job j1 não existe"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "auditoria.jsonl"));
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A body is read only for a request from here with the token, and only up to
// the largest body: a chunked upload without the token is answered before
// its body and never grows the server.
TEST(Serve, BodiesAreReadOnlyAfterTheTokenAndUpToTheLimit) {
  test::require_tool("curl");
  Server s;
  ASSERT_EQ(s.rpc("version", "{}").status, 200);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  const std::string token = "X-Zelto-Token: " + s.token() + "\r\n";
  const std::string chunk = std::string("10000\r\n") + std::string(0x10000, ' ') + "\r\n";  // 64 KiB
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"chunked without a token", "POST /rpc/version HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 403},
      {"chunked from a foreign host",
       "POST /rpc/version HTTP/1.1\r\nHost: evil.example\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n", 403},
      {"chunked elsewhere", "POST /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 404},
      {"chunked past the limit with the token",
       "POST /rpc/version HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t peak_before = peak_memory(s.pid());
    RawClient client(s.port());
    ASSERT_TRUE(client.ok());
    std::thread sender([&] {
      if (!client.send(c.head)) return;
      for (int i = 0; i < 17 * 16; ++i)  // 17 MiB
        if (!client.send(chunk)) return;
      client.send("0\r\n\r\n");
    });
    const std::string answer = client.read_all(std::chrono::seconds(30));
    sender.join();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    EXPECT_TRUE(client.closed());
    if (c.status != 413) {
      EXPECT_LT(peak_memory(s.pid()), peak_before + (4u << 20)) << "the body was read into memory";
    }
  }
  // A body within the limit still works, chunked or not.
  const std::string call = "POST /rpc/version HTTP/1.1\r\n" + host + token;
  RawClient chunked(s.port());
  chunked.send(call + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
  const std::string answer = chunked.read_all(std::chrono::seconds(10));
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find(R"({"os":"linux","version":"1.4.0"})"), std::string::npos);
  // curl asks before sending its body, and hears the refusal first.
  EXPECT_EQ(s.request("/rpc/version", std::string(17u << 20, ' '), "-H 'Transfer-Encoding: chunked'").status, 403);
  EXPECT_EQ(s.rpc("version", "{}").status, 200);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Slow clients hold a worker each for a short while only, and there are
// enough workers that ordinary requests go on meanwhile.
TEST(Serve, ConcurrentSlowClientsDoNotHoldUpOthers) {
  Server s;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 16; ++i) slow.push_back(std::make_unique<RawClient>(s.port()));
  const std::string head = "POST /rpc/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  // One byte of each slow header every 2 s.
  std::thread dribble([&] {
    for (size_t at = 0; !done; at = (at + 1) % head.size()) {
      for (auto& c : slow) c->send(head.substr(at, 1));
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 10; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        RawClient c(s.port());
        c.send(version_request(s));
        if (status_of(c.read_all(std::chrono::seconds(5))) == 200) ++answered;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 100);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  // The slow headers run out of time and their connections end.
  for (auto& c : slow) {
    c->read_all(std::chrono::seconds(15));
    EXPECT_TRUE(c->closed());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  done = true;
  dribble.join();
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Clients that trickle header bytes and reconnect as soon as they are dropped
// hold no worker: with 80 of them at it (more than there are workers), every
// ordinary request is answered, and about as fast as with none (the bound is
// relative to the same requests' time before the trickle, for a busy machine;
// a worker held by a trickled head would keep a request waiting for seconds).
TEST(Serve, ReconnectingTrickleClientsHoldUpNoOrdinaryRequest) {
  Server s;
  using Clock = std::chrono::steady_clock;
  auto slowest_of_ten = [&] {
    Clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
      const auto began = Clock::now();
      RawClient c(s.port());
      c.send(version_request(s));
      EXPECT_EQ(status_of(c.read_all(std::chrono::seconds(30))), 200);
      slowest = std::max(slowest, Clock::now() - began);
    }
    return slowest;
  };
  const Clock::duration baseline = slowest_of_ten();

  // A header that never ends, one byte per client every 100 ms.
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\nX-Lento: ";
  constexpr int kClients = 80;
  std::atomic<bool> done{false};
  std::atomic<int> connections{0};
  std::atomic<size_t> bytes{0};
  std::thread trickle([&] {
    std::vector<std::unique_ptr<RawClient>> clients(kClients);
    std::vector<size_t> sent(kClients, 0);
    while (!done) {
      for (int i = 0; i < kClients && !done; ++i) {
        const char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
        if (!clients[i] || !clients[i]->send(std::string_view(&byte, 1))) {
          // Dropped (or not yet there): back at once.
          clients[i] = std::make_unique<RawClient>(s.port());
          sent[i] = 0;
          ++connections;
          continue;
        }
        ++sent[i];
        ++bytes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trickle's pace
    }
  });
  // Every client is connected and its head under way (a few bytes each).
  for (const auto until = Clock::now() + std::chrono::seconds(60);
       (connections < kClients || bytes < 3 * kClients) && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(connections.load(), kClients);
  ASSERT_GE(bytes.load(), size_t{3 * kClients});
  const Clock::duration under_trickle = slowest_of_ten();
  done = true;
  trickle.join();
  EXPECT_LT(under_trickle, std::max<Clock::duration>(std::chrono::seconds(2), 4 * baseline))
      << "baseline " << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count() << " ms";
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A hundred clients (more than the server has workers) that each ask for a
// large public file four times in one go, with a tiny receive window, and
// never read hold no worker: an ordinary request is answered while they all
// hold their connections, before the server drops any of them for taking
// nothing. A worker that wrote such an answer itself would stay with its
// client until that drop, and the ordinary request would wait for it.
TEST(Serve, AnswersWhileAHundredSlowClientsHoldConnections) {
  test::require_tool("curl");
  Server s;
  using Clock = std::chrono::steady_clock;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  const std::string get = "GET /vendor/pdf.worker.min.mjs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                          "\r\n\r\n";
  const std::string four = get + get + get + get;
  constexpr int kClients = 100;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port(), 1024));
    ASSERT_TRUE(clients.back()->ok()) << i;
    ASSERT_TRUE(clients.back()->send(four)) << i;
  }
  std::atomic<bool> done{false};
  std::atomic<int> being_answered{0}, dropped{0};
  std::thread watch([&] {
    while (!done) {
      int answered = 0, gone = 0;
      for (const auto& c : clients) {
        answered += c->has_input();
        gone += c->dropped();
      }
      being_answered = std::max(being_answered.load(), answered);
      dropped = gone;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto stop_watching = [&] {
    done = true;
    watch.join();
  };
  for (const auto until = Clock::now() + std::chrono::seconds(120);
       being_answered < kClients && dropped == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (being_answered < kClients || dropped > 0) stop_watching();
  ASSERT_EQ(dropped.load(), 0) << "dropped before all were answered; " << being_answered << " answered";
  ASSERT_EQ(being_answered.load(), kClients);

  const auto began = Clock::now();
  RawClient c(s.port());
  c.send(version_request(s));
  const int version_status = status_of(c.read_all(std::chrono::seconds(120)));
  // The page, through curl as a browser reads it.
  const std::string page_status = test::run("curl -s -m 120 -o /dev/null -w '%{http_code}' " + base + "/");
  const auto took = Clock::now() - began;
  const int dropped_by_then = dropped;
  stop_watching();
  EXPECT_EQ(version_status, 200);
  EXPECT_EQ(page_status, "200");
  EXPECT_EQ(dropped_by_then, 0) << "the ordinary request was answered only once slow clients were dropped";
  std::cout << "ordinary requests answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms beside " << kClients
            << " clients that did not read; server peak " << (peak_memory(s.pid()) >> 20) << " MiB\n";
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Clients that ask for large answers and never read them, through windows
// of 1 KiB: on 64 connections four requests in one go for a found file larger
// than the kernel's socket buffers (8 MiB answers), on 16 more four `results`
// pages of 300 KiB. The file's bytes are read a piece at a time as sockets
// drain, and every byte held for a client counts against one cap, lowered
// here to 8 MiB so that these clients press on it. An ordinary request sent
// behind them is answered; the server's memory grows by the cap and what its
// workers hold while they make answers, not by the 2 GiB asked for (a server
// that made each answer whole held 8 MiB for every connection); and a client
// that reads gets the whole file as it stands on the source.
TEST(Serve, SlowReadersOfLargeAnswersStayWithinTheCap) {
  for (const char* tool : {"curl", "sha256sum"}) test::require_tool(tool);
  test::TempDir dir;
  constexpr uint64_t kFile = 16 * test::MiB;
  constexpr uint64_t kCap = 8 * test::MiB;
  constexpr uint64_t kAnswer = 8 * test::MiB;  // the largest body of one file answer
  test::write_file(dir / "disco.bin", test::random_bytes(kFile, 90));
  std::vector<Found> files;
  Found big = test::file(1).named("grande.mp4").sized(kFile).cat(Category::Video);
  big.ext = "mp4";
  big.data.v = DataLoc::Extents{{Extent{0, kFile, false}}};
  files.push_back(big);
  // Names and folders a kilobyte long: pages of a few hundred KiB that cost
  // little to make.
  for (uint64_t i = 2; i <= 150; ++i)
    files.push_back(test::file(i)
                        .named("Foto " + std::to_string(i) + " " + std::string(1000, 'n') + ".jpg")
                        .in("DCIM/" + std::string(1000, 'd'))
                        .sized(i * 1000));
  std::string text;
  encode_compact(files, text);
  test::write_file(dir / "found.json", Bytes(text.begin(), text.end()));
  // Freed memory is reused at once rather than held back by the sanitizer,
  // so that the peak is what the server holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", ((asan ? saved + ":" : "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  Server s({(test::build_dir() / "zelto-cli/tests/zelto-serve-filled").string(), "--cap", std::to_string(kCap),
            "--source", (dir / "disco.bin").string(), (dir / "found.json").string()});
  if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  const std::string params = R"({"job":"j1","query":{"limit":150}})";
  const std::string page = "POST /rpc/results HTTP/1.1\r\n" + host + "X-Zelto-Token: " + s.token() +
                           "\r\nContent-Length: " + std::to_string(params.size()) + "\r\n\r\n" + params;
  const std::string file = "GET /file/j1/1?t=" + s.token() + " HTTP/1.1\r\n" + host + "\r\n";
  const std::string address = "'http://127.0.0.1:" + std::to_string(s.port()) + "/file/j1/1?t=" + s.token() + "'";
  const auto fetch = [&](uint64_t from, uint64_t to, const std::filesystem::path& out) {
    return test::run("curl -s -m 120 -o " + test::shell_quoted(out) + " -w '%{http_code}' -r " + std::to_string(from) +
                     "-" + std::to_string(to) + " " + address);
  };
  // Each kind of answer once, read whole, before the peak is taken.
  const Reply first_page = s.rpc("results", params);
  ASSERT_EQ(first_page.status, 200);
  ASSERT_GT(first_page.body.size(), 300000u);
  ASSERT_EQ(fetch(0, 9, dir / "part"), "206");
  const uint64_t before = peak_memory(s.pid());

  using Clock = std::chrono::steady_clock;
  constexpr int kClients = 80;  // four of five ask for the file, one for pages
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port(), 1024));
    ASSERT_TRUE(clients.back()->ok()) << i;
    const std::string& one = i % 5 == 4 ? page : file;
    ASSERT_TRUE(clients.back()->send(one + one + one + one)) << i;
  }
  const auto began = Clock::now();
  RawClient ordinary(s.port());
  ordinary.send(version_request(s));
  EXPECT_EQ(status_of(ordinary.read_all(std::chrono::seconds(60))), 200);
  const auto ordinary_took = Clock::now() - began;
  // Every client has its first answer under way (those dropped to make room
  // included: a client that does not read never hears of the drop).
  int waiting = kClients;
  for (const auto until = Clock::now() + std::chrono::seconds(120); waiting > 0 && Clock::now() < until;) {
    waiting = 0;
    for (const auto& c : clients) waiting += !c->has_input();
    if (waiting > 0) ::poll(nullptr, 0, 20);
  }
  EXPECT_EQ(waiting, 0);

  Bytes joined;
  for (uint64_t at = 0; at < kFile; at += kAnswer) {
    ASSERT_EQ(fetch(at, at + kAnswer - 1, dir / "part"), "206");
    const Bytes part = test::read_file(dir / "part");
    joined.insert(joined.end(), part.begin(), part.end());
  }
  test::write_file(dir / "lido.bin", joined);
  const auto digest = [](const std::filesystem::path& p) {
    return test::run("sha256sum " + test::shell_quoted(p)).substr(0, 64);
  };
  EXPECT_EQ(digest(dir / "lido.bin"), digest(dir / "disco.bin"));
  const uint64_t grown = peak_memory(s.pid()) - before;
  std::cout << "server peak grew by " << (grown >> 20) << " MiB for " << kClients << " clients that did not read (cap "
            << (kCap >> 20) << " MiB); an ordinary request behind them took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ordinary_took).count() << " ms\n";
  EXPECT_LT(grown, 8 * kCap);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Many connections at once queue up instead of being refused.
TEST(Serve, ConcurrentBurstOfConnectionsIsQueued) {
  test::require_tool("ss");
  Server s;
  // The listening socket's queue, as the kernel reports it.
  const std::string line = test::run("ss -ltnH 'sport = :" + std::to_string(s.port()) + "'");
  std::istringstream fields(line);
  std::string state, recv_q, send_q;
  fields >> state >> recv_q >> send_q;
  EXPECT_EQ(state, "LISTEN") << line;
  EXPECT_GE(std::stoi(send_q), 512) << line;

  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 500; ++i) burst.push_back(std::make_unique<RawClient>(s.port()));
  int answered = 0;
  for (auto& c : burst) c->send(version_request(s));
  for (auto& c : burst) answered += status_of(c->read_all(std::chrono::seconds(20))) == 200;
  EXPECT_EQ(answered, 500);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST(Serve, RequestsRunSideBySideAndSigintEndsCleanly) {
  test::require_tool("curl");
  Server s;
  // Several clients at once; each gets its own answer.
  test::TempDir dir;
  std::string cmd;
  for (int i = 0; i < 8; ++i)
    cmd += "curl -s -H 'X-Zelto-Token: " + s.token() + "' --data-binary '{}' http://127.0.0.1:" +
           std::to_string(s.port()) + "/rpc/version -o '" + (dir / std::to_string(i)).string() + "' & ";
  test::run(cmd + "wait");
  for (int i = 0; i < 8; ++i) {
    Bytes b = test::read_file(dir / std::to_string(i));
    EXPECT_EQ(std::string(b.begin(), b.end()), R"({"os":"linux","version":"1.4.0"})");
  }
  EXPECT_EQ(s.stop(SIGINT), 0);
}

TEST(Serve, InspectAnswersTheLayoutAndAuditsIt) {
  test::require_tool("curl");
  test::require_tool("sgdisk");
  test::TempDir dir;
  auto img = dir / "gpt.img";
  test::run("truncate -s 64M '" + img.string() + "'");
  test::run("sgdisk -n 1:2048:+8M -t 1:ef00 '" + img.string() + "'");
  auto trail = dir / "auditoria.jsonl";
  setenv("ZELTO_AUDIT_LOG", trail.c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  Reply r = s.rpc("inspect", R"({"path":")" + img.string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Keys in byte order; the one partition at 1 MiB.
  EXPECT_EQ(r.body.rfind(R"({"gaps":)", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(R"({"encrypted":null,"fs":"unknown","index":0,"label":null,"len":8388608,"lost":false,"start":1048576,"table_type":"EFI System"})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("table":"gpt")"), std::string::npos);
  Bytes lines = test::read_file(trail);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// Answers, errors included, go out uncompressed even to a client that
// offers every encoding: compressing a large answer on the way to a page on
// the same machine only costs time.
TEST(Serve, AnswersGoOutUncompressed) {
  test::require_tool("curl");
  Server s;
  test::TempDir dir;
  const std::string tok = "-H 'X-Zelto-Token: " + s.token() + "'";
  const std::string offer = " -H 'Accept-Encoding: gzip, deflate, br' -D '" + (dir / "headers").string() + "'";
  for (const char* method : {"version", "job_stop"}) {
    SCOPED_TRACE(method);
    Reply r = s.request(std::string("/rpc/") + method, R"({"job":"j9"})", tok + offer);
    Bytes raw = test::read_file(dir / "headers");
    const std::string headers(raw.begin(), raw.end());
    EXPECT_NE(headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
    EXPECT_NO_THROW((void)nlohmann::json::parse(r.body)) << r.body;
  }
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// results, facets, browse and selection_count of one job, over HTTP, agree
// with each other. The job's files are given to a test server directly.
TEST(Serve, ResultMethodsOfAJobAgreeOverHttp) {
  test::require_tool("curl");
  using Json = nlohmann::json;
  const char* dirs[] = {"DCIM/100CANON", "DCIM/101CANON", "Documentos/Relatórios", "Documentos", "fotos (2)", ""};
  std::vector<Found> files;
  for (uint64_t i = 1; i <= 500; ++i) {
    auto m = test::file(i).named("Arquivo " + std::to_string(i * 7919 % 500) + ".jpg").sized(i * 1000);
    m.cat(static_cast<Category>(i % 7)).modified(1600000000 + static_cast<int64_t>(i) * 86400 * 13);
    if (i % 7 == 0) m.carved();
    else m.in(dirs[i % 6]);
    files.push_back(m);
  }
  test::TempDir dir;
  std::string text;
  encode_compact(files, text);
  test::write_file(dir / "found.json", Bytes(text.begin(), text.end()));
  Server s({(test::build_dir() / "zelto-cli/tests/zelto-serve-filled").string(), (dir / "found.json").string()});
  const auto call = [&](const std::string& method, const nlohmann::json& params) { return s.call(method, params); };

  const Json facets = call("facets", {{"job", "j1"}});
  const Json all = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}, {"limit", 5000}}}});
  uint64_t by_category = 0;
  for (const auto& [name, n] : facets.at("categories").items()) by_category += n.get<uint64_t>();
  EXPECT_EQ(all.at("total"), 500);
  EXPECT_EQ(facets.at("total"), 500);
  EXPECT_EQ(by_category, 500u);

  // Pages of 64 put together are the one long page.
  Json paged = Json::array();
  for (uint64_t offset = 0; offset < 500; offset += 64) {
    const Json p = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}, {"offset", offset}, {"limit", 64}}}});
    EXPECT_EQ(p.at("total"), 500);
    for (const Json& row : p.at("items")) paged.push_back(row);
  }
  EXPECT_EQ(paged, all.at("items"));

  const Json root = call("browse", {{"job", "j1"}});
  uint64_t listed = root.at("total_files").get<uint64_t>();
  ASSERT_FALSE(root.at("folders").empty());
  EXPECT_EQ(root.at("folders").back().at("path"), "@carved");
  EXPECT_EQ(root.at("folders").back().at("files"), facets.at("carved"));
  for (const Json& sub : root.at("folders")) {
    SCOPED_TRACE(sub.dump());
    listed += sub.at("files").get<uint64_t>();
    const Json count = call("selection_count", {{"job", "j1"}, {"selection", {{"folders", {sub.at("path")}}}}});
    EXPECT_EQ(count, (Json{{"files", sub.at("files")}, {"bytes", sub.at("bytes")}}));
    if (sub.at("path") != "@carved") {
      const Json filtered = call("results", {{"job", "j1"}, {"query", {{"folder", sub.at("path")}}}});
      EXPECT_EQ(filtered.at("total"), sub.at("files"));
      for (const Json& f : facets.at("folders")) {
        if (f.at("path") == sub.at("path")) {
          EXPECT_EQ(f.at("count"), sub.at("files"));
        }
      }
    }
  }
  EXPECT_EQ(listed, 500u);
  EXPECT_EQ(root.at("total_files"), facets.at("root"));
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A whole scan through the server: start it, poll status as the interface
// does until it ends, and look at what it found.
TEST(Serve, ScanStartRunsToDoneWhileStatusIsPolled) {
  test::require_tool("curl");
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  Reply start = s.rpc("scan_start", R"({"path":")" + image.path.string() + R"(","options":{"mode":"deep"}})");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, R"({"job":"j1"})");
  nlohmann::json status;
  for (int poll = 0; poll < 600; ++poll) {
    Reply r = s.rpc("status", R"({"job":"j1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    status = nlohmann::json::parse(r.body);
    if (status["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status["status"], "done") << status.dump();
  EXPECT_EQ(status["found"], image.deleted.size() + image.carved.size());
  EXPECT_EQ(status["categories"], (nlohmann::json{{"document", 2}, {"image", 4}, {"other", 1}}));
  EXPECT_EQ(status["layout"]["partitions"][0]["fs"], "fat32");
  Reply again = s.rpc("scan_resume", R"({"job":"j1"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"a varredura não está pausada"})");
  Bytes lines = test::read_file(dir / "auditoria.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);  // scan.start, scan.finish
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

nlohmann::json wait_for(Server& s, const std::string& job) {
  nlohmann::json status;
  for (int poll = 0; poll < 600; ++poll) {
    Reply r = s.rpc("status", R"({"job":")" + job + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    status = nlohmann::json::parse(r.body);
    if (status["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}

// A found file opened with the desktop after a scan of a FAT32 image: the
// copy in the private folder is the original (sha256sum), carries the file's
// own time, is handed to xdg-open as one argument, and a second open
// replaces it. Without xdg-open the request fails naming the copy, which
// stays.
TEST(Serve, OpenExternalCopiesAFoundFileForTheDesktop) {
  test::require_tool("curl");
  test::require_tool("sha256sum");
  namespace fs = std::filesystem;
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "nada");
  fs::create_directories(dir / "tmp");
  test::write_text(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" +
                                                   (dir / "opened").string() + "'\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  auto s = std::make_unique<Server>();
  setenv("PATH", (dir / "nada").c_str(), 1);
  Server without_opener;
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("TMPDIR");

  std::set<std::string> originals;
  for (const test::PlantedFile& p : image.deleted) {
    test::write_file(dir / "original", p.bytes);
    originals.insert(test::run("sha256sum '" + (dir / "original").string() + "' | cut -c1-64"));
  }
  for (Server* server : {s.get(), &without_opener})
    ASSERT_EQ(server->call("scan_start", {{"path", image.path.string()}, {"options", {{"mode", "quick"}}}}),
              (nlohmann::json{{"job", "j1"}}));
  ASSERT_EQ(wait_for(*s, "j1")["status"], "done");
  ASSERT_EQ(wait_for(without_opener, "j1")["status"], "done");
  nlohmann::json rows = s->call("results", {{"job", "j1"}, {"query", {{"origin", "fat"}, {"limit", 5000}}}})["items"];
  const fs::path folder = dir / "tmp" / ("zelto-abrir-" + std::to_string(::geteuid()));
  size_t matched = 0;
  std::string opened;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    const nlohmann::json answer = s->call("open_external", {{"job", "j1"}, {"id", row["id"]}});
    const fs::path copy = answer["path"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), folder);
    opened += "1|" + copy.string() + "\n";
    const std::string sum = test::run("sha256sum '" + copy.string() + "' | cut -c1-64");
    matched += originals.count(sum);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), row["size"].get<uint64_t>());
    if (row["modified"].is_number()) EXPECT_EQ(st.st_mtime, row["modified"].get<int64_t>());
  }
  EXPECT_EQ(matched, originals.size()) << "every deleted original opened whole";
  ASSERT_FALSE(rows.empty());
  // The opener runs detached: wait for its line.
  for (int i = 0; i < 200 && (!fs::exists(dir / "opened") || test::read_text(dir / "opened").size() < opened.size()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string got = test::read_text(dir / "opened");
  std::string want_sorted = opened;
  auto sorted_lines = [](const std::string& t) {
    std::vector<std::string> v;
    for (size_t at = 0; at < t.size(); at = t.find('\n', at) + 1) v.push_back(t.substr(at, t.find('\n', at) - at));
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted_lines(got), sorted_lines(want_sorted));

  // A second open replaces a changed copy.
  const fs::path first = s->call("open_external", {{"job", "j1"}, {"id", rows[0]["id"]}})["path"].get<std::string>();
  test::write_text(first, "mexido");
  EXPECT_EQ(s->call("open_external", {{"job", "j1"}, {"id", rows[0]["id"]}})["path"], first.string());
  EXPECT_EQ(fs::file_size(first), rows[0]["size"].get<uint64_t>());

  // No xdg-open: the error names the copy, which remains.
  Reply r = without_opener.rpc("open_external", nlohmann::json{{"job", "j1"}, {"id", rows[0]["id"]}}.dump());
  EXPECT_NE(r.status, 200);
  const std::string text = nlohmann::json::parse(r.body)["error"].get<std::string>();
  EXPECT_EQ(text, "Não foi possível abrir " + first.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(first));
}

// As a new user would: a scan through the server is saved into its automatic
// session (private files in a private folder), a restarted server loads it as
// the finished job it was, and after the image moved, the load warns until a
// relink names the new place.
TEST(Serve, SessionsSurviveARestartAndFindAMovedImage) {
  test::require_tool("curl");
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  const std::filesystem::path img = dir / "disco.img";
  std::filesystem::copy_file(image.path, img);
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  setenv("ZELTO_CONFIG_DIR", (dir / "cfg").c_str(), 1);
  auto results = [](Server& s, const std::string& job) {
    Reply r = s.rpc("results", R"({"job":")" + job + R"(","query":{"limit":1000}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  };
  std::string session;
  nlohmann::json before;
  {
    Server s;
    Reply start = s.rpc("scan_start", R"({"path":")" + img.string() + R"(","options":{"mode":"deep"}})");
    ASSERT_EQ(start.status, 200) << start.body;
    nlohmann::json status = wait_for(s, "j1");
    ASSERT_EQ(status["status"], "done");
    session = status["session_file"];
    const auto ended = std::chrono::steady_clock::now();
    nlohmann::json list;
    while (std::chrono::steady_clock::now() - ended < std::chrono::seconds(20)) {
      list = nlohmann::json::parse(s.rpc("sessions_list", "{}").body);
      if (list.size() == 1 && list[0]["status"] == "concluída") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Saved because the job ended (checked every half second), not at the
    // next 45 s tick; a loaded machine gets room for the save itself.
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(15));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["path"], session);
    EXPECT_EQ(list[0]["found"], status["found"]);
    EXPECT_EQ(list[0]["target"], img.string());
    before = results(s, "j1");
    EXPECT_EQ(s.stop(SIGTERM), 0);
  }
  EXPECT_EQ(std::filesystem::path(session).parent_path(), dir / "cfg/sessoes");
  const std::string modes = test::run("stat -c '%a' '" + session + "' '" +
                                      (dir / "cfg/sessoes").string() + "'");
  EXPECT_EQ(modes, "600\n700\n");
  {
    Server s;
    Reply load = s.rpc("session_load", R"({"path":")" + session + R"("})");
    ASSERT_EQ(load.status, 200) << load.body;
    const std::string job = nlohmann::json::parse(load.body)["job"];
    nlohmann::json status = nlohmann::json::parse(s.rpc("status", R"({"job":")" + job + R"("})").body);
    EXPECT_EQ(status["status"], "done");
    EXPECT_EQ(status["warnings"], nlohmann::json::array());
    EXPECT_TRUE(status["source"].get<bool>());
    EXPECT_EQ(results(s, job), before);
    EXPECT_EQ(s.stop(SIGTERM), 0);
  }
  std::filesystem::rename(img, dir / "movida.img");
  {
    Server s;
    const std::string job = nlohmann::json::parse(s.rpc("session_load", R"({"path":")" + session + R"("})").body)["job"];
    nlohmann::json status = nlohmann::json::parse(s.rpc("status", R"({"job":")" + job + R"("})").body);
    ASSERT_EQ(status["warnings"].size(), 1u);
    EXPECT_EQ(status["warnings"][0].get<std::string>().rfind("A origem " + img.string() + " não está disponível", 0), 0u);
    EXPECT_FALSE(status["source"].get<bool>());
    Reply relink = s.rpc("session_relink", R"({"job":")" + job + R"(","path":")" + (dir / "movida.img").string() + R"("})");
    EXPECT_EQ(relink.status, 200) << relink.body;
    status = nlohmann::json::parse(s.rpc("status", R"({"job":")" + job + R"("})").body);
    EXPECT_EQ(status["warnings"], nlohmann::json::array());
    EXPECT_TRUE(status["source"].get<bool>());
    EXPECT_EQ(s.stop(SIGTERM), 0);
  }
  unsetenv("ZELTO_AUDIT_LOG");
  unsetenv("ZELTO_CONFIG_DIR");
}

// What the standard tools say of a file: md5sum, sha1sum, sha256sum.
std::array<std::string, 3> tool_digests(const std::filesystem::path& p) {
  std::array<std::string, 3> out;
  const char* tools[] = {"md5sum", "sha1sum", "sha256sum"};
  for (int i = 0; i < 3; ++i) {
    std::string line = test::run(std::string(tools[i]) + " '" + p.string() + "'");
    out[static_cast<size_t>(i)] = line.substr(0, line.find(' '));
  }
  return out;
}

// A FAT32 disk scanned through the server, then recovered: the files written
// carry the originals' digests, the manifest's signature verifies with
// openssl, and the audit trail holds the whole road.
TEST(Serve, RecoveryAfterAScanWritesTheOriginalsAndSignsTheManifest) {
  test::require_tool("curl");
  for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) test::require_tool(tool);
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  const std::string key = "zelto-ed25519-seed-v1\n" + std::string(62, '7') + "a1\n";
  test::write_file(dir / "assinatura.key", Bytes(key.begin(), key.end()));
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  setenv("ZELTO_SIGNING_KEY", (dir / "assinatura.key").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  unsetenv("ZELTO_SIGNING_KEY");
  ASSERT_EQ(s.rpc("scan_start", R"({"path":")" + image.path.string() + R"(","options":{"mode":"deep"}})").body,
            R"({"job":"j1"})");
  nlohmann::json scan = wait_for(s, "j1");
  ASSERT_EQ(scan["status"], "done") << scan.dump();
  const uint64_t found = scan["found"];

  // The originals, as files the tools can read.
  std::map<std::string, std::array<std::string, 3>> originals;  // by SHA-256
  int n = 0;
  for (const auto* list : {&image.deleted, &image.carved})
    for (const test::PlantedFile& p : *list) {
      const auto path = dir / ("original-" + std::to_string(n++) + "." + p.ext);
      test::write_file(path, p.bytes);
      auto d = tool_digests(path);
      originals[d[2]] = d;
    }

  // Every id the scan can have given, and some it did not.
  nlohmann::json ids = nlohmann::json::array();
  for (uint64_t id = 0; id <= found + 5; ++id) ids.push_back(id);
  const auto dest = dir / "recuperados";
  Reply start = s.rpc("recover_start", nlohmann::json{{"job", "j1"}, {"dest", dest.string()}, {"ids", ids},
                                                      {"layout", "tipo"}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string job = nlohmann::json::parse(start.body)["job"];
  nlohmann::json rec = wait_for(s, job);
  ASSERT_EQ(rec["status"], "done") << rec.dump();
  const nlohmann::json& report = rec["report"];
  EXPECT_EQ(report["recovered"].size(), found);
  EXPECT_EQ(report["failed"], nlohmann::json::array());
  std::set<std::string> matched;
  for (const auto& f : report["recovered"]) {
    SCOPED_TRACE(f.dump());
    const auto written = tool_digests(dest / f["path"].get<std::string>());
    EXPECT_EQ(written, (std::array<std::string, 3>{f["md5"], f["sha1"], f["sha256"]}));
    auto it = originals.find(written[2]);
    if (it != originals.end()) {
      EXPECT_EQ(it->second, written);
      matched.insert(it->first);
    }
  }
  EXPECT_EQ(matched.size(), originals.size()) << "every original file was recovered whole";

  // The same scan recovered by a selection of everything and by a filter of
  // the images: each ends done with files that match the originals.
  struct Choice {
    const char* name;
    nlohmann::json params;
    size_t files;
  };
  const Choice choices[] = {
      {"selection", {{"selection", {{"folders", {""}}}}}, found},
      {"filter", {{"filter", {{"category", "image"}, {"limit", 1}}}}, 4},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    nlohmann::json params = c.params;
    params["job"] = "j1";
    params["dest"] = (dir / c.name).string();
    Reply r = s.rpc("recover_start", params.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json st = wait_for(s, nlohmann::json::parse(r.body)["job"]);
    ASSERT_EQ(st["status"], "done") << st.dump();
    ASSERT_EQ(st["report"]["recovered"].size(), c.files);
    for (const auto& f : st["report"]["recovered"]) {
      const auto written = tool_digests(dir / c.name / f["path"].get<std::string>());
      EXPECT_EQ(written, (std::array<std::string, 3>{f["md5"], f["sha1"], f["sha256"]}));
      EXPECT_EQ(originals.count(written[2]), 1u) << f.dump();
    }
    EXPECT_EQ(test::openssl_check(dir / c.name / "zelto-manifesto.json"), "");
  }

  EXPECT_EQ(test::openssl_check(dest / "zelto-manifesto.json"), "");
  nlohmann::json manifest = nlohmann::json::parse(std::string([&] {
    Bytes b = test::read_file(dest / "zelto-manifesto.json");
    return std::string(b.begin(), b.end());
  }()));
  EXPECT_EQ(manifest["relatorio"], report);

  AuditCheck trail = audit_verify(dir / "auditoria.jsonl");
  EXPECT_TRUE(trail.intact);
  std::vector<std::string> actions;
  Bytes lines = test::read_file(dir / "auditoria.jsonl");
  std::string text(lines.begin(), lines.end());
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    actions.push_back(nlohmann::json::parse(text.substr(at, text.find('\n', at) - at))["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"scan.start", "scan.finish", "recover.start", "sign", "recover.finish",
                                               "recover.start", "sign", "recover.finish", "recover.start", "sign",
                                               "recover.finish"}));
  EXPECT_EQ(trail.entries, actions.size());

  // Each manifest records where the trail stood as it was written: at its
  // recovery's start entry. The examiner's command holds the trail to them,
  // and to the head signed beside it.
  std::vector<std::string> hashes;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    hashes.push_back(nlohmann::json::parse(text.substr(at, text.find('\n', at) - at))["hash"]);
  const std::filesystem::path manifests[] = {dest / "zelto-manifesto.json", dir / "selection" / "zelto-manifesto.json",
                                             dir / "filter" / "zelto-manifesto.json"};
  std::string verify = "ZELTO_SIGNING_KEY=" + test::shell_quoted(dir / "assinatura.key") + " LANG= LC_ALL= " +
                       test::shell_quoted(test::build_dir() / "zelto-cli/zelto") + " audit --verify " +
                       test::shell_quoted(dir / "auditoria.jsonl");
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json m = nlohmann::json::parse(test::read_text(manifests[i]));
    EXPECT_EQ(m["trilha_auditoria"], (nlohmann::json{{"caminho", (dir / "auditoria.jsonl").string()},
                                                     {"entradas", 3 * (i + 1)},
                                                     {"ultimo_hash", hashes[3 * i + 2]}}));
    verify += " --manifest " + test::shell_quoted(manifests[i]);
  }
  const std::string verdict = test::run(verify + "; echo \"saída $?\"");
  EXPECT_NE(verdict.find("Manifesto " + manifests[2].string() + ": registra 9 entradas: confere\n"), std::string::npos)
      << verdict;
  EXPECT_NE(verdict.find("\nFim da trilha: comprovado pela cabeça assinada\nsaída 0\n"), std::string::npos) << verdict;
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// The result methods after a scan of a disk image, asked as the interface
// asks them: results while the scan runs (never fewer files than before),
// then results, facets, browse and selection_count agreeing with status and
// with each other.
TEST(Serve, ResultMethodsAfterAScanAgreeWithEachOther) {
  test::require_tool("curl");
  using Json = nlohmann::json;
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  const auto call = [&](const std::string& method, const nlohmann::json& params) { return s.call(method, params); };
  EXPECT_EQ(call("scan_start", {{"path", image.path.string()}, {"options", {{"mode", "deep"}}}}), (Json{{"job", "j1"}}));
  Json status;
  uint64_t seen = 0;
  for (int poll = 0; poll < 600; ++poll) {
    const Json page = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}}}});
    EXPECT_GE(page.at("total").get<uint64_t>(), seen);
    seen = page.at("total").get<uint64_t>();
    status = call("status", {{"job", "j1"}});
    if (status.at("status") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status.at("status"), "done") << status.dump();
  const uint64_t found = status.at("found").get<uint64_t>();
  ASSERT_EQ(found, image.deleted.size() + image.carved.size());

  const Json results = call("results", {{"job", "j1"}, {"query", {{"sort", "size"}}}});
  const Json facets = call("facets", {{"job", "j1"}});
  EXPECT_EQ(results.at("total"), found);
  EXPECT_EQ(results.at("items").size(), found);
  EXPECT_EQ(facets.at("total"), found);
  EXPECT_EQ(facets.at("categories"), status.at("categories"));
  EXPECT_EQ(facets.at("confidence"), status.at("confidence"));
  uint64_t by_category = 0;
  for (const auto& [name, n] : facets.at("categories").items()) by_category += n.get<uint64_t>();
  EXPECT_EQ(by_category, found);
  EXPECT_EQ(facets.at("carved"), image.carved.size());
  for (size_t i = 1; i < results.at("items").size(); ++i)
    EXPECT_GE(results.at("items")[i - 1].at("size"), results.at("items")[i].at("size"));

  // Every file is once in the tree: in the root's own files or in one of its
  // sub-folders, and each folder counts what selection_count counts for it.
  const Json root = call("browse", {{"job", "j1"}});
  uint64_t listed = root.at("total_files").get<uint64_t>();
  EXPECT_EQ(listed, facets.at("root"));
  for (const Json& sub : root.at("folders")) {
    SCOPED_TRACE(sub.dump());
    listed += sub.at("files").get<uint64_t>();
    EXPECT_EQ(call("selection_count", {{"job", "j1"}, {"selection", {{"folders", {sub.at("path")}}}}}),
              (Json{{"files", sub.at("files")}, {"bytes", sub.at("bytes")}}));
    const Json inside = call("browse", {{"job", "j1"}, {"path", sub.at("path")}});
    uint64_t below = inside.at("total_files").get<uint64_t>();
    for (const Json& deeper : inside.at("folders")) below += deeper.at("files").get<uint64_t>();
    EXPECT_EQ(below, sub.at("files").get<uint64_t>());
  }
  EXPECT_EQ(listed, found);
  EXPECT_EQ(root.at("folders").back().at("path"), "@carved");
  EXPECT_EQ(root.at("folders").back().at("files"), image.carved.size());
  EXPECT_EQ(call("results", {{"job", "j1"}, {"query", {{"folder", "@carved"}}}}).at("total"), image.carved.size());
  EXPECT_EQ(call("selection_count", {{"job", "j1"}, {"selection", {{"folders", {""}}}}}).at("files"), found);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// An E01 set of a raw image made by ewfacquire, cached beside the build.
std::filesystem::path acquired_e01(const std::string& name, const std::filesystem::path& raw) {
  const auto folder = test::cached_fixture(name, {"zelto-cli/tests/serve_test.cpp", "zelto-core/tests/support/scan_images.cpp"},
                                           [&](const std::filesystem::path& dir, const std::filesystem::path& out) {
    test::require_tool("ewfacquire");
    std::filesystem::create_directories(out);
    // ewfacquire names its input's format by the extension.
    std::filesystem::copy_file(raw, dir / "disk.raw");
    test::run("ewfacquire -u -q -b 64 -c deflate:fast -S 4MiB -t '" + (out / "disk").string() + "' '" +
              (dir / "disk.raw").string() + "' >/dev/null 2>&1");
  });
  return folder / "disk.E01";
}

// The examiner names the first file of an E01 set: what is inspected is the
// acquired disk, and the audit entry carries the disk's own fingerprint.
TEST(Serve, InspectOfAnE01AnswersTheAcquiredDisk) {
  test::require_tool("curl");
  test::require_tool("sgdisk");
  test::TempDir dir;
  auto img = dir / "gpt.img";
  test::run("truncate -s 64M '" + img.string() + "'");
  test::run("sgdisk -n 1:2048:+8M -t 1:ef00 -c 1:EFI -n 2:0:+16M -t 2:8300 '" + img.string() + "'");
  test::run("printf 'evidence' | dd of='" + img.string() + "' bs=1 seek=$((40 << 20)) conv=notrunc status=none");
  test::TempDir set;
  std::filesystem::copy_file(img, set / "gpt.raw");
  test::run("ewfacquire -u -q -c deflate:fast -S 4MiB -t '" + (set / "gpt").string() + "' '" +
            (set / "gpt.raw").string() + "' >/dev/null 2>&1");
  auto trail = dir / "auditoria.jsonl";
  setenv("ZELTO_AUDIT_LOG", trail.c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  Reply raw = s.rpc("inspect", R"({"path":")" + img.string() + R"("})");
  Reply e01 = s.rpc("inspect", R"({"path":")" + (set / "gpt.E01").string() + R"("})");
  ASSERT_EQ(raw.status, 200) << raw.body;
  ASSERT_EQ(e01.status, 200) << e01.body;
  EXPECT_NE(raw.body.find(R"("table":"gpt")"), std::string::npos);
  EXPECT_EQ(e01.body, raw.body);
  std::vector<nlohmann::json> entries;
  std::ifstream in(trail);
  for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line)["detail"]);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["fingerprint"], entries[0]["fingerprint"]);
  EXPECT_EQ(entries[1]["size"], 64u << 20);
  EXPECT_EQ(entries[1]["source"], (set / "gpt.E01").string());
  EXPECT_TRUE(entries[0]["fingerprint"].is_string());
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// QCOW2 and VMDK copies of the GPT test disk, written by qemu-img, inspect as
// the raw disk does; a child whose parent is missing answers its chain text.
TEST(Serve, InspectOfVirtualDisksAnswersTheDiskTheyHold) {
  test::require_tool("curl");
  test::require_tool("qemu-img");
  const auto raw = test::gpt_disk_image();
  const auto folder = test::cached_fixture("serve-gpt-vdisks", {"zelto-cli/tests/serve_test.cpp"},
                                           [&](const std::filesystem::path&, const std::filesystem::path& out) {
    std::filesystem::create_directories(out);
    test::run("qemu-img convert -f raw -O qcow2 -c '" + raw.string() + "' '" + (out / "gpt.qcow2").string() + "'");
    test::run("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '" + raw.string() + "' '" +
              (out / "gpt.vmdk").string() + "'");
  });
  test::TempDir dir;
  const auto child = dir / "child.qcow2";
  test::run("qemu-img create -q -f qcow2 -u -b base.qcow2 -F qcow2 '" + child.string() + "' 64M");
  Server s;
  const nlohmann::json want = s.call("inspect", {{"path", raw.string()}});
  EXPECT_EQ(want["table"], "gpt");
  for (const char* name : {"gpt.qcow2", "gpt.vmdk"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.call("inspect", {{"path", (folder / name).string()}}), want);
  }
  Reply broken = s.rpc("inspect", nlohmann::json{{"path", child.string()}}.dump());
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(nlohmann::json::parse(broken.body)["error"],
            "Não foi possível abrir " + child.string() + ": QCOW2 " + child.string() +
                ": disco pai não encontrado (procurado: " + (dir / "base.qcow2").string() + ")");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A dynamic VHD and a VHDX of the GPT test disk, written by qemu-img, inspect
// as the raw disk does; the VHD made a differencing child of a parent that is
// not there answers its chain text.
TEST(Serve, InspectOfVhdAndVhdxAnswersTheDiskTheyHold) {
  test::require_tool("curl");
  test::require_tool("qemu-img");
  const auto raw = test::gpt_disk_image();
  const auto folder = test::cached_fixture("serve-gpt-vhd", {"zelto-cli/tests/serve_test.cpp"},
                                           [&](const std::filesystem::path&, const std::filesystem::path& out) {
    std::filesystem::create_directories(out);
    // force_size keeps the disk's own size instead of the geometry's.
    test::run("qemu-img convert -f raw -O vpc -o force_size=on '" + raw.string() + "' '" + (out / "gpt.vhd").string() +
              "'");
    test::run("qemu-img convert -f raw -O vhdx '" + raw.string() + "' '" + (out / "gpt.vhdx").string() + "'");
  });
  Server s;
  const nlohmann::json want = s.call("inspect", {{"path", raw.string()}});
  EXPECT_EQ(want["table"], "gpt");
  for (const char* name : {"gpt.vhd", "gpt.vhdx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.call("inspect", {{"path", (folder / name).string()}}), want);
  }
  // Disk type 4 in both footer copies and the parent's name in the header.
  test::TempDir dir;
  const auto child = dir / "child.vhd";
  Bytes b = test::read_file(folder / "gpt.vhd");
  auto seal = [&](size_t at) {
    b[at + 63] = 4;
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; ++i)
      if (i < 64 || i >= 68) sum += b[at + i];
    for (int i = 0; i < 4; ++i) b[at + 64 + i] = static_cast<uint8_t>(~sum >> (24 - 8 * i));
  };
  seal(0);
  seal(b.size() - 512);
  const std::string parent = "base.vhd";
  for (size_t i = 0; i < parent.size(); ++i) b[512 + 64 + 2 * i + 1] = static_cast<uint8_t>(parent[i]);
  test::write_file(child, b);
  Reply broken = s.rpc("inspect", nlohmann::json{{"path", child.string()}}.dump());
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(nlohmann::json::parse(broken.body)["error"],
            "Não foi possível abrir " + child.string() + ": VHD " + child.string() +
                ": disco pai não encontrado (procurado: " + (dir / "base.vhd").string() + ")");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A DMG of the GPT test disk in zlib chunks, written by the tests' generator
// (no Debian tool writes DMGs), inspects as the raw disk does.
TEST(Serve, InspectOfADmgAnswersTheDiskItHolds) {
  test::require_tool("curl");
  test::require_tool("python3");
  const auto raw = test::gpt_disk_image();
  const auto dmg = test::cached_fixture(
      "serve-gpt.dmg",
      {"zelto-core/tests/vdisk/make_dmg.py", "zelto-core/tests/support/apple_codecs.py",
       "zelto-core/tests/support/disk_images.cpp"},
      [&](const std::filesystem::path&, const std::filesystem::path& out) {
        test::run("python3 '" + (test::source_dir() / "zelto-core/tests/vdisk/make_dmg.py").string() + "' '" +
                  raw.string() + "' '" + out.string() + "' --kinds zlib --tables 2");
      });
  Server s;
  const nlohmann::json want = s.call("inspect", {{"path", raw.string()}});
  EXPECT_EQ(want["table"], "gpt");
  EXPECT_EQ(s.call("inspect", {{"path", dmg.string()}}), want);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A scan of the E01 of the FAT32 test disk finds what the scan of the raw
// disk finds, and the files recovered from it carry the same digests.
TEST(Serve, ScanOfAnE01FindsWhatTheRawDiskHolds) {
  test::require_tool("curl");
  const test::ScanImage image = test::fat32_scan_image();
  const auto e01 = acquired_e01("scan-fat32-e01", image.path);
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  const auto call = [&](const std::string& method, const nlohmann::json& params) { return s.call(method, params); };
  const std::string paths[] = {image.path.string(), e01.string()};
  std::vector<nlohmann::json> results, digests;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string job = call("scan_start", {{"path", path}, {"options", {{"mode", "deep"}}}})["job"];
    nlohmann::json st = wait_for(s, job);
    ASSERT_EQ(st["status"], "done") << st.dump();
    results.push_back(call("results", {{"job", job}, {"query", {{"sort", "name"}, {"limit", 5000}}}}));
    const auto dest = dir / ("rec-" + job);
    const std::string rec = call("recover_start", {{"job", job}, {"dest", dest.string()},
                                                   {"selection", {{"folders", {""}}}}})["job"];
    nlohmann::json rs = wait_for(s, rec);
    ASSERT_EQ(rs["status"], "done") << rs.dump();
    std::multiset<std::string> sums;
    for (const auto& f : rs["report"]["recovered"]) sums.insert(f["sha256"].get<std::string>());
    digests.push_back(nlohmann::json(sums));
  }
  EXPECT_EQ(results[0]["total"], image.deleted.size() + image.carved.size());
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(digests[1], digests[0]);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A GPT disk with an ext4 volume at 1 MiB, made with the field's tools:
// mke2fs -d fills it, debugfs deletes two files, dd writes a JPEG into a
// block the bitmap shows free; a live file holds another JPEG.
struct ExtDisk {
  std::filesystem::path img;
  Bytes deleted_jpg, deleted_bin, carve_jpg, live_jpg;
  uint64_t carve_offset = 0;
};

ExtDisk ext4_gpt_disk() {
  namespace fs = std::filesystem;
  ExtDisk d;
  d.deleted_jpg = test::jpeg_file(24000);
  d.deleted_bin = test::random_bytes(30000, 11);
  d.carve_jpg = test::jpeg_file(15000);
  d.live_jpg = test::jpeg_file(9000);
  const fs::path folder = test::cached_fixture("serve-ext4-gpt", {"zelto-cli/tests/serve_test.cpp"},
                                               [&d](const fs::path& dir, const fs::path& out) {
    for (const char* tool : {"sfdisk", "mke2fs", "debugfs"}) test::require_tool(tool);
    fs::create_directories(dir / "src/fotos");
    test::write_file(dir / "src/fotos/praia.jpg", d.deleted_jpg);
    test::write_file(dir / "src/dados.bin", d.deleted_bin);
    test::write_file(dir / "src/fotos/viva.jpg", d.live_jpg);
    test::write_file(dir / "carve.jpg", d.carve_jpg);
    const std::string q = "'" + dir.string() + "'";
    test::run("cd " + q + " && mke2fs -q -t ext4 -b 4096 -d src -F vol.img 16M 2>&1"
              " && debugfs -w -R 'rm fotos/praia.jpg' vol.img 2>&1 && debugfs -w -R 'rm dados.bin' vol.img 2>&1");
    // A block well inside the free space, past where the deleted files lay.
    const uint64_t block = 3000;
    test::run("cd " + q + " && debugfs -R 'testb " + std::to_string(block) + "' vol.img 2>&1 | grep -q 'not in use'");
    test::run("cd " + q + " && dd if=carve.jpg of=vol.img bs=4096 seek=" + std::to_string(block) +
              " conv=notrunc status=none && truncate -s 20M disk.img"
              " && printf 'label: gpt\\nstart=2048, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n'"
              " | sfdisk -q disk.img && dd if=vol.img of=disk.img bs=1M seek=1 conv=notrunc status=none");
    fs::create_directories(out);
    fs::rename(dir / "disk.img", out / "disk.img");
    test::write_text(out / "carve_offset", std::to_string((1 << 20) + block * 4096));
  });
  d.img = folder / "disk.img";
  d.carve_offset = std::stoull(test::read_text(folder / "carve_offset"));
  return d;
}

// A new user's road: a disk with an ext4 partition, a deep scan through the
// server; the deleted files are listed with origin ext under their names,
// and carving finds the JPEG in free blocks but not the one in a live file.
TEST(Serve, ExtVolumeDeletedFilesAndCarvingOfFreeBlocks) {
  test::require_tool("curl");
  using Json = nlohmann::json;
  const ExtDisk disk = ext4_gpt_disk();
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  const auto call = [&](const std::string& method, const nlohmann::json& params) { return s.call(method, params); };
  EXPECT_EQ(call("scan_start", {{"path", disk.img.string()}, {"options", {{"mode", "deep"}}}}), (Json{{"job", "j1"}}));
  const Json status = wait_for(s, "j1");
  ASSERT_EQ(status.at("status"), "done") << status.dump();
  EXPECT_EQ(status["layout"]["partitions"][0]["fs"], "ext");
  const Json results = call("results", {{"job", "j1"}, {"query", {{"sort", "name"}}}});
  std::map<std::string, Json> by_name;
  for (const Json& item : results.at("items")) by_name[item.at("name").get<std::string>()] = item;
  ASSERT_TRUE(by_name.contains("praia.jpg")) << results.dump();
  ASSERT_TRUE(by_name.contains("dados.bin")) << results.dump();
  EXPECT_EQ(by_name["praia.jpg"].at("origin"), "ext");
  EXPECT_EQ(by_name["praia.jpg"].at("dir"), "/fotos");
  EXPECT_EQ(by_name["praia.jpg"].at("size"), disk.deleted_jpg.size());
  EXPECT_EQ(by_name["dados.bin"].at("origin"), "ext");
  EXPECT_FALSE(by_name.contains("viva.jpg"));
  std::vector<Json> carved;
  for (const Json& item : results.at("items"))
    if (item.at("origin") == "carved") carved.push_back(item);
  ASSERT_EQ(carved.size(), 1u) << results.dump();
  EXPECT_EQ(carved[0].at("size"), disk.carve_jpg.size());
  EXPECT_EQ(carved[0].at("ext"), "jpg");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// An MBR disk with an exFAT card volume at 1 MiB: mkfs.exfat formats it,
// exfat-fuse (on a loop device) writes two photos and deletes one, dd
// writes a third JPEG into clusters far past what the files took. The
// deleted photo is a real one (cjpeg): a listed file stays "alta" only when
// it decodes whole.
struct ExfatDisk {
  std::filesystem::path img;
  Bytes deleted_jpg, live_jpg, carve_jpg;
};

ExfatDisk exfat_mbr_disk() {
  namespace fs = std::filesystem;
  ExfatDisk d;
  {
    const test::TempDir photos;
    d.deleted_jpg = test::cjpeg_photo(photos.path(), 320, 240, 7, "-quality 85");
  }
  d.live_jpg = test::jpeg_file(11000);
  d.carve_jpg = test::jpeg_file(17000);
  const fs::path folder = test::cached_fixture("serve-exfat-mbr", {"zelto-cli/tests/serve_test.cpp"},
                                               [&d](const fs::path& dir, const fs::path& out) {
    for (const char* tool : {"sfdisk", "mkfs.exfat", "mount.exfat-fuse", "losetup"}) test::require_tool(tool);
    const std::string q = "'" + dir.string() + "'";
    test::run("cd " + q + " && truncate -s 16M vol.img && mkfs.exfat -c 4K vol.img >/dev/null 2>&1 && mkdir mnt");
    const std::string loop = test::run("losetup -f --show " + q + "/vol.img 2>&1");
    const std::string dev = loop.substr(0, loop.find('\n'));
    try {
      test::run("mount.exfat-fuse " + dev + " " + q + "/mnt 2>&1");
      fs::create_directories(dir / "mnt/fotos");
      test::write_file(dir / "mnt/fotos/praia.jpg", d.deleted_jpg);
      test::write_file(dir / "mnt/fotos/viva.jpg", d.live_jpg);
      fs::remove(dir / "mnt/fotos/praia.jpg");
      test::run("umount " + q + "/mnt 2>&1");
    } catch (...) {
      test::run("umount " + q + "/mnt 2>&1 || true; losetup -d " + dev + " || true");
      throw;
    }
    test::run("losetup -d " + dev);
    test::write_file(dir / "carve.jpg", d.carve_jpg);
    test::run("cd " + q + " && dd if=carve.jpg of=vol.img bs=1M seek=12 conv=notrunc status=none"
              " && truncate -s 20M disk.img && printf 'label: dos\\nstart=2048, size=32768, type=7\\n'"
              " | sfdisk -q disk.img && dd if=vol.img of=disk.img bs=1M seek=1 conv=notrunc status=none");
    fs::create_directories(out);
    fs::rename(dir / "disk.img", out / "disk.img");
  });
  d.img = folder / "disk.img";
  return d;
}

// A camera card scanned quick and deep: the deleted photo is listed with
// origin exfat in its folder; the deep scan carves the JPEG in free clusters
// and passes over the live photo, which lies in clusters in use.
TEST(Serve, ExfatCardDeletedPhotosAndCarvingOfFreeClusters) {
  test::require_tool("curl");
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "loop devices and FUSE need root";
  using Json = nlohmann::json;
  const ExfatDisk disk = exfat_mbr_disk();
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  const auto call = [&](const std::string& method, const nlohmann::json& params) { return s.call(method, params); };
  for (const char* mode : {"quick", "deep"}) {
    const std::string job = std::string(mode) == "quick" ? "j1" : "j2";
    EXPECT_EQ(call("scan_start", {{"path", disk.img.string()}, {"options", {{"mode", mode}}}}), (Json{{"job", job}}));
    const Json status = wait_for(s, job);
    ASSERT_EQ(status.at("status"), "done") << status.dump();
    EXPECT_EQ(status["layout"]["partitions"][0]["fs"], "exfat");
    const Json results = call("results", {{"job", job}, {"query", {{"sort", "name"}}}});
    std::map<std::string, Json> by_name;
    std::vector<Json> carved;
    for (const Json& item : results.at("items")) {
      if (item.at("origin") == "carved") carved.push_back(item);
      else by_name[item.at("name").get<std::string>()] = item;
    }
    ASSERT_TRUE(by_name.contains("praia.jpg")) << mode << results.dump();
    EXPECT_EQ(by_name["praia.jpg"].at("origin"), "exfat");
    EXPECT_EQ(by_name["praia.jpg"].at("dir"), "fotos");
    EXPECT_EQ(by_name["praia.jpg"].at("size"), disk.deleted_jpg.size());
    EXPECT_EQ(by_name["praia.jpg"].at("confidence"), "high");
    EXPECT_EQ(by_name.size(), 1u) << mode << results.dump();
    if (std::string(mode) == "deep") {
      ASSERT_EQ(carved.size(), 1u) << results.dump();
      EXPECT_EQ(carved[0].at("size"), disk.carve_jpg.size());
    }
  }
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// `zelto serve` and `zelto ui` serve the interface's files as the window
// does: "/" is the page, with the window's own content policy.
TEST(Serve, InterfaceFilesWithThePolicyUnderBothNames) {
  test::require_tool("curl");
  const std::string page = test::read_text(test::source_dir() / "zelto-gui/web/index.html");
  const std::string policy = *StoredFiles(interface_files()).serve("/index.html")->policy;
  for (const char* name : {"serve", "ui"}) {
    SCOPED_TRACE(name);
    Server s({zelto_program(), name});
    test::TempDir dir;
    std::string base = "http://127.0.0.1:" + std::to_string(s.port());
    // Status, headers and body of a GET, as curl reads them.
    auto get = [&](const std::string& path, const std::string& args = "") {
      std::string status = test::run("curl -s -D '" + (dir / "h").string() + "' -o '" + (dir / "b").string() +
                                     "' -w '%{http_code}' " + args + " '" + base + path + "'");
      return std::make_tuple(std::stoi(status), test::read_text(dir / "h"), test::read_text(dir / "b"));
    };
    auto header = [](const std::string& headers, const std::string& name) {
      std::string low = headers;
      std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string key = "\n" + name + ": ";
      size_t at = low.find(key);
      if (at == std::string::npos) return std::string();
      size_t start = at + key.size();
      return headers.substr(start, headers.find("\r\n", start) - start);
    };
    for (const char* path : {"/", "/index.html", "/?token=abc"}) {
      SCOPED_TRACE(path);
      auto [status, headers, body] = get(path);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, page);
      EXPECT_EQ(header(headers, "content-type"), "text/html");
      EXPECT_EQ(header(headers, "content-security-policy"), policy);
      // No other site may frame the page.
      EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'")) << policy;
    }
    auto [mjs_status, mjs_headers, mjs] = get("/vendor/pdf.min.mjs");
    EXPECT_EQ(mjs_status, 200);
    EXPECT_EQ(mjs.size(), 398237u);
    EXPECT_EQ(header(mjs_headers, "content-type"), "text/javascript");
    EXPECT_EQ(header(mjs_headers, "content-security-policy"), "");
    // One range a request, as HTTP reads it: an end past the file's is its
    // end; a start past it cannot be met; what is no range is ignored.
    struct Ranged {
      const char* range;
      int status;
      size_t from, length;     // of the whole file, when answered
      const char* content_range;
    };
    const Ranged ranged[] = {
        {"bytes=0-18446744073709551615", 206, 0, 398237, "bytes 0-398236/398237"},
        {"bytes=0-99999999999999999999", 200, 0, 398237, ""},
        {"bytes=100-199", 206, 100, 100, "bytes 100-199/398237"},
        {"bytes=-10", 206, 398227, 10, "bytes 398227-398236/398237"},
        {"bytes=0-0,5-9", 206, 0, 1, "bytes 0-0/398237"},
        {"bytes=abc", 200, 0, 398237, ""},
        {"bytes=398237-", 416, 0, 0, "bytes */398237"},
    };
    for (const Ranged& r : ranged) {
      for (const char* name : {"Range", "range"}) {
        SCOPED_TRACE(std::string(name) + ": " + r.range);
        auto [status, headers, body] = get("/vendor/pdf.min.mjs", std::string("-H '") + name + ": " + r.range + "'");
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(header(headers, "content-range"), r.content_range);
        if (r.status != 416) EXPECT_TRUE(body == mjs.substr(r.from, r.length)) << body.size();
      }
    }
    EXPECT_EQ(std::get<0>(get("/nao-existe.js")), 404);
    EXPECT_EQ(std::get<0>(get("/", "-H 'Host: evil.example:" + std::to_string(s.port()) + "'")), 403);
    EXPECT_EQ(std::get<0>(get("/vendor/pdf.min.mjs", "-H 'Host: 127.0.0.1'")), 403);
    EXPECT_EQ(s.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// Width and height of a JPEG answer by its frame header.
std::pair<uint32_t, uint32_t> jpeg_px(const std::string& jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(jpeg[k]); };
    if (b(i) == 0xFF && (b(i + 1) == 0xC0 || b(i + 1) == 0xC2))
      return {(b(i + 7) << 8) | b(i + 8), (b(i + 5) << 8) | b(i + 6)};
  }
  return {0, 0};
}

std::string sha256_of(const std::filesystem::path& p) {
  std::string line = test::run("sha256sum '" + p.string() + "'");
  return line.substr(0, line.find(' '));
}

// Photos from exiftool (orientation 6, embedded thumbnails), a PNG with
// alpha and a PDF on a FAT32 volume: after a quick scan through the server,
// /file/ ranges give the originals' bytes and /thumb/ pictures of the sizes
// the page expects, both only with the token.
TEST(Serve, ThumbnailsAndFileBytesOfAScannedDisk) {
  for (const char* tool : {"curl", "mkfs.fat", "mcopy", "convert", "exiftool", "sha256sum"}) test::require_tool(tool);
  test::TempDir dir;
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  test::run("convert -size 800x600 gradient:red-blue " + q(dir / "turned.jpg"));
  test::run("convert -size 160x120 gradient:green-yellow " + q(dir / "small.jpg"));
  test::run("exiftool -q -overwrite_original -Orientation#=6 '-ThumbnailImage<=" + (dir / "small.jpg").string() +
            "' " + q(dir / "turned.jpg"));
  test::run("convert -size 640x480 gradient:white-black " + q(dir / "plain.jpg"));
  test::run("convert -size 300x200 gradient:red-none PNG32:" + q(dir / "alpha.png"));
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  test::write_text(dir / "doc.pdf", pdf);
  // One FAT32 partition; the files are written, then deleted, so that the
  // volume's reader lists them.
  const auto img = dir / "fat32.img";
  test::run("truncate -s 48M " + q(img) + " && echo 'start=2048, type=c' | sfdisk -q " + q(img));
  test::run("mkfs.fat -F 32 -s 1 -S 512 --offset 2048 " + q(img) + " 40960 >/dev/null");
  const std::string vol = q(img) + "@@1M";
  for (const char* name : {"turned.jpg", "plain.jpg", "alpha.png", "doc.pdf"})
    test::run("mcopy -i " + vol + " " + q(dir / name) + " ::/" + name);
  test::run("mdel -i " + vol + " ::/turned.jpg ::/plain.jpg ::/alpha.png ::/doc.pdf");

  Server s;
  ASSERT_EQ(s.rpc("scan_start", R"({"path":")" + img.string() + R"(","options":{"mode":"quick"}})").body,
            R"({"job":"j1"})");
  ASSERT_EQ(wait_for(s, "j1")["status"], "done");
  Reply results = s.rpc("results", R"({"job":"j1","query":{"limit":100}})");
  ASSERT_EQ(results.status, 200) << results.body;
  // Deleted names may have lost their first letter: files are told apart by
  // their sizes.
  const nlohmann::json listed = nlohmann::json::parse(results.body);
  std::map<uint64_t, uint64_t> by_size;
  for (const auto& row : listed["items"]) by_size[row["size"].get<uint64_t>()] = row["id"];
  std::map<std::string, uint64_t> ids;
  for (const char* name : {"turned.jpg", "plain.jpg", "alpha.png", "doc.pdf"}) {
    auto it = by_size.find(std::filesystem::file_size(dir / name));
    ASSERT_NE(it, by_size.end()) << name << " " << results.body;
    ids[name] = it->second;
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  const auto fetch = [&](const std::string& path, const std::string& extra, const std::filesystem::path& out) {
    return std::stoi(test::run("curl -s -m 60 -o " + q(out) + " -w '%{http_code}' " + extra + " '" + base + path + "'"));
  };
  const std::string t = "t=" + s.token();
  for (const char* name : {"turned.jpg", "plain.jpg", "alpha.png", "doc.pdf"}) {
    SCOPED_TRACE(name);
    const auto original = dir / name;
    const uint64_t size = std::filesystem::file_size(original);
    const std::string path = "/file/j1/" + std::to_string(ids[name]) + "?" + t;
    // Two ranges put together, and the whole file in one answer.
    const uint64_t half = size / 2;
    ASSERT_EQ(fetch(path, "-r 0-" + std::to_string(half - 1), dir / "part1"), 206);
    ASSERT_EQ(fetch(path, "-r " + std::to_string(half) + "-", dir / "part2"), 206);
    Bytes joined = test::read_file(dir / "part1");
    Bytes second = test::read_file(dir / "part2");
    joined.insert(joined.end(), second.begin(), second.end());
    test::write_file(dir / "joined", joined);
    EXPECT_EQ(sha256_of(dir / "joined"), sha256_of(original));
    ASSERT_EQ(fetch(path, "", dir / "whole"), 200);
    EXPECT_EQ(sha256_of(dir / "whole"), sha256_of(original));
    // An end past any file's is the file's end.
    ASSERT_EQ(fetch(path, "-H 'Range: bytes=0-18446744073709551615'", dir / "clamped"), 206);
    EXPECT_EQ(sha256_of(dir / "clamped"), sha256_of(original));
    const std::string headers = test::run("curl -s -m 60 -D - -o /dev/null -r 0-9 '" + base + path + "'");
    EXPECT_NE(headers.find("Content-Range: bytes 0-9/" + std::to_string(size)), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Security-Policy: sandbox; default-src 'none'; frame-ancestors 'none'"),
              std::string::npos) << headers;
    // A range past the end: 416 with the size, through the server too.
    const std::string past = test::run("curl -s -m 60 -D - -o /dev/null -r " + std::to_string(size) + "- '" + base +
                                       path + "'");
    EXPECT_EQ(past.rfind("HTTP/1.1 416", 0), 0u) << past;
    EXPECT_NE(past.find("Content-Range: bytes */" + std::to_string(size)), std::string::npos) << past;
    EXPECT_EQ(headers.find("Access-Control-Allow-Origin"), std::string::npos) << headers;
    // Without the token, or with another, nothing.
    EXPECT_EQ(fetch("/file/j1/" + std::to_string(ids[name]), "", dir / "refused"), 403);
    EXPECT_EQ(fetch("/file/j1/" + std::to_string(ids[name]) + "?t=" + std::string(64, '0'), "", dir / "refused"), 403);
  }

  struct Thumb {
    const char* name;
    const char* query;
    int status;
    std::pair<uint32_t, uint32_t> px;
  };
  for (const Thumb& th : {Thumb{"turned.jpg", "", 200, {192, 256}}, Thumb{"plain.jpg", "&s=128", 200, {128, 96}},
                          Thumb{"alpha.png", "", 200, {256, 170}}, Thumb{"doc.pdf", "", 415, {0, 0}}}) {
    SCOPED_TRACE(th.name);
    const auto out = dir / "thumb";
    ASSERT_EQ(fetch("/thumb/j1/" + std::to_string(ids[th.name]) + "?" + t + th.query, "", out), th.status);
    const Bytes got = test::read_file(out);
    EXPECT_EQ(jpeg_px(std::string(got.begin(), got.end())), th.px);
    EXPECT_EQ(fetch("/thumb/j1/" + std::to_string(ids[th.name]) + (th.query[0] ? "?s=128" : ""), "", out), 403);
  }
  EXPECT_EQ(s.stop(SIGTERM), 0);
}


// A scan through the server, then its enrichment: photos tagged by exiftool
// in both byte orders gain date, camera, size and GPS flag in their rows, the
// metadata request answers what exiftool reads, and the copy of one photo is
// hidden by the duplicate rule once both have their fingerprints.
TEST(Serve, EnrichmentAndMetadataOfAScannedDisk) {
  for (const char* tool : {"curl", "mkfs.fat", "mcopy", "convert", "exiftool"}) test::require_tool(tool);
  test::TempDir dir;
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  test::run("convert -size 320x240 gradient:red-blue " + q(dir / "intel.jpg"));
  test::run("convert -size 200x300 gradient:green-white " + q(dir / "motorola.jpg"));
  test::run("exiftool -q -overwrite_original -ExifByteOrder=II-little-endian -DateTimeOriginal='2021:05:03 14:22:01' "
            "-Make=Canon '-Model=Canon EOS 5D' -GPSLatitude=23.5 -GPSLatitudeRef=S -GPSLongitude=46.625 "
            "-GPSLongitudeRef=W " + q(dir / "intel.jpg"));
  test::run("exiftool -q -overwrite_original -ExifByteOrder=MM-big-endian -DateTimeOriginal='2019:12:31 23:59:59' "
            "-Make=NIKON -Model=D750 -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E " +
            q(dir / "motorola.jpg"));
  test::run("cp " + q(dir / "intel.jpg") + " " + q(dir / "copy.jpg"));
  test::run("convert -size 123x45 gradient:red-none PNG32:" + q(dir / "pic.png"));
  const auto img = dir / "fat32.img";
  test::run("truncate -s 48M " + q(img) + " && echo 'start=2048, type=c' | sfdisk -q " + q(img));
  test::run("mkfs.fat -F 32 -s 1 -S 512 --offset 2048 " + q(img) + " 40960 >/dev/null");
  const std::string vol = q(img) + "@@1M";
  const char* names[] = {"intel.jpg", "motorola.jpg", "copy.jpg", "pic.png"};
  for (const char* name : names) test::run("mcopy -i " + vol + " " + q(dir / name) + " ::/" + name);
  // Deleted, so that the volume's reader lists them (their names may lose
  // their first letter: rows are keyed by the rest).
  for (const char* name : names) test::run("mdel -i " + vol + " ::/" + name);

  Server s;
  ASSERT_EQ(s.rpc("scan_start", R"({"path":")" + img.string() + R"(","options":{"mode":"quick"}})").body,
            R"({"job":"j1"})");
  ASSERT_EQ(wait_for(s, "j1")["status"], "done");
  // The pass starts after the scan's end: wait until every file has its
  // size, then until its progress is gone from status.
  std::map<std::string, nlohmann::json> rows;
  for (int poll = 0; poll < 100; ++poll) {
    const nlohmann::json page = s.call("results", {{"job", "j1"}, {"query", {{"limit", 100}}}});
    rows.clear();
    bool all = true;
    for (const auto& row : page["items"]) {
      rows[row["name"].get<std::string>().substr(1)] = row;
      all = all && !row["px"].is_null();
    }
    if (all && rows.size() == 4) break;
    if (poll == 99) ADD_FAILURE() << page.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(rows.size(), 4u);
  nlohmann::json st = s.call("status", {{"job", "j1"}});
  for (int poll = 0; poll < 200 && !st["enriching"].is_null(); ++poll) {
    EXPECT_EQ(st["enriching"]["total"], 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = s.call("status", {{"job", "j1"}});
  }
  ASSERT_TRUE(st["enriching"].is_null()) << st.dump();
  const auto row_of = [&](const std::string& name) -> const nlohmann::json& { return rows.at(name.substr(1)); };
  for (const std::string name : {"intel.jpg", "motorola.jpg"}) {
    SCOPED_TRACE(name);
    const nlohmann::json ex = nlohmann::json::parse(test::run(
        "exiftool -j -n -Make -Model -DateTimeOriginal -ImageWidth -ImageHeight -Composite:GPSLatitude "
        "-Composite:GPSLongitude " + q(dir / name)))[0];
    const nlohmann::json& row = row_of(name);
    EXPECT_EQ(row["px"], nlohmann::json::array({ex["ImageWidth"], ex["ImageHeight"]}));
    EXPECT_EQ(row["gps"], true);
    const std::string make = ex["Make"], model = ex["Model"];
    EXPECT_EQ(row["camera"], model.rfind(make, 0) == 0 ? model : make + " " + model);
    const nlohmann::json md = s.call("metadata", {{"job", "j1"}, {"id", row["id"]}});
    EXPECT_EQ(md["kind"], "Imagem JPEG");
    EXPECT_EQ(md["camera"], row["camera"]);
    EXPECT_EQ(md["taken"], row["taken"]);
    EXPECT_NEAR(md["gps"][0].get<double>(), ex["GPSLatitude"].get<double>(), 1e-6);
    EXPECT_NEAR(md["gps"][1].get<double>(), ex["GPSLongitude"].get<double>(), 1e-6);
    std::map<std::string, std::string> fields;
    for (const auto& f : md["fields"]) fields[f[0]] = f[1];
    std::string when = ex["DateTimeOriginal"];
    when[4] = '-', when[7] = '-', when[10] = 'T';
    EXPECT_EQ(fields["Foto tirada em"], when);
    EXPECT_EQ(fields["Fabricante da câmera"], make);
    EXPECT_EQ(fields["Modelo da câmera"], model);
  }
  EXPECT_EQ(row_of("intel.jpg")["taken"], 1'620'051'721);
  EXPECT_EQ(row_of("pic.png")["px"], nlohmann::json::array({123, 45}));
  EXPECT_EQ(row_of("pic.png")["gps"], false);
  const nlohmann::json png = s.call("metadata", {{"job", "j1"}, {"id", row_of("pic.png")["id"]}});
  EXPECT_EQ(png["fields"], nlohmann::json::parse(R"([["Dimensões","123 × 45 px"]])"));
  // Dedupe keeps one of the photo and its copy.
  const nlohmann::json deduped = s.call("results", {{"job", "j1"}, {"query", {{"limit", 100}, {"dedupe", true}}}});
  EXPECT_EQ(deduped["items"].size(), rows.size() - 1) << deduped.dump();
  EXPECT_EQ(s.rpc("metadata", R"({"job":"j1","id":99999})").body.find("arquivo não encontrado") != std::string::npos,
            true);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// The command line's self-update through `zelto serve`: a copy of the program
// named zelto replaces itself with the one in the published archive and
// keeps itself as zelto.bak; update_check reads the same feed.
TEST(Serve, UpdateApplyInstallsTheArchivedProgramAndKeepsTheBackup) {
  test::FeedServer feed;
  test::TempDir dir, src, tmp;
  test::write_text(src / "zelto-2.0.0/zelto", "#!/bin/sh\necho updated\n");
  test::run("tar czf '" + (src / "a.tgz").string() + "' -C '" + src.path().string() + "' zelto-2.0.0");
  const std::string archive = test::read_text(src / "a.tgz");
  const std::string name = "zelto-2.0.0-linux-x86_64.tar.gz";
  feed.put(name, archive);
  feed.put(name + ".sha256", test::sha256_hex(archive) + "  " + name + "\n");
  const nlohmann::json release = {
      {"tag_name", "v2.0.0"},
      {"assets",
       {{{"name", name}, {"browser_download_url", feed.url("/" + name)}},
        {{"name", name + ".sha256"}, {"browser_download_url", feed.url("/" + name + ".sha256")}}}}};
  feed.put("feed.json", release.dump());
  const std::filesystem::path exe = dir / "zelto";
  std::filesystem::copy_file(zelto_program(), exe);
  const std::string original = test::read_text(exe);
  setenv("TMPDIR", tmp.path().c_str(), 1);
  Server s({exe.string(), "serve"});
  unsetenv("TMPDIR");
  EXPECT_EQ(s.call("update_check", nlohmann::json::object()),
            (nlohmann::json{{"current_version", "1.4.0"}, {"latest_version", "2.0.0"}, {"update_available", true}}));
  EXPECT_EQ(s.call("update_apply", nlohmann::json::object()), (nlohmann::json{{"version", "v2.0.0"}}));
  EXPECT_EQ(test::run("'" + exe.string() + "'"), "updated\n");
  EXPECT_TRUE(test::read_text(dir / "zelto.bak") == original);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // A checksum that does not match installs nothing.
  feed.put(name + ".sha256", std::string(64, 'f'));
  Reply refused = s.rpc("update_apply", "{}");
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("checksum SHA-256 não confere"), std::string::npos) << refused.body;
  EXPECT_EQ(test::run("'" + exe.string() + "'"), "updated\n");
}

// Exports as an examiner makes them after a scan and a recovery: the CSV of
// everything and of the view, a signed PDF report, refusals that leave no
// trace.
TEST(Serve, ExportsAfterAScanAndARecovery) {
  test::require_tool("curl");
  const test::ScanImage image = test::fat32_scan_image();
  test::TempDir dir;
  const std::string key = "zelto-ed25519-seed-v1\n" + std::string(62, '3') + "b2\n";
  test::write_file(dir / "assinatura.key", Bytes(key.begin(), key.end()));
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  setenv("ZELTO_SIGNING_KEY", (dir / "assinatura.key").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  unsetenv("ZELTO_SIGNING_KEY");
  ASSERT_EQ(s.call("scan_start", {{"path", image.path.string()}, {"options", {{"mode", "deep"}}}}),
            (nlohmann::json{{"job", "j1"}}));
  ASSERT_EQ(wait_for(s, "j1")["status"], "done");
  const std::string rec = s.call("recover_start", {{"job", "j1"}, {"dest", (dir / "rec").string()}})["job"];
  ASSERT_EQ(wait_for(s, rec)["status"], "done");

  const uint64_t total = s.call("results", {{"job", "j1"}})["total"];
  ASSERT_GT(total, 0u);
  EXPECT_EQ(s.call("export_csv", {{"job", "j1"}, {"path", (dir / "todos.csv").string()}})["rows"], total);
  const nlohmann::json query = {{"dedupe", true}, {"sort", "size"}, {"limit", 2}};
  const uint64_t view = s.call("results", {{"job", "j1"}, {"query", query}})["total"];
  EXPECT_EQ(s.call("export_csv", {{"job", "j1"}, {"path", (dir / "vista.csv").string()}, {"query", query}})["rows"],
            view);
  const std::string csv = test::read_text(dir / "todos.csv");
  size_t lines = 0;
  for (size_t p = csv.find("\r\n"); p != std::string::npos; p = csv.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, total + 1);

  const auto pdf = dir / "relatorio/x.Pdf";
  EXPECT_EQ(s.call("export_report", {{"job", "j1"}, {"path", pdf.string()}, {"case", {{"case_id", "42/2024"}}}}),
            nlohmann::json::object());
  EXPECT_EQ(test::read_text(pdf).substr(0, 8), "%PDF-1.4");
  EXPECT_EQ(test::openssl_check(pdf), "");
  const std::string text = test::run("pdftotext -enc UTF-8 '" + pdf.string() + "' -");
  for (const char* want : {"42/2024", "Arquivos recuperados (integridade)", "Relação de arquivos encontrados", "FAT32"})
    EXPECT_NE(text.find(want), std::string::npos) << want;

  // Refused: the scanned image itself, and a folder that cannot be made.
  test::write_text(dir / "arquivo", "x");
  for (const std::string& path : {image.path.string(), (dir / "arquivo/r.html").string()}) {
    for (const char* method : {"export_csv", "export_report"}) {
      Reply r = s.rpc(method, nlohmann::json{{"job", "j1"}, {"path", path}}.dump());
      EXPECT_NE(r.status, 200) << method << " " << path;
      EXPECT_TRUE(r.body.find("recusado") != std::string::npos || r.body.find("erro de E/S") != std::string::npos)
          << r.body;
    }
  }
  std::vector<std::string> actions;
  const std::string trail = test::read_text(dir / "auditoria.jsonl");
  for (size_t at = 0; at < trail.size(); at = trail.find('\n', at) + 1)
    actions.push_back(nlohmann::json::parse(trail.substr(at, trail.find('\n', at) - at))["action"]);
  EXPECT_TRUE(audit_verify(dir / "auditoria.jsonl").intact);
  EXPECT_EQ(std::vector<std::string>(actions.end() - 4, actions.end()),
            (std::vector<std::string>{"export.csv", "export.csv", "sign", "export.report"}));
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A text search as the interface runs it: refused requests leave no job and
// no audit entry; a search polled to its end and paged; a search of a large
// disk stopped once it has a hit, which keeps its hits and ends its progress
// at the total. Only the starts are audited.
TEST(Serve, SearchStartsPollsPagesAndStops) {
  test::require_tool("curl");
  test::TempDir dir;
  setenv("ZELTO_AUDIT_LOG", (dir / "auditoria.jsonl").c_str(), 1);
  Server s;
  unsetenv("ZELTO_AUDIT_LOG");
  const auto small = dir / "small.img";
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "ab ";
  text += "FATURA";
  test::write_text(small, text);

  Reply blank = s.rpc("search_start", nlohmann::json{{"path", small.string()}, {"terms", {"  "}}}.dump());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"informe pelo menos um termo"})");
  const std::string missing = (dir / "nada.img").string();
  Reply cannot = s.rpc("search_start", nlohmann::json{{"path", missing}, {"terms", {"ab"}}}.dump());
  EXPECT_EQ(cannot.status, 400);
  EXPECT_EQ(nlohmann::json::parse(cannot.body)["error"].get<std::string>().rfind("Não foi possível abrir " + missing + ": ", 0),
            0u)
      << cannot.body;
  EXPECT_EQ(s.rpc("status", R"({"job":"j1"})").body, R"({"error":"job j1 não existe"})");

  ASSERT_EQ(s.call("search_start", {{"path", small.string()}, {"terms", {"ab", "fatura"}}}), (nlohmann::json{{"job", "j1"}}));
  nlohmann::json st = wait_for(s, "j1");
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["hits"], 3001);
  struct Page {
    nlohmann::json params;
    size_t items;
  };
  for (const Page& p : {Page{{{"job", "j1"}, {"limit", 0}}, 1}, Page{{{"job", "j1"}, {"limit", 5000}}, 2000},
                        Page{{{"job", "j1"}, {"offset", 2999}}, 2}, Page{{{"job", "j1"}, {"offset", 5000}}, 0}}) {
    const nlohmann::json page = s.call("search_results", p.params);
    EXPECT_EQ(page["total"], 3001) << p.params.dump();
    EXPECT_EQ(page["items"].size(), p.items) << p.params.dump();
  }
  const nlohmann::json last = s.call("search_results", {{"job", "j1"}, {"offset", 3000}})["items"][0];
  EXPECT_EQ(last, (nlohmann::json{{"offset", 9000}, {"term", "fatura"}, {"encoding", "UTF-8"},
                                  {"context", "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab FATURA"},
                                  {"partition", nullptr}, {"file", nullptr}}));

  // 16 GiB of holes after one term: far more than the search can read
  // between its first hit and the stop.
  const auto big = dir / "big.img";
  test::write_text(big, "Fatura");
  std::filesystem::resize_file(big, 16ull << 30);
  ASSERT_EQ(s.call("search_start", {{"path", big.string()}, {"terms", {"fatura"}}}), (nlohmann::json{{"job", "j2"}}));
  for (int poll = 0; poll < 600; ++poll) {
    st = s.call("status", {{"job", "j2"}});
    if (st["hits"] != 0 || st["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(st["status"], "running");
  EXPECT_EQ(s.call("job_stop", {{"job", "j2"}}), nlohmann::json::object());
  st = wait_for(s, "j2");
  EXPECT_EQ(st["status"], "stopped");
  EXPECT_EQ(st["hits"], 1);
  EXPECT_EQ(st["progress"]["done"], 16ull << 30);
  EXPECT_EQ(st["progress"]["total"], 16ull << 30);
  EXPECT_EQ(s.call("search_results", {{"job", "j2"}})["items"][0]["offset"], 0);

  std::vector<std::string> actions;
  std::istringstream lines(test::read_text(dir / "auditoria.jsonl"));
  for (std::string line; std::getline(lines, line);) actions.push_back(nlohmann::json::parse(line)["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"search.start", "search.start"}));
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// A headless video on a disk image next to a complete one of the same
// camera settings: a deep scan through `zelto serve` lists it rebuilt as
// "arquivo_N.mp4" (donor: the complete video on the same disk); a second
// image with only the headless one and the complete video given as a
// reference does too. Each recovered file decodes cleanly and its frames
// hash like the intact original's (ffmpeg).
std::filesystem::path serve_video(const std::string& name) {
  const char* recipe = "zelto-core/tests/mp4rebuild/make_video.sh";
  return test::cached_fixture("video-" + name + ".mp4", {recipe}, [&](const std::filesystem::path&,
                                                                      const std::filesystem::path& out) {
    test::require_tool("ffmpeg");
    test::run("sh '" + (test::source_dir() / recipe).string() + "' " + name + " '" + out.string() + "'");
  });
}

std::vector<std::string> serve_frame_hashes(const std::filesystem::path& p) {
  std::string out = test::run("ffmpeg -nostdin -v error -i '" + p.string() +
                              "' -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  return hashes;
}

TEST(Serve, HeadlessVideoIsRebuiltFromASiblingOrAReference) {
  test::require_tool("curl");
  test::require_tool("ffmpeg");
  const std::filesystem::path complete = serve_video("h264-720");
  const std::filesystem::path original = serve_video("h264-720-sibling");
  Bytes whole = test::read_file(original);
  // The sibling without its index: everything before its moov box.
  uint64_t moov = 0;
  for (uint64_t pos = 0; pos + 8 <= whole.size();) {
    uint64_t size = be32(whole, pos);
    if (std::memcmp(&whole[pos + 4], "moov", 4) == 0) {
      moov = pos;
      break;
    }
    ASSERT_GE(size, 8u);
    pos += size;
  }
  ASSERT_GT(moov, 0u);
  const Bytes headless(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(moov));
  auto place = [](Bytes& disk, const Bytes& file) {
    disk.resize((disk.size() + 511) / 512 * 512 + 4096, 0);
    disk.insert(disk.end(), file.begin(), file.end());
  };
  test::TempDir dir;
  Bytes both(1 << 20, 0);
  place(both, test::read_file(complete));
  place(both, headless);
  both.resize((both.size() + 511) / 512 * 512 + (1 << 20), 0);
  Bytes alone(1 << 20, 0);
  place(alone, headless);
  alone.resize((alone.size() + 511) / 512 * 512 + (1 << 20), 0);
  test::write_file(dir / "both.img", both);
  test::write_file(dir / "alone.img", alone);
  const std::vector<std::string> want = serve_frame_hashes(original);
  ASSERT_FALSE(want.empty());

  Server s;
  struct Scan {
    const char* image;
    nlohmann::json options;
  } scans[] = {
      {"both.img", {{"mode", "deep"}}},
      {"alone.img", {{"mode", "deep"}, {"references", {complete.string()}}}},
  };
  for (const auto& sc : scans) {
    SCOPED_TRACE(sc.image);
    const std::string job =
        s.call("scan_start", {{"path", (dir / sc.image).string()}, {"options", sc.options}})["job"];
    ASSERT_EQ(wait_for(s, job)["status"], "done");
    nlohmann::json rows = s.call("results", {{"job", job}, {"query", {{"limit", 5000}}}})["items"];
    std::vector<nlohmann::json> rebuilt;
    for (const auto& row : rows)
      if (row["note"].is_string() && row["note"].get<std::string>().rfind("índice (moov) reconstruído", 0) == 0)
        rebuilt.push_back(row);
    ASSERT_EQ(rebuilt.size(), 1u) << rows.dump();
    const nlohmann::json& row = rebuilt[0];
    const std::string name = row["name"];
    EXPECT_EQ(name, "arquivo_" + std::to_string(row["id"].get<uint64_t>()) + ".mp4");
    EXPECT_EQ(row["confidence"], "medium");
    EXPECT_EQ(row["note"], "índice (moov) reconstruído: " + std::to_string(want.size()) +
                               " quadros 1280x720 a 30.0 fps, sem áudio; ajuste de tempo aproximado");
    const std::filesystem::path dest = dir / (std::string("recuperados-") + sc.image);
    const std::string rec = s.call("recover_start", {{"job", job}, {"dest", dest.string()}, {"ids", {row["id"]}}})["job"];
    nlohmann::json st = wait_for(s, rec);
    ASSERT_EQ(st["status"], "done") << st.dump();
    ASSERT_EQ(st["report"]["recovered"].size(), 1u) << st.dump();
    const std::filesystem::path written = dest / st["report"]["recovered"][0]["path"].get<std::string>();
    EXPECT_EQ(std::filesystem::file_size(written), row["size"].get<uint64_t>());
    EXPECT_EQ(test::run("ffmpeg -nostdin -v error -i '" + written.string() + "' -f null - 2>&1"), "");
    EXPECT_EQ(serve_frame_hashes(written), want);
  }
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zelto
