#include "service/open_external.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "recover/write_one.hpp"
#include "service/found_files.hpp"
#include "service/params.hpp"
#include "types/found_files.hpp"

namespace zelto {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

uint32_t folder_uid(const Environment& env) {
  if (auto user = invoking_user(env)) return user->uid;
  return env.euid();
}

// Opens the folder itself, never through a link, and checks that it is a
// folder of `uid`: in a shared temporary folder anyone may have made the
// name first, and nothing of theirs is cleaned or written into.
UniqueFd open_own_folder(const fs::path& dir, uint32_t uid) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
    throw CoreError::message("A pasta temporária " + dir.string() + " não é uma pasta do usuário " +
                             std::to_string(uid) + " (pode ser um link ou pasta de outro usuário); nada foi aberto.");
  return fd;
}

// Removes the folder's files last modified more than a day ago. What cannot
// be read or removed, or lies in the future, is left alone.
void remove_old_copies(int dir_fd) {
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return;
  }
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (now - st.st_mtime > kOpenExternalMaxAgeSeconds) ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

fs::path open_external_folder(const Environment& env) {
  fs::path tmp = env.nonempty_var("TMPDIR").value_or("/tmp");
  return tmp / ("zelto-abrir-" + std::to_string(folder_uid(env)));
}

fs::path open_external(const ByteSource& source, const Found& found, const Launcher& launch, const Environment& env) {
  if (found.size > kOpenExternalMaxBytes)
    throw CoreError::message(
        "Arquivo grande demais para abrir direto. Recupere-o e abra pelo seu gerenciador de arquivos.");
  const uint32_t uid = folder_uid(env);
  const fs::path dir = open_external_folder(env);
  // Private: the copies are evidence, and the folder name is predictable.
  create_dirs_for_user(dir, env, 0700);
  UniqueFd dir_fd = open_own_folder(dir, uid);
  remove_old_copies(dir_fd.get());

  const std::string name = std::to_string(found.id) + "-" + sanitize_name(found.name);
  ::unlinkat(dir_fd.get(), name.c_str(), 0);
  const fs::path path = dir / name;
  write_recovered_file(source, found, path, env);
  try {
    open_with_desktop(path.string(), launch, env);
  } catch (const CoreError& e) {
    const IoError* io = e.io_error();
    throw CoreError::message("Não foi possível abrir " + path.string() + ": " + (io ? io->text() : e.display()));
  }
  return path;
}

Json open_external_method(Service& service, const Json& params) {
  const uint64_t id = required_id(params, "id");
  JobFile file = job_file(service, required_text(params, "job"), id);
  return Json{{"path", open_external(*file.source, file.found, service.launcher).string()}};
}

}  // namespace zelto
