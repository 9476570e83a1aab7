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
// Many workers serve the connections, so that a few slow or idle ones cannot
// hold up the others, and the listening socket takes a long queue.
//
// The server's pre-routing and "100 Continue" handlers are its own (they
// answer the screen's refusals); what was decided there belongs in the
// screen.

#include <httplib.h>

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

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Set once by the constructor; replacing them would let refused requests
  // through.
  using httplib::Server::set_expect_100_continue_handler;
  using httplib::Server::set_pre_routing_handler;

  Screen screen_;
};

}  // namespace zelto
