#pragma once
// The desktop program's own update: the commands update_check and
// update_apply of the command bridge. Both run on one worker thread of their
// own, one after the other, so that a slow release server never holds up the
// window or its other requests. update_apply downloads the release's package
// for this installation (AppImage or Debian package), refuses it unless it
// matches the published SHA-256, installs it and starts the new program in
// place of this one (same process id), with "update-progress" events on the
// way: "downloading", "verifying", "installing", "restarting".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/command.hpp"
#include "shell/pool.hpp"

namespace zelto {

struct UpdateSteps {
  // The program to start after a Debian package is installed: the
  // elevation's relaunch target when it has one; otherwise the running
  // executable.
  std::function<std::optional<std::filesystem::path>()> relaunch_target;
  // Emits "update-progress" with {phase}; a failure to emit is ignored.
  std::function<void(const std::string& phase)> emit;
  // Replaces the process with the program (this process's arguments without
  // its name, and its environment); answers errno when that fails.
  std::function<int(const std::filesystem::path& program)> exec;
};

// The process's own replacement: execve with /proc/self/cmdline's arguments.
int exec_replacing_process(const std::filesystem::path& program);

// ".{file name}.tmp-{pid}" in the AppImage's folder; "appimage" stands for a
// file name that is missing or not valid UTF-8.
std::filesystem::path appimage_temp_path(const std::filesystem::path& appimage, long pid);

// The command bodies; both throw CoreError with the text the page shows.
nlohmann::json shell_update_check();
// Returns only when the new program could not be started (it throws then).
void shell_update_apply(const UpdateSteps& steps);

class UpdateCommands {
 public:
  explicit UpdateCommands(UpdateSteps steps);
  // Waits for a command that is running.
  ~UpdateCommands();

  // Takes update_check and update_apply over and queues them; false, with
  // `reply` untouched, for any other name.
  bool invoke(const std::string& command, const nlohmann::json& args, CommandReply& reply);

 private:
  UpdateSteps steps_;
  BlockingPool worker_{1};
};

}  // namespace zelto
