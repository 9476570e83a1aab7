// A test-only server: what `zelto serve` runs, with one finished scan job
// whose found list is read from a file (a JSON array of Found records). The
// result methods are driven over HTTP through it without scanning an image.
//
//   zelto-serve-filled <found.json>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "http_server.hpp"
#include "service/service.hpp"
#include "types/found.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static zelto::Service service;
  const std::string path = argv[1];
  const int rc = zelto::serve_until_signal(service, 0, [&path](zelto::Service& svc) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto files = zelto::decode_text<std::vector<zelto::Found>>(text);
    zelto::JobPtr job = svc.new_job(zelto::JobKind::Scan, path, nullptr);
    {
      std::lock_guard lk(job->mutex);
      for (auto& f : files) job->inner.found.add(std::move(f));
    }
    job->state = zelto::JobState::Done;
  });
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
