#pragma once
// An HTTP server that a local user cannot wedge or swell: the transport under
// the request endpoint of `zelto serve`.
//
// The library reads a request as long as the peer keeps sending: a header
// line without end, a chunked body of any size, or one byte every few seconds
// (each byte resets its read timeout). Here every connection is read through
// a stream of our own that
//  - allows the request line and headers kMaxHeadBytes and kHeadTime, and the
//    whole request kRequestTime, counted from its first byte;
//  - allows a body only after the request was screened on its line and
//    headers, and then only the bytes the screen granted;
//  - closes the connection after a refused request, reading away (for a short
//    while) what the peer still sends, so that it gets the answer instead of
//    a reset.
// Request heads are read by one thread that watches every connection at once
// (poll): a connection reaches a worker only with a whole request head in
// hand, so that clients trickling header bytes, idle kept-alive connections
// and ones that reconnect as soon as they are dropped hold no worker at all.
// Answers are written the same way: a worker sends what the socket takes at
// once and leaves the rest to that thread, so that a client that does not
// read (a full window) holds no worker either; one that takes nothing for
// kStallTime is dropped, and so is the one stalled longest when the answers
// waiting to be sent pass kMaxUnsentBytes. A connection's next request is
// read only once its answer is out, and a worker answers at most
// kRequestsPerTurn requests of one connection in a row. Many workers serve
// the complete requests, and the listening socket takes a long queue.
//
// The Range header is taken out of each head before the library reads it:
// the library refuses with 416 any value it cannot parse (an end past
// 2^63 - 1, which HTTP clamps to the end; text that is no range at all,
// which HTTP ignores). Handlers read it through request_range().
//
// The server's pre-routing and "100 Continue" handlers are its own (they
// answer the screen's refusals); what was decided there belongs in the
// screen.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zelto {

class GuardedServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHeadBytes = 64u << 10;
  static constexpr std::chrono::seconds kHeadTime{10};
  static constexpr std::chrono::seconds kRequestTime{30};
  static constexpr unsigned kWorkers = 64;
  static constexpr int kBacklog = 1024;
  // Connections whose heads are awaited at once; past it, the one waiting
  // longest is dropped for the newcomer (descriptors are finite).
  static constexpr size_t kMaxWaiting = 768;
  // A peer that takes no byte of its answer for this long is dropped.
  static constexpr std::chrono::seconds kStallTime{5};
  // All answers' bytes waiting for their peers to take them, at most.
  static constexpr size_t kMaxUnsentBytes = 256u << 20;
  // Requests of one connection a worker answers before the connection waits
  // for a worker again behind the others.
  static constexpr size_t kRequestsPerTurn = 4;

  // What the screen decides on a request's line and headers, before any of
  // its body is read.
  struct Verdict {
    // Raw bytes of body the connection may then read (chunk framing counts);
    // ignored when refused.
    size_t body_bytes = 0;
    // A refusal: its status and JSON body. The body is never read and the
    // connection closes after the answer.
    std::optional<int> status;
    std::string answer;
  };
  using Screen = std::function<Verdict(const httplib::Request&)>;

  explicit GuardedServer(Screen screen);

  // After bind_to_port or bind_to_any_port: gives the listening socket the
  // long queue (the library listens with a queue of 5).
  bool widen_backlog();

  // From a handler: the connection closes after this answer (the handler
  // left part of the body unread).
  static void close_after_answer();
  // From a handler: the value of the request's first Range header as the
  // client sent it (nothing percent-decoded), or no value.
  static std::optional<std::string> request_range();

  // One connection between its requests: its socket, the bytes of its next
  // request read so far, and how many requests it may still make.
  struct Connection {
    int sock = -1;
    std::string pending;
    size_t requests_left = 0;
    std::chrono::steady_clock::time_point head_began{};  // of the head in `pending`
    // The part of the last answer the peer has not taken yet.
    std::string unsent;
    // Once `unsent` is out: read the next request, close, or close after
    // reading away what the peer still sends (a refused request).
    enum class Then { next_request, close, linger } then = Then::next_request;
  };

 private:
  class Front;
  friend class Front;
  // Hands an accepted socket to the head reader (the library calls it on
  // its accepting thread, through the task queue that is the Front).
  bool process_and_close_socket(socket_t sock) override;
  // On a worker: answers the request whose head `c` holds (and a few whole
  // requests behind it); leaves in `c` what is still to be sent and what
  // follows it.
  void serve(Connection& c);
  // Set once by the constructor; replacing them would let refused requests
  // through.
  using httplib::Server::set_expect_100_continue_handler;
  using httplib::Server::set_pre_routing_handler;

  Screen screen_;
  std::atomic<Front*> front_{nullptr};
};

}  // namespace zelto
