/*
 * Runs a Python HTTPS server on the loopback address as a child process and points the update
 * settings at it through environment variables. The constructor makes the certificates, forks, and
 * waits for the child to report its port. The variables belong to the whole process and the
 * destructor clears them, so two instances must not overlap.
 */
#include "support/feed_server.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "source/binary.hpp"
#include "support/build_paths.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

FeedServer::FeedServer() {
  root_ = dir_ / "www";
  fs::create_directories(root_);
  const fs::path d = dir_.path();
  ca_ = d / "ca.pem";
  // A test authority and a certificate it signs for the loopback address.
  const std::string q = "'" + d.string() + "'";
  // The loopback address goes into subjectAltName at signing, since TLS clients match an IP
  // address there.
  run("cd " + q +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj '/CN=Zelto test authority' 2>&1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj '/CN=127.0.0.1' 2>&1"
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile ext.cnf 2>&1");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string script = (source_dir() / "zelto-core/tests/support/feed_server.py").string();
  const std::string root = root_.string(), cert = (d / "server.pem").string(), key = (d / "server.key").string();
  // The argument strings are built before the fork, leaving the child little to do but rewire
  // stdout and exec.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execlp("python3", "python3", script.c_str(), root.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // While the parent held this end open, a child that died silently would leave the read below
  // waiting forever.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // If the child ends without printing, the line is empty, atoi gives 0 and the constructor
  // throws.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the feed server did not start");
  setenv("ZELTO_TEST_UPDATE_CA", ca_.c_str(), 1);
  use_feed(url("/feed.json"));
}

FeedServer::~FeedServer() {
  // The guard matters because kill with -1 would signal every process it may reach; waitpid then
  // reaps the child.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unsetenv("ZELTO_TEST_UPDATE_FEED");
  unsetenv("ZELTO_TEST_UPDATE_CA");
}

std::string FeedServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void FeedServer::put(const std::string& path, std::string_view bytes) const {
  write_text(root_ / path, bytes);
}

std::vector<std::string> FeedServer::requests() const {
  std::vector<std::string> out;
  // No log yet means no requests, not an error.
  if (!fs::exists(root_ / "requests.log")) return out;
  std::istringstream in(read_text(root_ / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void FeedServer::use_feed(const std::string& u) const { setenv("ZELTO_TEST_UPDATE_FEED", u.c_str(), 1); }

}  // namespace zelto::test
