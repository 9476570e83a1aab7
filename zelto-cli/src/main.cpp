// zelto: the command-line program. `zelto serve [--port N]` answers the core's
// requests over HTTP on 127.0.0.1 until SIGINT or SIGTERM, and serves the
// interface for a browser at the address it prints. `zelto ui` is the same
// command, under the name the interface tells users to run. `zelto audit`,
// `zelto hash` and `zelto image` are the examiner's commands (commands.hpp).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.hpp"
#include "http_server.hpp"
#include "service/enrichment.hpp"
#include "service/service.hpp"
#include "service/sessions.hpp"
#include "service/notices.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && zelto::cli::is_command(argv[1])) {
    const int rc = zelto::cli::run_command(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    std::fflush(stdout);
    std::fflush(stderr);
    // A job's detached thread may still be letting go of its source.
    _exit(rc);
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(zelto::cli::program_usage(), stdout);
    return 0;
  }
  if (argc < 2 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "ui") != 0)) {
    std::fputs(zelto::cli::program_usage(), stderr);
    return 2;
  }
  const zelto::cli::ServeStart start = zelto::cli::serve_arguments(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  if (start.exit_status) return *start.exit_status;
  static zelto::Service service;
  zelto::install_session_hooks(service);
  zelto::install_notice_hooks(service);
  zelto::install_enrichment_hook(service);
  int rc = zelto::serve_until_signal(service, start.port);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached request and job threads may still run; end without running
  // static destructors under them.
  _exit(rc);
}
