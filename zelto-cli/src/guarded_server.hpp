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
// Many workers serve the complete requests, and the listening socket takes a
// long queue.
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

  // One connection between its requests: its socket, the bytes of its next
  // request read so far, and how many requests it may still make.
  struct Connection {
    int sock = -1;
    std::string pending;
    size_t requests_left = 0;
    std::chrono::steady_clock::time_point head_began{};  // of the head in `pending`
  };

 private:
  class Front;
  friend class Front;
  // Hands an accepted socket to the head reader (the library calls it on
  // its accepting thread, through the task queue that is the Front).
  bool process_and_close_socket(socket_t sock) override;
  // On a worker: answers the request whose head `c` holds (and any whole
  // requests behind it); true when the connection goes back to the head
  // reader, false when it was closed.
  bool serve(Connection& c);
  // Set once by the constructor; replacing them would let refused requests
  // through.
  using httplib::Server::set_expect_100_continue_handler;
  using httplib::Server::set_pre_routing_handler;

  Screen screen_;
  std::atomic<Front*> front_{nullptr};
};

}  // namespace zelto
