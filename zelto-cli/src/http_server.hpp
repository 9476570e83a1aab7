#pragma once
// The HTTP form of the request command, for the interface running in an
// ordinary browser: POST /rpc/<method> with the JSON params as body and the
// session token in X-Zelto-Token; GET of any other path serves the
// interface's stored files ("/" the page) with their content policy. Loopback only; every request is checked for
// its Host (against DNS rebinding) and its token before anything runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/service.hpp"

namespace zelto {

class RpcServer {
 public:
  // Largest request body accepted.
  static constexpr size_t kMaxBody = 16u << 20;

  // `max_unsent`: the cap on the answers' bytes held for clients that do
  // not take them; the transport's own cap when none is given.
  RpcServer(Service& service, std::string token, std::optional<size_t> max_unsent = std::nullopt);
  ~RpcServer();

  // Binds 127.0.0.1 on `port` (0: any free port) and answers the port bound.
  // Throws CoreError when the port cannot be bound.
  int bind(int port);
  // Serves until stop() is called (from any thread).
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as 64 lower-case hex digits.
std::string make_token();

// What `zelto serve` runs: blocks SIGINT and SIGTERM for every thread, runs
// `prepare` (may throw CoreError), binds `port` with a fresh token, prints
// the address line "http://127.0.0.1:<port>/?token=<token>" and serves until
// one of the two signals arrives. Answers the exit status: 0, or 1 after a
// failure printed on standard error. `max_unsent` as for RpcServer.
int serve_until_signal(Service& service, int port, const std::function<void(Service&)>& prepare = {},
                       std::optional<size_t> max_unsent = std::nullopt);

}  // namespace zelto
