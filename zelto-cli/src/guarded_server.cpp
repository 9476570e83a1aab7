#include "guarded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#define ZELTO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELTO_THREAD_SANITIZER 1
#endif
#endif

#ifdef ZELTO_THREAD_SANITIZER
// The HTTP library is the distribution's shared build, not instrumented. Its
// function-local statics (the table of request methods, for one) are set up
// by whichever worker parses a request first; the other workers then find the
// guard set through an inline load the sanitizer cannot see, so their reads
// through intercepted calls (memcmp) look like races with that first worker.
// Only calls made from inside the library are passed over; every access of
// our own code is still checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace zelto {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for one read or write to make progress.
constexpr std::chrono::seconds kStepTime{5};
// After a refusal: how long, and how much, is read away before closing.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 256u << 20;

// Waits until the socket can be read (or written) or the deadline passes.
bool wait_for(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{sock, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// One connection's reads and writes, with the allowances of the request
// being read.
class GuardedStream final : public httplib::Stream {
 public:
  explicit GuardedStream(int sock) : sock_(sock) {}

  bool is_readable() const override { return off_ < len_ || wait_for(sock_, POLLIN, read_deadline()); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, Clock::now() + kStepTime); }

  ssize_t read(char* ptr, size_t size) override {
    if (consumed_ >= limit_) return -1;  // past what this request may send
    if (off_ >= len_) {
      if (!wait_for(sock_, POLLIN, read_deadline())) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, len_ - off_, limit_ - consumed_});
    std::copy_n(buf_ + off_, n, ptr);
    off_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Waits for the next request of a kept-alive connection; false when none
  // comes in time or the server stops.
  bool next_request(std::chrono::seconds idle, const std::atomic<socket_t>& listening) {
    if (off_ < len_) return true;
    const auto deadline = Clock::now() + idle;
    while (listening != INVALID_SOCKET) {
      if (wait_for(sock_, POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)))) return true;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  }

  // A request begins: its line and headers may take kMaxHeadBytes and
  // kHeadTime, the whole request kRequestTime.
  void begin_request() {
    const auto now = Clock::now();
    head_deadline_ = now + GuardedServer::kHeadTime;
    request_deadline_ = now + GuardedServer::kRequestTime;
    in_head_ = true;
    consumed_ = 0;
    limit_ = GuardedServer::kMaxHeadBytes;
    refusal.reset();
  }
  // The head is read; `body` more bytes may follow.
  void allow_body(size_t body) {
    in_head_ = false;
    limit_ = consumed_ + body;
  }

  std::optional<GuardedServer::Verdict> refusal;  // of the request being answered
  bool close_after = false;

 private:
  Clock::time_point read_deadline() const {
    const auto deadline = in_head_ ? std::min(head_deadline_, request_deadline_) : request_deadline_;
    return std::min(deadline, Clock::now() + kStepTime);
  }

  int sock_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  size_t consumed_ = 0;
  size_t limit_ = GuardedServer::kMaxHeadBytes;
  bool in_head_ = true;
  Clock::time_point head_deadline_{}, request_deadline_{};
};

// The connection this worker thread is serving.
thread_local GuardedStream* t_stream = nullptr;

// Ends the sending side, then reads away what the peer still sends for a
// short while: closing with unread bytes would reset the connection and could
// take the answer with it.
void linger_and_close(int sock) {
  ::shutdown(sock, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  char scratch[64u << 10];
  size_t drained = 0;
  while (drained < kLingerBytes && wait_for(sock, POLLIN, deadline)) {
    const ssize_t n = ::recv(sock, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(sock);
}

}  // namespace

GuardedServer::GuardedServer(Screen screen) : screen_(std::move(screen)) {
  new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A refused request is answered here, before routing reads anything more.
  set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!t_stream || !t_stream->refusal) return HandlerResponse::Unhandled;
    res.status = *t_stream->refusal->status;
    res.set_content(t_stream->refusal->answer, "application/json");
    return HandlerResponse::Handled;
  });
  // A client waiting for "100 Continue" gets the refusal instead, and so
  // never sends the body at all.
  set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& res) {
    if (!t_stream || !t_stream->refusal) return 100;
    res.status = *t_stream->refusal->status;
    res.set_content(t_stream->refusal->answer, "application/json");
    return res.status;
  });
}

bool GuardedServer::widen_backlog() {
  const socket_t sock = svr_sock_;
  return sock != INVALID_SOCKET && ::listen(sock, kBacklog) == 0;
}

void GuardedServer::close_after_answer() {
  if (t_stream) t_stream->close_after = true;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock);
  t_stream = &stream;
  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.next_request(std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_)) break;
    stream.begin_request();
    bool closed = false;
    ret = process_request(stream, left == 1, closed, [this, &stream](httplib::Request& req) {
      Verdict v = screen_(req);
      if (v.status) {
        stream.allow_body(0);
        stream.close_after = true;
        stream.refusal = std::move(v);
        // The answer says that the connection ends.
        req.headers.erase("Connection");
        req.set_header("Connection", "close");
        return;
      }
      // A request without a length or chunks has no body (it is not read
      // until the peer closes).
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        req.set_header("Content-Length", "0");
      stream.allow_body(v.body_bytes);
    });
    if (!ret || closed || stream.close_after) break;
  }
  t_stream = nullptr;
  if (stream.close_after) {
    linger_and_close(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ret;
}

}  // namespace zelto
