#pragma once
// A release server on the loopback for the update tests: python3 serving a
// folder over HTTPS with a certificate of a test authority made by openssl.
// Construction points the test build's update code at it (the variables
// ZELTO_TEST_UPDATE_FEED and ZELTO_TEST_UPDATE_CA of this process, which
// programs it starts inherit).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tools.hpp"

namespace zelto::test {

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // "https://127.0.0.1:{port}" followed by the path.
  std::string url(const std::string& path) const;
  // The folder served at "/".
  const std::filesystem::path& root() const { return root_; }
  // Puts a file at the path below the root.
  void put(const std::string& path, std::string_view bytes) const;
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;
  const std::filesystem::path& ca_file() const { return ca_; }
  // Where the update code looks for the feed (the served "/feed.json").
  void use_feed(const std::string& url) const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path ca_;
  pid_t pid_ = -1;
  int port_ = 0;
};


}  // namespace zelto::test
