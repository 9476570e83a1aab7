// zelto: the command-line program. `zelto serve [--port N]` answers the core's
// requests over HTTP on 127.0.0.1 until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "error/core_error.hpp"
#include "http_server.hpp"
#include "service/service.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "uso: zelto serve [--port N]\n");
  return 2;
}

int serve(int port) {
  // Signals are taken by one waiting thread, so that stopping the server
  // happens on an ordinary thread rather than inside a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static zelto::Service service;
  std::string token;
  // Never destroyed: the process ends with _exit while request threads may run.
  static std::unique_ptr<zelto::RpcServer> server;
  int bound;
  try {
    token = zelto::make_token();
    server = std::make_unique<zelto::RpcServer>(service, token);
    bound = server->bind(port);
  } catch (const zelto::CoreError& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
  std::fflush(stdout);

  zelto::RpcServer* srv = server.get();
  std::thread([srv, set] {
    int sig = 0;
    sigwait(&set, &sig);
    srv->stop();
  }).detach();
  srv->serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "serve") != 0) return usage();
  int port = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!end || *end || v < 0 || v > 65535) return usage();
      port = static_cast<int>(v);
    } else {
      return usage();
    }
  }
  int rc = serve(port);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached request and job threads may still run; end without running
  // static destructors under them.
  _exit(rc);
}
