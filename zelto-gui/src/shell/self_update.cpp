/*
 * Asks the release server for the newest version and, on request, downloads it, checks it,
 * installs it and replaces the running process with it. UpdateCommands::invoke moves the page's
 * reply into shared ownership and queues a job on worker_; the job runs the check or the whole
 * update and turns its result or CoreError into the answer. The update resolves the program to
 * start first, installs only what passed the checksum, and removes its download folder before the
 * process is replaced. Success therefore sends no answer: the process that would send it has
 * become the new program.
 */
#include "shell/self_update.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "error/core_error.hpp"
#include "process/run.hpp"
#include "service/dispatch.hpp"
#include "text/utf8.hpp"
#include "types/release.hpp"
#include "types/result_values.hpp"
#include "update/update.hpp"

extern char** environ;

namespace zelto {

namespace fs = std::filesystem;
using Json = nlohmann::json;

int exec_replacing_process(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments in cmdline each end with a NUL. "a\0b\0" gives "a" (start 0, end 1), then "b" (start
  // 2, end 3), and stops at start 4. Empty arguments are kept, since two NULs in a row yield an
  // empty string.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // argv holds pointers into name and args, so neither may change between here and execve.
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  // Starts at 1 because the old program name is replaced by the new program's path.
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  execve(name.c_str(), argv.data(), environ);
  return errno;
}

// The temporary file shares the AppImage's folder so that the later rename stays on one file
// system. For /opt/Z.AppImage and pid 42 it is /opt/.Z.AppImage.tmp-42.
fs::path appimage_temp_path(const fs::path& appimage, long pid) {
  std::string name = appimage.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "appimage";
  return appimage.parent_path() / ("." + name + ".tmp-" + std::to_string(pid));
}

// Unlike the command line's check, a feed that cannot be reached is a
// failure here, with curl's reason: the window must not tell the examiner
// they run the latest version when it could not even ask.
Json shell_update_check() {
  const std::string body = curl_get(update_server().feed_url);
  return update_info_to_value(update_info_from_tag(kVersion, release_from_json(body).tag_name));
}

namespace {

std::string os_message(int code) { return IoError::from_os(code).text(); }

// An unreadable /proc/self/exe gives an empty path, not an exception.
fs::path program_path(const UpdateSteps& steps) {
  if (steps.relaunch_target)
    if (auto p = steps.relaunch_target()) return *p;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

void emit(const UpdateSteps& steps, const char* phase) {
  if (!steps.emit) return;
  try {
    steps.emit(phase);
  } catch (...) {
    // Progress is a courtesy; the update goes on.
  }
}

}  // namespace

void shell_update_apply(const UpdateSteps& steps) {
  // Resolved before anything is installed: once a package replaces the file on disk,
  // /proc/self/exe no longer names a usable path.
  const fs::path program = program_path(steps);
  const char* appimage_var = std::getenv("APPIMAGE");
  std::optional<std::string> appimage;
  if (appimage_var) appimage = appimage_var;
  const InstallKind kind = install_kind(appimage, program);

  const Release release = release_from_json(curl_get(update_server().feed_url));
  const std::string suffix = asset_suffix(kind, build_arch());
  const ChosenAssets assets = choose_assets(release, suffix, "no asset ending with `{}` in release {}");

  PrivateFolder folder("zelto-desktop-update");
  const fs::path download = folder.path() / assets.package.name;
  emit(steps, "downloading");
  curl_download(assets.package.browser_download_url, download);
  // From here a failure leaves the download where it is, for a look.
  folder.keep();
  emit(steps, "verifying");
  const std::string expected = expected_checksum(curl_get(assets.checksum.browser_download_url), true);
  UniqueFd verified = open_verified(download, expected);
  emit(steps, "installing");

  switch (kind.kind) {
    case InstallKind::Kind::AppImage: {
      const fs::path target = kind.appimage;
      const fs::path temp = appimage_temp_path(target, static_cast<long>(getpid()));
      std::error_code ec;
      // Clears a leftover of the same name, because the copy below makes a new file. A failure
      // here is ignored; ec is set again by the rename.
      fs::remove(temp, ec);
      // What is copied is read through the descriptor that was hashed.
      copy_fd_to_new_file(verified.get(), temp, 0755);
      // The rename swaps the directory entry in one step, and the running program keeps its old
      // file. Writing into the target itself would fail while it is being executed.
      fs::rename(temp, target, ec);
      if (ec) throw CoreError::os(ec.value());
      verified = UniqueFd();
      // Done by hand because keep() was called and a successful exec runs no destructors.
      fs::remove_all(folder.path(), ec);
      emit(steps, "restarting");
      // exec must be set, unlike emit and relaunch_target, which may be empty. It comes back only
      // on failure, with an errno.
      int code = steps.exec(target);
      throw CoreError::message("failed to relaunch AppImage: " + os_message(code));
    }
    case InstallKind::Kind::Deb: {
      RunOptions options;
      // dpkg gets this process's whole environment; environ itself may be null after clearenv.
      for (char** e = environ; e && *e; ++e) options.env.emplace_back(*e);
      RunResult r;
      try {
        r = run_program("dpkg", {"-i", download.string()}, options);
      } catch (const CoreError& e) {
        const IoError* io = e.io_error();
        throw CoreError::message("dpkg -i: " + (io ? io->text() : e.display()));
      }
      // Tested before the exit code, which means nothing for a process ended by a signal.
      if (r.end == ProcessEnd::Signaled)
        throw CoreError::message("dpkg -i failed with exit code (sinal " + std::to_string(r.signal) + ")");
      if (r.end != ProcessEnd::Exited || r.exit_code != 0)
        throw CoreError::message("dpkg -i failed with exit code " + std::to_string(r.exit_code));
      verified = UniqueFd();
      std::error_code ec;
      fs::remove_all(folder.path(), ec);
      emit(steps, "restarting");
      int code = steps.exec(program);
      throw CoreError::message("failed to relaunch updated app: " + os_message(code));
    }
    case InstallKind::Kind::WindowsInstaller:
      break;
  }
  throw CoreError::message("Windows installer updates are only supported on Windows");
}

UpdateCommands::UpdateCommands(UpdateSteps steps) : steps_(std::move(steps)) {}

// Members are destroyed in reverse order, so worker_ goes before steps_, which a running job still
// reads through this.
UpdateCommands::~UpdateCommands() = default;

bool UpdateCommands::invoke(const std::string& command, const Json&, CommandReply& reply) {
  if (command != "update_check" && command != "update_apply") return false;
  // Shared because the job, the fault callback and the catch below may each have to answer.
  auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
  auto job = [this, apply = command == "update_apply", shared_reply] {
    try {
      if (apply) {
        shell_update_apply(steps_);
        (*shared_reply)(CommandAnswer::failure("a atualização terminou sem reiniciar o programa"));
      } else {
        (*shared_reply)(CommandAnswer::success(shell_update_check()));
      }
    } catch (const CoreError& e) {
      (*shared_reply)(CommandAnswer::failure(e.display()));
    }
  };
  try {
    worker_.spawn(std::move(job), [shared_reply](const std::string& fault) {
      (*shared_reply)(CommandAnswer::failure(fault));
    });
  } catch (const std::exception& e) {
    (*shared_reply)(CommandAnswer::failure(std::string("não foi possível iniciar a tarefa: ") + e.what()));
  }
  // True even when spawning failed: the reply was already moved out and answered.
  return true;
}

}  // namespace zelto
