// zelto-gui-bench-shell: the desktop program's start-up over the bench page
// (bridge_page/), which times requests through the bridge and reports them.
// Three request methods of its own besides the core's: bench_setup (the
// image to scan, from ZELTO_BENCH_IMAGE), bench_sleep {ms} (a request that
// takes that long) and bench_report (prints its params as one JSON line).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launch/launch.hpp"
#include "service/dispatch.hpp"
#include "shell/startup.hpp"

namespace zelto {
const StoredTable& bench_page_files();
}

int main() {
  using namespace zelto;
  using Json = nlohmann::json;
  LaunchParts parts;
  parts.replace_pid = take_replace_pid();
  parts.files = &bench_page_files();
  parts.dispatch = [](Service& s, std::string_view method, const Json& params) -> Json {
    if (method == "bench_setup") {
      const char* image = std::getenv("ZELTO_BENCH_IMAGE");
      return Json{{"image", image ? image : ""}};
    }
    if (method == "bench_sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(params.value("ms", 0)));
      return Json::object();
    }
    if (method == "bench_report") {
      std::printf("%s\n", params.dump().c_str());
      std::fflush(stdout);
      return Json::object();
    }
    return dispatch(s, method, params);
  };
  int rc = run_desktop(std::move(parts));
  std::fflush(stdout);
  _exit(rc);
}
