// A test-only server: what `zelto serve` runs, with one finished scan job
// whose found list is read from a file (a JSON array of Found records). The
// result methods are driven over HTTP through it without scanning an image.
//
//   zelto-serve-filled <found.json>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "error/core_error.hpp"
#include "http_server.hpp"
#include "service/service.hpp"
#include "types/found.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static zelto::Service service;
  static std::unique_ptr<zelto::RpcServer> server;
  std::string token;
  int bound = 0;
  try {
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto files = zelto::decode_text<std::vector<zelto::Found>>(text);
    zelto::JobPtr job = service.new_job(zelto::JobKind::Scan, argv[1], nullptr);
    {
      std::lock_guard lk(job->mutex);
      for (auto& f : files) job->inner.found.add(std::move(f));
    }
    job->state = zelto::JobState::Done;
    token = zelto::make_token();
    server = std::make_unique<zelto::RpcServer>(service, token);
    bound = server->bind(0);
  } catch (const zelto::CoreError& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    _exit(1);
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
  std::fflush(stdout);
  _exit(0);
}
