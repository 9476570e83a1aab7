// A program that runs the desktop update in its own process, as the window
// does, for tests that watch the new program take its place: prints its
// process id, then each phase as "phase NAME", and "error: TEXT" when the
// update fails.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "shell/self_update.hpp"

int main() {
  std::printf("%d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  zelto::UpdateSteps steps;
  steps.emit = [](const std::string& phase) {
    std::printf("phase %s\n", phase.c_str());
    std::fflush(stdout);
  };
  steps.exec = zelto::exec_replacing_process;
  if (const char* target = std::getenv("ZELTO_PROBE_TARGET"))
    steps.relaunch_target = [t = std::string(target)] { return std::filesystem::path(t); };
  zelto::UpdateCommands commands(std::move(steps));
  std::promise<zelto::CommandAnswer> done;
  zelto::CommandReply reply = [&done](zelto::CommandAnswer a) { done.set_value(std::move(a)); };
  commands.invoke("update_apply", nlohmann::json::object(), reply);
  zelto::CommandAnswer a = done.get_future().get();
  std::printf("error: %s\n", a.value.is_string() ? a.value.get<std::string>().c_str() : a.value.dump().c_str());
  std::fflush(stdout);
  return 1;
}
