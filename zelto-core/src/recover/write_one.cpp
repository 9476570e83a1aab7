#include "recover/write_one.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "recover/read_found.hpp"
#include "source/background_reader.hpp"
#include "source/binary.hpp"

namespace zelto {
namespace {

[[noreturn]] void throw_errno() { throw CoreError::os(errno); }

// How many bytes a found file's copy holds, read through read_found_bytes
// from offset 0: extents count up to the file's size, pieces all of them.
uint64_t copy_length(const Found& f) {
  if (const auto* x = std::get_if<DataLoc::Extents>(&f.data.v)) {
    uint64_t c = 0;
    for (const Extent& e : x->extents) {
      if (c >= f.size) break;
      c += std::min(e.len, f.size - c);
    }
    return c;
  }
  if (const auto* p = std::get_if<DataLoc::Parts>(&f.data.v)) {
    uint64_t total = 0;
    for (const Part& part : p->parts) {
      uint64_t len = std::visit([](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Part::Bytes>) return v.bytes.size();
        else return v.len;
      }, part.v);
      total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
    }
    return total;
  }
  return std::get<DataLoc::Resident>(f.data.v).bytes.size();
}

// Feeds blocks to a hasher on a thread of its own, one block at a time, so
// that reading and writing the next blocks overlap the digests: a large copy
// then costs what its slowest digest costs. The thread starts with the first
// block.
class HashBehind {
 public:
  explicit HashBehind(MultiHasher& hasher) : hasher_(hasher) {}
  ~HashBehind() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // Waits for the block before, then hands this one over; the caller leaves
  // it untouched until the next submit or wait returns.
  void submit(std::span<const uint8_t> block) {
    wait();
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    {
      std::lock_guard lk(m_);
      block_ = block;
      busy_ = true;
    }
    cv_.notify_all();
  }
  // Waits until every block handed over is hashed; answers the failure of
  // one, if any.
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !busy_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || busy_; });
      if (quit_) return;
      const std::span<const uint8_t> block = block_;
      lk.unlock();
      std::exception_ptr error;
      try {
        hasher_.update(block);
      } catch (...) {
        error = std::current_exception();
      }
      lk.lock();
      error_ = error;
      busy_ = false;
      cv_.notify_all();
    }
  }

  MultiHasher& hasher_;
  std::mutex m_;
  std::condition_variable cv_;
  std::span<const uint8_t> block_;
  bool busy_ = false;
  bool quit_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// What a thread keeps between the files it writes: the two step buffers, the
// hasher and its helper threads. Fresh memory and fresh threads for every
// file cost more than a small file takes to copy.
struct Copier {
  std::vector<uint8_t> buffers[2];
  MultiHasher hasher;
  HashBehind behind{hasher};

  std::span<uint8_t> buffer(int which) {
    std::vector<uint8_t>& b = buffers[which];
    if (b.size() < kRecoverStep) b.resize(kRecoverStep);
    return b;
  }
  // After a failure: nothing in flight, and the digests started over.
  void reset() noexcept {
    try {
      behind.wait();
    } catch (...) {
    }
    try {
      hasher.finish_and_restart();
    } catch (...) {
    }
  }
};

Copier& thread_copier() {
  thread_local Copier copier;
  return copier;
}

// Copies the bytes into the open file and the copier's hasher.
void copy_bytes(const ByteSource& source, const Found& found, int fd, Copier& c) {
  if (const auto* r = std::get_if<DataLoc::Resident>(&found.data.v)) {
    std::span<const uint8_t> all(r->bytes);
    for (size_t off = 0; off < all.size(); off += kRecoverStep) {
      const auto piece = all.subspan(off, std::min(kRecoverStep, all.size() - off));
      c.hasher.update(piece);
      write_all(fd, piece);
    }
    return;
  }
  const uint64_t length = copy_length(found);
  // read_found_bytes stops at the recorded size; pieces that add up to more
  // are still written whole, through a copy of the record that says so.
  std::optional<Found> widened;
  if (length > found.size) {
    widened = found;
    widened->size = length;
  }
  const Found& view = widened ? *widened : found;
  auto fill = [&](std::span<uint8_t> buf, uint64_t off) {
    size_t got = 0;
    while (got < buf.size()) {
      size_t n = read_found_bytes(source, view, off + got, buf.subspan(got));
      if (n == 0) throw CoreError::message("leitura além do fim da origem");
      got += n;
    }
  };
  if (length <= kRecoverStep) {
    const std::span<uint8_t> buf = c.buffer(0).first(static_cast<size_t>(length));
    fill(buf, 0);
    c.hasher.update(buf);
    write_all(fd, buf);
    return;
  }
  if (length >= kRecoverReadAheadFrom) {
    // A large file is read a block ahead on a thread of its own, in blocks
    // large enough for a decrypted volume to spread its cipher over cores:
    // reading (and decrypting) the next block overlaps writing and hashing
    // this one. Two buffers turn about: the reader gets a buffer back only
    // once its block is hashed (submit waits for the block before).
    BackgroundReader reader(0, length, kRecoverReadAheadBlock,
                            [&](uint64_t off, std::span<uint8_t> out) { fill(out, off); });
    Bytes blocks[2];
    uint64_t at = 0;
    for (int k = 0; reader.next(blocks[k], at); k ^= 1) {
      c.behind.submit(blocks[k]);
      write_all(fd, blocks[k]);
    }
    c.behind.wait();
    return;
  }
  // Two buffers: one is hashed while the other is read and written.
  int k = 0;
  for (uint64_t off = 0; off < length; k ^= 1) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kRecoverStep, length - off));
    const std::span<uint8_t> block = c.buffer(k).first(want);
    fill(block, off);
    c.behind.submit(block);
    write_all(fd, block);
    off += want;
  }
  c.behind.wait();
}

// Gives the complete copy its final name without replacing anything there.
void publish(int dir, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_errno();
  // The file system cannot rename without replacing: a hard link fails as
  // surely when the name is taken.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) throw_errno();
  // No hard links either (FAT, exFAT): look, then rename.
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    throw_errno();
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) throw_errno();
}

}  // namespace

HashDigests write_recovered_file(const ByteSource& source, const Found& found, const std::filesystem::path& path,
                                 const Environment& env) {
  if (path.native().find('\0') != std::string::npos) throw CoreError::os(EINVAL);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") throw CoreError::os(EISDIR);
  const UniqueFd dir = open_dirs_for_user(path.parent_path(), env);
  return write_recovered_file_at(source, found, dir.get(), name, env);
}

HashDigests write_recovered_file_at(const ByteSource& source, const Found& found, int dir_fd, const std::string& name,
                                    const Environment& env) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw CoreError::os(EINVAL);
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw CoreError::os(EEXIST);

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    tmp = temp_name(kPartialPrefix);
    int f;
    do f = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    while (f < 0 && errno == EINTR);
    fd = UniqueFd(f);
    if (!fd && (errno != EEXIST || attempt >= 8)) throw_errno();
    if (!fd) continue;
    // Locked until the copy has its name (see kPartialPrefix). A sweep that
    // came between the creation and the lock removed the file: start again.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat created;
    if (::fstat(fd.get(), &created) == 0 && created.st_nlink == 0) {
      fd.reset();
      if (attempt >= 8) throw CoreError::os(ENOENT);
    }
  }
  // The lock lives as long as any descriptor of the file: this one keeps it
  // past the close below, until the rename is done.
  const UniqueFd lock_holder(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  Copier& copier = thread_copier();
  try {
    give_to_user(fd.get(), env);
    HashDigests digests;
    try {
      copy_bytes(source, found, fd.get(), copier);
      digests = copier.hasher.finish_and_restart();
    } catch (...) {
      copier.reset();
      throw;
    }
    if (found.modified && *found.modified > 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*found.modified), 0}};
      (void)::futimens(fd.get(), times);
    }
    if (::close(fd.release()) != 0) throw_errno();
    publish(dir_fd, tmp, name);
    return digests;
  } catch (...) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    throw;
  }
}

namespace {

bool is_partial_name(std::string_view name) {
  if (name.size() != kPartialPrefix.size() + 16 || !name.starts_with(kPartialPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPartialPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

uint64_t remove_partial_leftovers(int dir) {
  std::vector<std::string> names;
  {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      return 0;
    }
    while (const dirent* e = ::readdir(d))
      if (is_partial_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  uint64_t removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const UniqueFd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (!f || ::fstat(f.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev)
      continue;
    // A running copy holds its file locked; so does nobody else.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace zelto
