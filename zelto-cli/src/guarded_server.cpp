#include "guarded_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

// Longest wait for one read to make progress.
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

// The end of a request head; the library reads nothing else as one.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// One connection's reads and writes, with the allowances of the request
// being read. It starts with the bytes the head reader already took.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int sock, std::string pending, GuardedServer::Outgoing& out)
      : sock_(sock), in_(std::move(pending)), out_(out) {}

  bool is_readable() const override { return off_ < in_.size() || wait_for(sock_, POLLIN, read_deadline()); }
  // Writes never wait: what the socket does not take at once is kept.
  bool is_writable() const override { return !write_failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (consumed_ >= limit_) return -1;  // past what this request may send
    if (off_ >= in_.size()) {
      if (!wait_for(sock_, POLLIN, read_deadline())) return -1;
      char buf[4096];
      ssize_t n;
      do n = ::recv(sock_, buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      in_.assign(buf, static_cast<size_t>(n));
      off_ = 0;
    }
    const size_t n = std::min({size, in_.size() - off_, limit_ - consumed_});
    std::copy_n(in_.data() + off_, n, ptr);
    off_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends what the socket takes now and keeps the rest, in order, for the
  // head reader to send: a peer that does not read holds no worker.
  ssize_t write(const char* ptr, size_t size) override {
    if (write_failed_) return -1;
    GuardedServer::Outgoing& o = out_;
    size_t sent = 0;
    if (o.text_sent == o.text.size()) {
      o.text.clear();
      o.text_sent = 0;
      ssize_t n;
      do n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        write_failed_ = true;
        return -1;
      }
      sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    o.text.append(ptr + sent, size - sent);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // A request begins, its head's first byte having come at `began`: its
  // line and headers may take kMaxHeadBytes and kHeadTime, the whole request
  // kRequestTime.
  void begin_request(Clock::time_point began) {
    head_deadline_ = began + GuardedServer::kHeadTime;
    request_deadline_ = began + GuardedServer::kRequestTime;
    in_head_ = true;
    consumed_ = 0;
    limit_ = GuardedServer::kMaxHeadBytes;
    refusal.reset();
    body.reset();
    range = take_range_headers();
  }
  // The head is read; `body` more bytes may follow.
  void allow_body(size_t body) {
    in_head_ = false;
    limit_ = consumed_ + body;
  }
  // Whether the bytes read but not yet used hold a whole request head.
  bool holds_head() const { return std::string_view(in_).substr(off_).find(kHeadEnd) != std::string_view::npos; }
  // The bytes read but not yet used (the start of the next request).
  std::string take_rest() {
    std::string rest = in_.substr(off_);
    in_.clear();
    off_ = 0;
    return rest;
  }
  bool write_failed() const { return write_failed_; }

  std::optional<GuardedServer::Verdict> refusal;  // of the request being answered
  bool close_after = false;
  std::optional<std::string> range;  // of the request being answered
  // The body the handler gave with send_body, sent after the head.
  std::optional<GuardedServer::Body> body;

 private:
  Clock::time_point read_deadline() const {
    const auto deadline = in_head_ ? std::min(head_deadline_, request_deadline_) : request_deadline_;
    return std::min(deadline, Clock::now() + kStepTime);
  }

  // Takes every Range header out of the head that begins the unread bytes
  // (lines as the library reads them: ending in CR LF, up to an empty one)
  // and answers the first one's value, trimmed of blanks.
  std::optional<std::string> take_range_headers() {
    std::optional<std::string> value;
    size_t at = in_.find('\n', off_);  // past the request line
    while (at != std::string::npos) {
      const size_t begin = at + 1;
      const size_t end = in_.find('\n', begin);
      if (end == std::string::npos) break;  // not a whole head: nothing is taken
      const std::string_view line(in_.data() + begin, end + 1 - begin);
      if (line == "\r\n") break;
      constexpr std::string_view kName = "range:";
      const bool range_line =
          line.size() >= kName.size() + 2 && line.substr(line.size() - 2) == "\r\n" &&
          std::equal(kName.begin(), kName.end(), line.begin(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
      if (!range_line) {
        at = end;
        continue;
      }
      if (!value) {
        std::string_view v = line.substr(kName.size(), line.size() - 2 - kName.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        value = std::string(v);
      }
      in_.erase(begin, end + 1 - begin);
      at = begin - 1;
    }
    return value;
  }

  int sock_;
  std::string in_;
  GuardedServer::Outgoing& out_;
  bool write_failed_ = false;
  size_t off_ = 0;
  size_t consumed_ = 0;
  size_t limit_ = GuardedServer::kMaxHeadBytes;
  bool in_head_ = true;
  Clock::time_point head_deadline_{}, request_deadline_{};
};

// The connection this worker thread is serving.
thread_local GuardedStream* t_stream = nullptr;

// How far a send got.
enum class Sent {
  all,         // the whole answer is out
  blocked,     // the socket takes no more now
  needs_read,  // all that was in memory is out; the next piece is to be read
  failed,      // the peer is gone, or the body's bytes cannot be had
};

// Sends [sent, len) of `data` while the socket takes it; `progress` grows by
// what went. 1: all of it sent; 0: the socket is full; -1: failed.
int push(int sock, const void* data, size_t len, size_t& sent, size_t& progress) {
  while (sent < len) {
    ssize_t n;
    do n = ::send(sock, static_cast<const char*>(data) + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    sent += static_cast<size_t>(n);
    progress += static_cast<size_t>(n);
  }
  return 1;
}

// Sends what the socket takes now, without waiting, in the answer's order.
Sent send_some(int sock, GuardedServer::Outgoing& o, size_t& progress) {
  int r = push(sock, o.text.data(), o.text.size(), o.text_sent, progress);
  if (r > 0) r = push(sock, o.body.bytes.data(), o.body.bytes.size(), o.bytes_sent, progress);
  if (r > 0) r = push(sock, o.piece.get(), o.piece_len, o.piece_sent, progress);
  if (r < 0) return Sent::failed;
  if (r == 0) return Sent::blocked;
  return o.read_done < o.body.length ? Sent::needs_read : Sent::all;
}

// Reads the next piece of the body's read part into the piece buffer; false
// when the bytes announced cannot be had.
bool read_piece(GuardedServer::Outgoing& o) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(GuardedServer::kPieceBytes, o.body.length - o.read_done));
  if (!o.piece) o.piece.reset(new uint8_t[GuardedServer::kPieceBytes]);
  size_t got = 0;
  try {
    while (got < want) {
      const size_t n = o.body.read(o.read_done + got, std::span<uint8_t>(o.piece.get() + got, want - got));
      if (n == 0) break;
      got += std::min(n, want - got);
    }
  } catch (...) {
    // A source that fails (a disk gone, damaged data): the body ends here.
    return false;
  }
  if (got < want) return false;
  o.piece_len = got;
  o.piece_sent = 0;
  o.read_done += got;
  return true;
}

// On a worker: sends the answer on, reading the next piece each time the
// socket has taken the one before, for at most kTurnBytes read.
Sent pump(int sock, GuardedServer::Outgoing& o) {
  size_t progress = 0;
  for (uint64_t read_now = 0;;) {
    const Sent r = send_some(sock, o, progress);
    if (r != Sent::needs_read || read_now >= GuardedServer::kTurnBytes) return r;
    if (!read_piece(o)) return Sent::failed;
    read_now += o.piece_len;
  }
}

// The cap on the answers' bytes held for their peers, shared by the head
// reader (which takes room before a worker's turn) and the workers (which
// settle what their turn left held).
class UnsentBudget {
 public:
  explicit UnsentBudget(uint64_t cap) : cap_(cap) {}
  // Takes `n` when it fits under the cap.
  bool try_take(uint64_t n) {
    uint64_t held = held_.load();
    do {
      if (n > cap_ || held > cap_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }
  // Makes a connection's charge `to`: bytes that exist already are counted
  // whatever the cap.
  void settle(uint64_t& charged, uint64_t to) {
    if (to > charged) held_ += to - charged;
    else held_ -= charged - to;
    charged = to;
  }
  bool over() const { return held_.load() > cap_; }

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace

void GuardedServer::Outgoing::release_sent() {
  if (text_sent == text.size()) {
    std::string().swap(text);
    text_sent = 0;
  }
  if (bytes_sent == body.bytes.size()) {
    body.bytes = {};
    body.owner.reset();
    bytes_sent = 0;
  }
  if (piece_sent == piece_len) {
    piece.reset();
    piece_len = piece_sent = 0;
  }
}

bool GuardedServer::widen_backlog() {
  const socket_t sock = svr_sock_;
  return sock != INVALID_SOCKET && ::listen(sock, kBacklog) == 0;
}

void GuardedServer::close_after_answer() {
  if (t_stream) t_stream->close_after = true;
}

std::optional<std::string> GuardedServer::request_range() {
  if (!t_stream) return std::nullopt;
  return t_stream->range;
}

void GuardedServer::send_body(const httplib::Request& req, httplib::Response& res, Body body, const std::string& type) {
  res.set_header("Content-Type", type);
  res.set_header("Content-Length", std::to_string(body.size()));
  if (!t_stream || req.method == "HEAD" || body.size() == 0) return;
  t_stream->body = std::move(body);
}

void GuardedServer::drop_body() {
  if (t_stream) t_stream->body.reset();
}

uint64_t GuardedServer::request_room() const { return std::max<uint64_t>(kPieceBytes, max_unsent_ / kWorkers); }

// The head reader and the workers. The library hands it every accepted
// socket on its accepting thread (enqueue runs the task there and then: the
// task only passes the socket on). One thread waits on all connections that
// have no whole request head yet, on those whose answers their peers have
// not taken yet, on those waiting for room under the cap, and on those being
// closed after a refusal; a connection with a whole head, or a body's next
// piece to read, goes to the workers once it has room, and after their turn
// back to that thread. Heads that do not end within kHeadTime, idle
// connections past the keep-alive time and peers that stop taking their
// answers are closed there.
class GuardedServer::Front final : public httplib::TaskQueue {
 public:
  explicit Front(GuardedServer& server) : server_(server), budget_(server.max_unsent_) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    watcher_ = std::thread([this] { watch(); });
    for (unsigned i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Front() override {
    shutdown();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    {
      std::lock_guard lk(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    server_.front_ = nullptr;  // the library deletes this queue next
    wake();
    ready_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    std::lock_guard lk(m_);
    for (Connection& c : inbox_) ::close(c.sock);
    for (Connection& c : ready_) ::close(c.sock);
    inbox_.clear();
    ready_.clear();
  }

  // A new connection, or one back from a worker.
  void admit(Connection c) {
    {
      std::lock_guard lk(m_);
      if (!stopping_) {
        inbox_.push_back(std::move(c));
        c.sock = -1;
      }
    }
    if (c.sock >= 0) ::close(c.sock);
    else wake();
  }

 private:
  enum class Phase { head, parked, sending, draining };
  struct Waiting {
    Connection c;
    Phase phase = Phase::head;
    Clock::time_point deadline;
    // Admitted; for an answer being sent, the last time its peer took bytes;
    // for one parked, when it began to wait for room.
    Clock::time_point since;
    uint64_t want = 0;   // parked: the room it waits for
    size_t drained = 0;  // read away after a refusal
  };

  void wake() {
    if (wake_[1] < 0) return;
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);  // a full pipe wakes it as well
  }

  Clock::time_point idle_deadline(Clock::time_point now) const {
    return now + std::chrono::seconds(std::max<time_t>(server_.keep_alive_timeout_sec_, 1));
  }

  // Whether `c` holds a whole head (or as much as a head may be, which the
  // worker then refuses as the library does).
  static bool holds_whole_head(const Connection& c) {
    return c.pending.find(kHeadEnd) != std::string::npos || c.pending.size() >= kMaxHeadBytes;
  }

  void close_entry(Waiting& w) {
    budget_.settle(w.c.charged, 0);
    w.c.out = {};
    ::close(w.c.sock);
    w.c.sock = -1;
  }

  // Waits, holding nothing of its answer, until room for `want` can be
  // taken for a worker's turn (in grant).
  static void park(Waiting& w, uint64_t want, Clock::time_point now) {
    w.phase = Phase::parked;
    w.want = want;
    w.since = now;
    w.deadline = Clock::time_point::max();
  }

  // What `w` waits for next; false when it left this thread (closed).
  bool place(Waiting& w, Clock::time_point now) {
    Outgoing& o = w.c.out;
    o.release_sent();
    budget_.settle(w.c.charged, o.held());
    if (o.holds_bytes()) {
      w.phase = Phase::sending;
      w.since = now;
      w.deadline = now + kStallTime;
      return true;
    }
    if (o.needs_read()) {
      park(w, kPieceBytes, now);
      return true;
    }
    o = {};
    switch (w.c.then) {
      case Connection::Then::close:
        ::shutdown(w.c.sock, SHUT_RDWR);
        ::close(w.c.sock);
        return false;
      case Connection::Then::linger:
        // Closing with unread bytes would reset the connection and could
        // take the answer with it: what the peer still sends is read away
        // for a short while first.
        ::shutdown(w.c.sock, SHUT_WR);
        w.phase = Phase::draining;
        w.deadline = now + kLingerTime;
        w.drained = 0;
        return true;
      case Connection::Then::next_request:
        break;
    }
    if (holds_whole_head(w.c)) {
      park(w, server_.request_room(), now);
      return true;
    }
    w.phase = Phase::head;
    w.deadline = w.c.pending.empty() ? idle_deadline(now) : w.c.head_began + kHeadTime;
    return true;
  }

  // A read or a write the socket reports ready; true when `w` is done with.
  bool step(Waiting& w, short revents, Clock::time_point now) {
    if (w.phase == Phase::parked) {
      // Only a peer that went away wakes one that waits for room.
      if (!(revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
      close_entry(w);
      return true;
    }
    if (w.phase == Phase::sending) {
      size_t progress = 0;
      const Sent r = send_some(w.c.sock, w.c.out, progress);
      if (r == Sent::failed) {
        close_entry(w);
        return true;
      }
      if (progress > 0) {
        w.since = now;
        w.deadline = now + kStallTime;
        w.c.out.release_sent();
        budget_.settle(w.c.charged, w.c.out.held());
      }
      if (r == Sent::blocked) return false;
      // The next head's time counts from here.
      if (r == Sent::all && !w.c.pending.empty()) w.c.head_began = now;
      return !place(w, now);
    }
    const ssize_t n = ::recv(w.c.sock, buf_, sizeof buf_, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
      close_entry(w);
      return true;
    }
    if (w.phase == Phase::draining) {
      w.drained += static_cast<size_t>(n);
      if (w.drained < kLingerBytes) return false;
      close_entry(w);
      return true;
    }
    if (w.c.pending.empty()) {
      w.c.head_began = now;
      w.deadline = now + kHeadTime;
    }
    w.c.pending.append(buf_, static_cast<size_t>(n));
    if (holds_whole_head(w.c)) park(w, server_.request_room(), now);
    return false;
  }

  // Hands the connections that wait for room to the workers, in the order
  // they began to wait, each with its room taken. While the first of them
  // cannot have room, or an answer kept whole holds the bytes over the cap,
  // answers whose peers have taken nothing for kPressureGrace are dropped,
  // the one stalled longest first. Answers the time at which the next
  // answer becomes one to drop, when the cap still presses.
  std::optional<Clock::time_point> grant(std::vector<Waiting>& waiting, Clock::time_point now) {
    std::vector<size_t> parked, stalled;
    std::optional<Clock::time_point> next_stalled;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].phase == Phase::parked) parked.push_back(i);
      if (waiting[i].phase != Phase::sending) continue;
      if (now - waiting[i].since >= kPressureGrace) stalled.push_back(i);
      else if (!next_stalled || waiting[i].since + kPressureGrace < *next_stalled) next_stalled = waiting[i].since + kPressureGrace;
    }
    if (parked.empty() && !budget_.over()) return std::nullopt;
    const auto by_since = [&](size_t a, size_t b) { return waiting[a].since < waiting[b].since; };
    std::sort(parked.begin(), parked.end(), by_since);
    std::sort(stalled.begin(), stalled.end(), by_since);
    std::vector<size_t> gone;
    size_t dropped = 0;
    const auto drop_stalled = [&] {
      if (dropped == stalled.size()) return false;
      close_entry(waiting[stalled[dropped]]);
      gone.push_back(stalled[dropped++]);
      return true;
    };
    bool pressed = false;
    for (size_t i : parked) {
      Waiting& w = waiting[i];
      bool room = budget_.try_take(w.want);
      while (!room && drop_stalled()) room = budget_.try_take(w.want);
      if (!room) {
        // The rest wait behind it, in their order.
        pressed = true;
        break;
      }
      w.c.charged = w.want;
      {
        std::lock_guard lk(m_);
        ready_.push_back(std::move(w.c));
      }
      w.c.sock = -1;
      ready_cv_.notify_one();
      gone.push_back(i);
    }
    while (budget_.over() && drop_stalled()) {
    }
    std::sort(gone.begin(), gone.end(), std::greater<>());
    for (size_t i : gone) {
      if (i + 1 != waiting.size()) waiting[i] = std::move(waiting.back());
      waiting.pop_back();
    }
    if (!pressed && !budget_.over()) return std::nullopt;
    return next_stalled;
  }

  void watch() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    // Drops waiting[i] (already closed or handed over): the last entry
    // takes its place.
    auto forget = [&](size_t i) {
      if (i + 1 != waiting.size()) waiting[i] = std::move(waiting.back());
      waiting.pop_back();
    };
    for (;;) {
      std::vector<Connection> arrived;
      {
        std::lock_guard lk(m_);
        if (stopping_) break;
        arrived.swap(inbox_);
      }
      auto now = Clock::now();
      for (Connection& c : arrived) {
        Waiting w{std::move(c), Phase::head, {}, now};
        if (!place(w, now)) continue;
        if (waiting.size() >= kMaxWaiting) {
          // The one idle longest makes room.
          const auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                               [](const Waiting& a, const Waiting& b) { return a.since < b.since; });
          close_entry(*oldest);
          forget(static_cast<size_t>(oldest - waiting.begin()));
        }
        waiting.push_back(std::move(w));
      }
      const std::optional<Clock::time_point> pressed_until = grant(waiting, now);
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      Clock::time_point next = now + std::chrono::seconds(1);
      if (pressed_until) next = std::min(next, *pressed_until);
      for (const Waiting& w : waiting) {
        const short events = w.phase == Phase::sending ? POLLOUT : w.phase == Phase::parked ? 0 : POLLIN;
        fds.push_back(pollfd{w.c.sock, events, 0});
        next = std::min(next, w.deadline);
      }
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms, 0, 1000)));
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char drain[256];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      now = Clock::now();
      // Walked backwards: a finished entry is replaced by the last one.
      for (size_t i = waiting.size(); i-- > 0;) {
        Waiting& w = waiting[i];
        bool done = fds[i + 1].revents && step(w, fds[i + 1].revents, now);
        if (!done && now >= w.deadline) {
          // A head that did not end in time, an idle connection, a peer
          // that takes nothing of its answer, or the end of reading away.
          close_entry(w);
          done = true;
        }
        if (done) forget(i);
      }
    }
    for (Waiting& w : waiting) close_entry(w);
  }

  void work() {
    for (;;) {
      Connection c;
      {
        std::unique_lock lk(m_);
        ready_cv_.wait(lk, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        c = std::move(ready_.front());
        ready_.pop_front();
      }
      if (c.out.needs_read()) {
        // A body's next pieces, with the room of one taken.
        if (pump(c.sock, c.out) == Sent::failed) {
          c.out = {};
          c.then = Connection::Then::close;
        }
      } else {
        server_.serve(c);
      }
      c.out.release_sent();
      budget_.settle(c.charged, c.out.held());
      admit(std::move(c));
    }
  }

  GuardedServer& server_;
  UnsentBudget budget_;
  int wake_[2] = {-1, -1};
  std::mutex m_;
  std::condition_variable ready_cv_;
  bool stopping_ = false;
  std::vector<Connection> inbox_;
  std::deque<Connection> ready_;
  std::thread watcher_;
  std::vector<std::thread> workers_;
  // Of the watcher alone: its reads.
  char buf_[64u << 10];
};

GuardedServer::GuardedServer(Screen screen, size_t max_unsent)
    : screen_(std::move(screen)), max_unsent_(std::max(max_unsent, kPieceBytes)) {
  new_task_queue = [this] {
    auto* front = new Front(*this);
    front_ = front;
    return front;
  };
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

bool GuardedServer::process_and_close_socket(socket_t sock) {
  Front* front = front_.load();
  if (!front) {
    ::close(sock);
    return false;
  }
  Connection c;
  c.sock = sock;
  c.requests_left = keep_alive_max_count_;
  front->admit(std::move(c));
  return true;
}

void GuardedServer::serve(Connection& c) {
  GuardedStream stream(c.sock, std::move(c.pending), c.out);
  t_stream = &stream;
  c.then = Connection::Then::close;
  bool ret = true;
  bool failed = false;
  for (size_t turn = 0; c.requests_left > 0; ++turn) {
    if (turn == kRequestsPerTurn) {
      // The others' requests come first; the rest waits without a worker.
      c.then = Connection::Then::next_request;
      break;
    }
    const bool last = c.requests_left == 1;
    --c.requests_left;
    stream.begin_request(c.head_began);
    bool closed = false;
    ret = process_request(stream, last, closed, [this, &stream](httplib::Request& req) {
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
    if (!ret || stream.write_failed()) break;
    if (stream.body) {
      c.out.body = std::move(*stream.body);
      stream.body.reset();
    }
    const Sent sent = pump(c.sock, c.out);
    if (sent == Sent::failed) {
      failed = true;
      break;
    }
    // An answer all out: the next one starts afresh.
    if (sent == Sent::all) c.out = {};
    if (closed || stream.close_after || c.requests_left == 0 || svr_sock_ == INVALID_SOCKET) break;
    c.head_began = Clock::now();
    // A whole head already behind this request is answered here once this
    // answer is out; anything less waits with the head reader.
    if (sent != Sent::all || !stream.holds_head()) {
      c.then = Connection::Then::next_request;
      break;
    }
  }
  t_stream = nullptr;
  c.pending = stream.take_rest();
  if (!ret || failed || stream.write_failed()) {
    // The peer is gone, or the request broke off, or the body cannot be
    // read: nothing more to send.
    c.out = {};
    c.then = Connection::Then::close;
    return;
  }
  if (stream.close_after) c.then = Connection::Then::linger;
}

}  // namespace zelto
