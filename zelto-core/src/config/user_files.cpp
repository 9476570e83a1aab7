#include "config/user_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "config/user.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "source/binary.hpp"

namespace zelto {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

[[noreturn]] void throw_errno() { throw CoreError::os(errno); }

int retry_open(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void chown_fd(int fd, const InvokingUser& user) {
  // AT_EMPTY_PATH makes this work on O_PATH descriptors as well; the result is
  // ignored on purpose: a file that cannot be handed back stays root's.
  (void)::fchownat(fd, "", user.uid, user.gid, AT_EMPTY_PATH);
}

// Resolves folders one component at a time, so that no path component is
// taken on trust (see the header for the rule on symbolic links).
class Walk {
 public:
  explicit Walk(uint32_t euid, mode_t dir_mode = 0777) : euid_(euid), dir_mode_(dir_mode) {}

  // The folder the walk stands in; the working folder until enter() is called.
  int dir() {
    if (!cur_) cur_ = open_dir(AT_FDCWD, ".");
    return cur_.get();
  }

  // Moves into `path` (absolute, or relative to where the walk stands). With
  // `create`, missing folders are made and their descriptors kept in created.
  // With `missing` instead, the walk stops in the nearest existing folder and
  // the components that would be made there are put in `missing` (a folder
  // yet to be made holds no links, so what follows is taken as text).
  void enter(const fs::path& path, bool create, std::vector<std::string>* missing = nullptr) {
    std::deque<std::string> todo;
    push_front(todo, path);
    while (!todo.empty()) {
      std::string name = std::move(todo.front());
      todo.pop_front();
      if (name.empty() || name == ".") continue;
      if (missing && !missing->empty()) {
        if (name == "..")
          missing->pop_back();
        else
          missing->push_back(std::move(name));
        continue;
      }
      if (name == "..") {
        cur_ = open_dir(dir(), "..");
        continue;
      }
      struct stat st;
      if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && missing) {
          missing->push_back(std::move(name));
          continue;
        }
        if (errno != ENOENT || !create) throw_errno();
        bool made = ::mkdirat(dir(), name.c_str(), dir_mode_) == 0;
        if (!made && errno != EEXIST) throw_errno();
        // Someone may have raced a link in after mkdirat; O_NOFOLLOW refuses it.
        UniqueFd next = open_dir(dir(), name.c_str());
        if (made) {
          // Close-on-exec like every descriptor we open: programs we start
          // must not inherit it.
          const int copy = ::fcntl(next.get(), F_DUPFD_CLOEXEC, 0);
          if (copy < 0) throw_errno();
          created.push_back(UniqueFd(copy));
        }
        cur_ = std::move(next);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        std::string target = follow(dir(), name, st);
        push_front(todo, target);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        throw_errno();
      }
      cur_ = open_dir(dir(), name.c_str());
    }
  }

  // The target of the link `name` in dirfd, when the link may be followed.
  std::string follow(int dirfd, const std::string& name, const struct stat& st) {
    if (!trusted(st) || ++hops_ > limits::kMaxSymlinkHops) {
      errno = ELOOP;
      throw_errno();
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) throw_errno();
    if (static_cast<size_t>(n) >= target.size()) {
      errno = ENAMETOOLONG;
      throw_errno();
    }
    target.resize(static_cast<size_t>(n));
    return target;
  }

  std::vector<UniqueFd> created;

 private:
  bool trusted(const struct stat& st) const { return euid_ != 0 || st.st_uid == 0; }

  static UniqueFd open_dir(int dirfd, const char* name) {
    int fd = retry_open(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) throw_errno();
    return UniqueFd(fd);
  }

  // Puts the components of `path` in front of what is still to walk; an
  // absolute path restarts the walk at "/".
  void push_front(std::deque<std::string>& todo, const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& c : path.relative_path()) parts.push_back(c.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
    if (path.is_absolute()) cur_ = open_dir(AT_FDCWD, "/");
  }

  uint32_t euid_;
  mode_t dir_mode_;
  UniqueFd cur_;
  unsigned hops_ = 0;
};

// The last component of a file path; EISDIR when the path names no file.
std::string file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    throw_errno();
  }
  return name;
}

// Walks to the parent folder of a file path, creating missing folders and
// handing them to the user.
void enter_parent(Walk& w, const fs::path& path, const std::optional<InvokingUser>& user) {
  w.enter(path.parent_path(), true);
  if (user)
    for (const auto& fd : w.created) chown_fd(fd.get(), *user);
}

}  // namespace

void write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno();
    if (n == 0) throw CoreError::os(EIO);  // nothing written and no reason given
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void write_all(int fd, std::string_view text) {
  write_all(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string temp_name(std::string_view prefix) {
  uint8_t r[8];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno();
    got += static_cast<size_t>(n);
  }
  return std::string(prefix) + hex_encode(ByteSpan(r, sizeof r));
}

void give_to_user(int fd, const Environment& env) {
  if (fd < 0) return;
  if (auto user = invoking_user(env)) chown_fd(fd, *user);
}

void give_to_user(const fs::path& path, const Environment& env) {
  auto user = invoking_user(env);
  if (!user) return;
  try {
    Walk w(env.euid());
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
      w.enter(path, false);
      chown_fd(w.dir(), *user);
      return;
    }
    w.enter(path.parent_path(), false);
    UniqueFd fd(retry_open(w.dir(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (fd) chown_fd(fd.get(), *user);
  } catch (const CoreError&) {
    // Handing back never fails its caller.
  }
}

void create_dirs_for_user(const fs::path& dir, const Environment& env, mode_t mode) {
  Walk w(env.euid(), mode);
  w.enter(dir, true);
  if (auto user = invoking_user(env))
    for (const auto& fd : w.created) chown_fd(fd.get(), *user);
}

FolderToMake folder_to_make(const fs::path& dir, const Environment& env) {
  Walk w(env.euid());
  std::vector<std::string> missing;
  w.enter(dir, false, &missing);
  FolderToMake out;
  out.existing = UniqueFd(::fcntl(w.dir(), F_DUPFD_CLOEXEC, 0));
  if (!out.existing) throw_errno();
  for (std::string& name : missing) out.missing /= std::move(name);
  return out;
}

UniqueFd open_dirs_for_user(const fs::path& dir, const Environment& env) {
  Walk w(env.euid());
  w.enter(dir, true);
  if (auto user = invoking_user(env))
    for (const auto& fd : w.created) chown_fd(fd.get(), *user);
  UniqueFd fd(::fcntl(w.dir(), F_DUPFD_CLOEXEC, 0));
  if (!fd) throw_errno();
  return fd;
}

UniqueFd create_new_file_for_user(const fs::path& path, mode_t mode, const Environment& env) {
  std::string name = file_name(path);
  auto user = invoking_user(env);
  Walk w(env.euid());
  enter_parent(w, path, user);
  UniqueFd fd(retry_open(w.dir(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode));
  if (!fd) throw_errno();
  if (user) chown_fd(fd.get(), *user);
  return fd;
}

std::string create_new_failure_text(const fs::path& path, const CoreError& e) {
  const IoError* io = e.io_error();
  std::string text = "não foi possível criar " + path.string() + ": " + (io ? io->text() : e.text());
  if (io && io->os_code == EEXIST) text += " (o arquivo não pode existir)";
  return text;
}

namespace {

// Every few mebibytes written through the page cache, their write-back starts
// (without waiting), so that the fsync at the end has little left to do. A
// file system that cannot do it is simply flushed by the fsync alone.
class WriteBack {
 public:
  explicit WriteBack(int fd) : fd_(fd) {}
  void wrote(size_t n) {
    written_ += n;
    if (written_ - started_ >= kStart) {
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
  }

 private:
  static constexpr uint64_t kStart = 8u << 20;
  int fd_;
  uint64_t written_ = 0, started_ = 0;
};

// The bytes of a file made in pieces, gathered into large aligned blocks and
// written on a thread of its own, so that making the bytes and writing them
// overlap. Full blocks go straight to the disk (O_DIRECT) where the file
// system takes it: a file of hundreds of mebibytes written through the page
// cache costs about as much again in fresh cache pages as in making it, and
// pushes out what the cache held. Where direct writes are refused, blocks go
// through the page cache as before. A file smaller than one block is written
// by the caller alone. The ring of blocks (32 MiB) is only taken by a file
// that fills more than one.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd), write_back_(fd) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard lk(m_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }

  void put(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (!cur_) cur_ = take_block();
      const size_t n = std::min(bytes.size(), kBlock - fill_);
      std::memcpy(cur_ + fill_, bytes.data(), n);
      fill_ += n;
      bytes = bytes.subspan(n);
      if (fill_ == kBlock) hand_over();
    }
  }

  // Writes what is left and waits for every block to be written.
  void finish() {
    if (!thread_.joinable()) {
      if (fill_) write_all(fd_, std::span<const uint8_t>(cur_, fill_));
      return;
    }
    if (fill_) hand_over();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return written_ == handed_ || error_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr size_t kBlock = 4u << 20;
  // Enough blocks for the maker to go on while the thread flushes.
  static constexpr size_t kBlocks = 8;
  static constexpr size_t kFlushEvery = 32u << 20;
  // Alignment of direct writes: the page size, a multiple of any disk's
  // logical block size.
  static constexpr size_t kAlign = 4096;

  struct FreeBlock {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  uint8_t* take_block() {
    const size_t i = handed_ % kBlocks;
    if (!blocks_[i]) {
      // Hugepage-aligned and advised so: a few faults instead of a thousand.
      void* p = std::aligned_alloc(2u << 20, kBlock);
      if (!p) throw std::bad_alloc();
      ::madvise(p, kBlock, MADV_HUGEPAGE);
      blocks_[i].reset(static_cast<uint8_t*>(p));
    }
    if (thread_.joinable()) {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return handed_ - written_ < kBlocks || error_; });
      if (error_) std::rethrow_exception(error_);
    }
    fill_ = 0;
    return blocks_[i].get();
  }

  void hand_over() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    {
      std::lock_guard lk(m_);
      sizes_[handed_ % kBlocks] = fill_;
      ++handed_;
    }
    cv_.notify_all();
    cur_ = nullptr;
    fill_ = 0;
  }

  void run() {
    try {
      for (;;) {
        size_t at, size;
        {
          std::unique_lock lk(m_);
          cv_.wait(lk, [&] { return written_ < handed_ || stop_; });
          if (stop_) return;
          at = written_ % kBlocks;
          size = sizes_[at];
        }
        write_block(blocks_[at].get(), size);
        // What is written is flushed to the disk every few blocks, while the
        // maker goes on filling the ring, so that the fsync at the end waits
        // for the last few only. A failed flush fails the write: a later
        // fsync may no longer report it.
        since_flush_ += size;
        if (since_flush_ >= kFlushEvery) {
          if (::fdatasync(fd_) != 0) throw_errno();
          since_flush_ = 0;
        }
        {
          std::lock_guard lk(m_);
          ++written_;
        }
        cv_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lk(m_);
        error_ = std::current_exception();
      }
      cv_.notify_all();
    }
  }

  // Whole pages straight to the disk while it takes them; the rest (the
  // file's last bytes, or all of it where direct writes are refused) through
  // the cache.
  void write_block(const uint8_t* p, size_t size) {
    if (direct_ == Direct::Untried) direct_ = (set_direct(true) ? Direct::On : Direct::Off);
    if (direct_ == Direct::On) {
      const size_t whole = size / kAlign * kAlign;
      size_t done = 0;
      while (done < whole) {
        const ssize_t n = ::write(fd_, p + done, whole - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && !wrote_direct_) break;  // refused: through the cache
        if (n < 0) throw_errno();
        if (n == 0) throw CoreError::os(EIO);  // nothing written and no reason given
        done += static_cast<size_t>(n);
        wrote_direct_ = true;
        if (n % kAlign != 0) break;  // short of a page: the rest through the cache, which says why
      }
      if (done < size) {
        set_direct(false);
        direct_ = Direct::Off;
      }
      p += done;
      size -= done;
    }
    if (size) {
      write_all(fd_, std::span<const uint8_t>(p, size));
      write_back_.wrote(size);
    }
  }

  bool set_direct(bool on) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd_, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
  }

  enum class Direct { Untried, On, Off };

  int fd_;
  WriteBack write_back_;
  Direct direct_ = Direct::Untried;  // touched by whoever writes: the thread, or the caller alone
  bool wrote_direct_ = false;
  size_t since_flush_ = 0;
  std::unique_ptr<uint8_t, FreeBlock> blocks_[kBlocks];
  uint8_t* cur_ = nullptr;
  size_t fill_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  size_t sizes_[kBlocks] = {};
  uint64_t handed_ = 0, written_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// Moves the finished temporary file to the name only when nothing has that
// name; EEXIST otherwise, the name left as it is. The kernel checks and moves
// in one step where the file system can; where it cannot, a hard link does
// the same; a file system with neither (rare) is checked just before.
void rename_no_replace(int dirfd, const std::string& tmp, const std::string& name) {
  if (::renameat2(dirfd, tmp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_errno();
  if (::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0) == 0) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) throw_errno();
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    throw_errno();
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) throw_errno();
}

// One path component, as the *at calls below take it.
void check_component(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    errno = EINVAL;
    throw_errno();
  }
}

// Writes the file `name` of the folder `dirfd` through a new temporary one
// beside it, flushed and renamed over the name (or, without `replace`, to the
// name only when it is free).
void replace_file_at(int dirfd, const std::string& name, const std::optional<InvokingUser>& user, mode_t mode,
                     const std::function<void(int)>& write, bool replace) {
  check_component(name);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    tmp = temp_name(".zelto-tmp-");
    fd = UniqueFd(retry_open(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode));
    if (!fd && (errno != EEXIST || attempt >= 8)) throw_errno();
  }
  try {
    write(fd.get());
    if (user) chown_fd(fd.get(), *user);
    if (::fsync(fd.get()) != 0) throw_errno();
    if (::close(fd.release()) != 0) throw_errno();
    if (!replace) rename_no_replace(dirfd, tmp, name);
    else if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) throw_errno();
  } catch (...) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
}

// The same for a path: its missing folders are made for the user first.
void replace_file(const fs::path& path, const Environment& env, mode_t mode, const std::function<void(int)>& write,
                  bool replace = true) {
  std::string name = file_name(path);
  auto user = invoking_user(env);
  Walk w(env.euid());
  enter_parent(w, path, user);
  replace_file_at(w.dir(), name, user, mode, write, replace);
}

// Writes bytes in pieces, starting their write-back as they go.
std::function<void(int)> write_bytes(std::span<const uint8_t> bytes) {
  return [bytes](int fd) {
    WriteBack write_back(fd);
    for (size_t at = 0; at < bytes.size(); at += 8u << 20) {
      const auto piece = bytes.subspan(at, std::min<size_t>(8u << 20, bytes.size() - at));
      write_all(fd, piece);
      write_back.wrote(piece.size());
    }
  };
}

// Opens `name` in dirfd for appending, creating it for the user when missing.
UniqueFd append_at(int dirfd, const std::string& name, const std::optional<InvokingUser>& user) {
  check_component(name);
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(retry_open(dirfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                           0666));
    if (fd) {
      if (user) chown_fd(fd.get(), *user);
      return fd;
    }
    if (errno != EEXIST) throw_errno();
    fd = UniqueFd(retry_open(dirfd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT && attempt < 8) continue;  // removed in between: create it again
      throw_errno();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_errno();
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      throw_errno();
    }
    if (::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND) != 0) throw_errno();
    return fd;
  }
}

}  // namespace

void write_file_for_user(const fs::path& path, std::span<const uint8_t> bytes, const Environment& env, mode_t mode) {
  replace_file(path, env, mode, write_bytes(bytes));
}

void write_new_file_for_user(const fs::path& path, std::span<const uint8_t> bytes, const Environment& env,
                             mode_t mode) {
  replace_file(path, env, mode, write_bytes(bytes), false);
}

void write_file_at(int dir, const std::string& name, std::span<const uint8_t> bytes, bool replace,
                   const Environment& env, mode_t mode) {
  replace_file_at(dir, name, invoking_user(env), mode, write_bytes(bytes), replace);
}

void write_file_at(int dir, const std::string& name, std::string_view text, bool replace, const Environment& env,
                   mode_t mode) {
  write_file_at(dir, name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                replace, env, mode);
}

UniqueFd open_subdirs_at(int dir, std::span<const std::string> parts, const Environment& env) {
  const auto user = invoking_user(env);
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) throw_errno();
  for (const std::string& part : parts) {
    check_component(part);
    bool made = ::mkdirat(cur.get(), part.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) throw_errno();
    // O_NOFOLLOW refuses a link, whether it was there or raced in after mkdirat.
    UniqueFd next(retry_open(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    if (!next) throw_errno();
    if (made && user) chown_fd(next.get(), *user);
    cur = std::move(next);
  }
  return cur;
}

UniqueFd open_append_at(int dir, const std::string& name, const Environment& env) {
  return append_at(dir, name, invoking_user(env));
}

void write_file_for_user(const fs::path& path, const std::function<void(const ByteSink&)>& produce,
                         const Environment& env, mode_t mode) {
  replace_file(path, env, mode, [&produce](int fd) {
    BlockWriter writer(fd);
    produce([&writer](std::span<const uint8_t> piece) { writer.put(piece); });
    writer.finish();
  });
}

void write_file_for_user(const fs::path& path, std::string_view text, const Environment& env, mode_t mode) {
  write_file_for_user(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      env, mode);
}

UniqueFd open_append_for_user(const fs::path& path, const Environment& env) {
  std::string name = file_name(path);
  auto user = invoking_user(env);
  Walk w(env.euid());
  enter_parent(w, path, user);
  return append_at(w.dir(), name, user);
}

UniqueFd open_regular_file(const fs::path& path) {
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) throw CoreError::os(errno);
  if (!S_ISREG(named.st_mode)) throw CoreError::io(IoKind::InvalidData, kNotARegularFileText);
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) throw CoreError::os(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw CoreError::os(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino)
    throw CoreError::io(IoKind::InvalidData, kNotARegularFileText);
  return fd;
}

UniqueFd open_for_reading(const fs::path& path, const Environment& env) {
  std::string name = file_name(path);
  Walk w(env.euid());
  w.enter(path.parent_path(), false);
  for (;;) {
    struct stat st;
    if (::fstatat(w.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno();
    if (!S_ISLNK(st.st_mode)) break;
    fs::path target = w.follow(w.dir(), name, st);
    name = target.filename().string();
    if (name.empty()) name.push_back('.');  // not = ".": GCC 12 warns falsely (-Wrestrict)
    w.enter(target.parent_path(), false);
  }
  UniqueFd fd(retry_open(w.dir(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw_errno();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    throw_errno();
  }
  if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) throw_errno();
  return fd;
}

}  // namespace zelto
