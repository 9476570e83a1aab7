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
//
// Answers are written the same way, and the memory they hold while their
// peers do not take them is bounded for all connections together:
//  - a worker sends what the socket takes at once and leaves the rest to
//    that thread, so that a client that does not read (a full window) holds
//    no worker; one that takes nothing for kStallTime is dropped;
//  - a large body is not made whole first: handlers hand over bytes already
//    in memory (sent from where they lie) or a reader, from which a piece of
//    kPieceBytes is read only when the socket has taken the one before;
//  - every byte held for a peer (the head and library-written bodies, bodies
//    held for the answer alone, the piece in hand) counts against one cap,
//    max_unsent (kMaxUnsentBytes unless the server is built with another).
//    A connection's next request is read only once its answer is out, and
//    goes to a worker only with room for its answer (request_room) taken
//    from the cap; the next piece of a body, only with room for a piece.
//    A connection that cannot have room waits, holding nothing, in the order
//    it came; while one waits, answers whose peers have taken nothing for
//    kPressureGrace are dropped, the one stalled longest first. An answer
//    larger than its room is kept whole (it exists already) and nothing else
//    starts until the cap holds again;
//  - a worker answers at most kRequestsPerTurn requests of one connection
//    in a row, and reads at most kTurnBytes of a body in one turn.
// Many workers serve the complete requests, and the listening socket takes a
// long queue.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  // All answers' bytes waiting for their peers to take them, at most (by
  // default).
  static constexpr size_t kMaxUnsentBytes = 256u << 20;
  // The bytes of a read body read at once, and so held for one connection.
  static constexpr size_t kPieceBytes = 256u << 10;
  // Under a full cap, an answer whose peer has taken nothing for this long
  // makes room for one that waits.
  static constexpr std::chrono::milliseconds kPressureGrace{250};
  // Requests of one connection a worker answers before the connection waits
  // for a worker again behind the others.
  static constexpr size_t kRequestsPerTurn = 4;
  // Body bytes a worker reads for one connection in one turn, its peer
  // taking each piece at once: a whole largest found-file answer.
  static constexpr uint64_t kTurnBytes = 8u << 20;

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

  // `max_unsent`: the cap on answers' bytes held for their peers.
  explicit GuardedServer(Screen screen, size_t max_unsent = kMaxUnsentBytes);

  // An answer's body, sent after its head as the peer takes it: `bytes`
  // already in memory (sent from where they lie; `owner` keeps them
  // alive), then `length` bytes that `read` gives a piece at a time.
  struct Body {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
    // Whether `bytes` are held for this answer alone, and so count against
    // the cap; not the program's own stored files.
    bool counted = true;
    uint64_t length = 0;
    // Places the read part's bytes from `offset` at the start of `out` and
    // answers how many. Short of what was asked (0 included), or throwing,
    // it ends the connection: the peer gets fewer bytes than announced.
    std::function<size_t(uint64_t offset, std::span<uint8_t> out)> read;
    uint64_t size() const { return bytes.size() + length; }
  };

  // From a handler: answers `body` after the head, with Content-Type `type`
  // and Content-Length; nothing of it for a HEAD request. The library
  // writes the head only (the response's own body stays empty).
  static void send_body(const httplib::Request& req, httplib::Response& res, Body body, const std::string& type);
  // From a handler or the exception handler: the body given with
  // send_body is not sent (the answer became another).
  static void drop_body();

  // After bind_to_port or bind_to_any_port: gives the listening socket the
  // long queue (the library listens with a queue of 5).
  bool widen_backlog();

  // From a handler: the connection closes after this answer (the handler
  // left part of the body unread).
  static void close_after_answer();
  // From a handler: the value of the request's first Range header as the
  // client sent it (nothing percent-decoded), or no value.
  static std::optional<std::string> request_range();

  // What a connection still has to send of its answer, in this order: the
  // bytes written through the library (the head; small bodies), the body's
  // bytes in memory, the piece of its read part in hand; then the rest of
  // the read part, still to be read.
  struct Outgoing {
    std::string text;
    size_t text_sent = 0;
    Body body;
    size_t bytes_sent = 0;   // of body.bytes
    uint64_t read_done = 0;  // of body.length: read into pieces so far
    std::unique_ptr<uint8_t[]> piece;  // kPieceBytes, while held
    size_t piece_len = 0, piece_sent = 0;

    // Bytes in memory wait to be sent.
    bool holds_bytes() const {
      return text_sent < text.size() || bytes_sent < body.bytes.size() || piece_sent < piece_len;
    }
    // All in memory is sent and the read part has more.
    bool needs_read() const { return !holds_bytes() && read_done < body.length; }
    bool done() const { return !holds_bytes() && read_done >= body.length; }
    // The bytes it holds that count against the cap.
    uint64_t held() const {
      return text.size() + (body.counted ? body.bytes.size() : 0) + (piece ? kPieceBytes : 0);
    }
    // Lets go of the parts already sent.
    void release_sent();
  };

  // One connection between its requests: its socket, the bytes of its next
  // request read so far, and how many requests it may still make.
  struct Connection {
    int sock = -1;
    std::string pending;
    size_t requests_left = 0;
    std::chrono::steady_clock::time_point head_began{};  // of the head in `pending`
    // The part of the last answer the peer has not taken yet.
    Outgoing out;
    // The bytes counted against the cap for it: what `out` holds, or the
    // room taken for a worker's turn.
    uint64_t charged = 0;
    // Once `out` is sent: read the next request, close, or close after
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
  // Room a request takes from the cap before a worker answers it.
  uint64_t request_room() const;
  // Set once by the constructor; replacing them would let refused requests
  // through.
  using httplib::Server::set_expect_100_continue_handler;
  using httplib::Server::set_pre_routing_handler;

  Screen screen_;
  size_t max_unsent_;
  std::atomic<Front*> front_{nullptr};
};

}  // namespace zelto
