#pragma once
// The HTTP form of the request command, for the interface running in an
// ordinary browser: POST /rpc/<method> with the JSON params as body and the
// session token in X-Zelto-Token. Loopback only; every request is checked for
// its Host (against DNS rebinding) and its token before anything runs.

#include <memory>
#include <string>

#include "service/service.hpp"

namespace zelto {

class RpcServer {
 public:
  // Largest request body accepted.
  static constexpr size_t kMaxBody = 16u << 20;

  RpcServer(Service& service, std::string token);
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

}  // namespace zelto
