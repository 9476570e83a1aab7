#include "recover/held_destination.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <utility>

#include "error/core_error.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// The folders held by this process's recoveries, by device and inode.
struct Registry {
  std::mutex m;
  std::set<std::pair<dev_t, ino_t>> held;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<HeldDestination> HeldDestination::open(const fs::path& path, const Environment& env) {
  const UniqueFd at = open_dirs_for_user(path, env);
  std::shared_ptr<HeldDestination> h(new HeldDestination());
  h->path_ = path;
  int raw;
  do raw = ::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  // A folder that may be written but not listed (mode -wx) is still held,
  // through the descriptor the walk gave (it takes no flock).
  h->fd_ = raw >= 0 ? UniqueFd(raw) : UniqueFd(::fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
  if (!h->fd_) throw CoreError::os(errno);
  struct stat st;
  if (::fstat(h->fd_.get(), &st) != 0) throw CoreError::os(errno);
  h->dev_ = st.st_dev;
  h->ino_ = st.st_ino;
  {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    if (!r.held.insert({h->dev_, h->ino_}).second) throw CoreError::message(destination_busy_text(path));
    h->registered_ = true;
  }
  // Another process's recovery holds the lock; a file system that takes no
  // lock on a folder (NFS) leaves the claim to the registry alone.
  int locked;
  do locked = ::flock(h->fd_.get(), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) throw CoreError::message(destination_busy_text(path));
  return h;
}

HeldDestination::~HeldDestination() {
  if (!registered_) return;
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.held.erase({dev_, ino_});
}

bool HeldDestination::is_named_by(const fs::path& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

bool HeldDestination::still_named() const { return is_named_by(path_); }

std::optional<fs::path> HeldDestination::location() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  // The kernel's mark of a removed folder; a folder of that very name that
  // is not the one held is told apart by its identity.
  if (target.front() != '/' || (target.ends_with(" (deleted)") && !is_named_by(target))) return std::nullopt;
  return fs::path(target);
}

HeldDestinationPtr open_checked_destination(const std::vector<std::string>& sources, const fs::path& destination,
                                            const DestinationPaths& paths, const Environment& env) {
  check_destination(sources, destination, paths, env);
  HeldDestinationPtr held = HeldDestination::open(destination, env);
  // Judged again where the held folder really is: the path may have been
  // swapped between the check and the opening.
  const std::optional<fs::path> where = held->location();
  if (!where || !held->is_named_by(*where) || !held->still_named())
    throw CoreError::message(destination_swapped_text(destination));
  check_destination(sources, *where, paths, env);
  if (!held->is_named_by(*where) || !held->still_named())
    throw CoreError::message(destination_swapped_text(destination));
  return held;
}

std::string destination_busy_text(const fs::path& path) {
  return "A pasta " + path.string() +
         " já está recebendo outra recuperação. Espere ela terminar ou escolha outra pasta.";
}

std::string destination_changed_text(const fs::path& path, const std::optional<fs::path>& location) {
  std::string text = "O destino " + path.string() +
                     " mudou durante a recuperação: o caminho não leva mais à pasta conferida no início (ela foi "
                     "renomeada, movida, removida ou trocada por um link). A recuperação parou sem gravar em outro "
                     "lugar";
  if (location) return text + "; o que já foi gravado está em " + location->string() + ".";
  return text + "; a pasta conferida foi removida.";
}

std::string destination_swapped_text(const fs::path& path) {
  return "O destino " + path.string() +
         " mudou enquanto era conferido (foi renomeado, movido ou trocado por um link). Nada foi gravado; escolha o "
         "destino de novo.";
}

}  // namespace zelto
