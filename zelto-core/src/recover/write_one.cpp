#include "recover/write_one.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "recover/read_found.hpp"
#include "source/binary.hpp"

namespace zelto {
namespace {

[[noreturn]] void throw_errno() { throw CoreError::os(errno); }

void write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno();
    if (n == 0) throw CoreError::os(EIO);  // nothing written and no reason given
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

std::string temp_name() {
  uint8_t r[8];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno();
    got += static_cast<size_t>(n);
  }
  return ".zelto-parcial-" + hex_encode(ByteSpan(r, sizeof r));
}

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

// Copies the bytes into the open file and the hasher.
void copy_bytes(const ByteSource& source, const Found& found, int fd, MultiHasher& hasher) {
  auto emit = [&](std::span<const uint8_t> piece) {
    hasher.update(piece);
    write_all(fd, piece);
  };
  if (const auto* r = std::get_if<DataLoc::Resident>(&found.data.v)) {
    std::span<const uint8_t> all(r->bytes);
    for (size_t off = 0; off < all.size(); off += kRecoverStep)
      emit(all.subspan(off, std::min(kRecoverStep, all.size() - off)));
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
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, kRecoverStep)));
  for (uint64_t off = 0; off < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kRecoverStep, length - off));
    size_t got = 0;
    while (got < want) {
      size_t n = read_found_bytes(source, view, off + got, std::span(buf).subspan(got, want - got));
      if (n == 0) throw CoreError::message("leitura além do fim da origem");
      got += n;
    }
    emit(std::span<const uint8_t>(buf).first(want));
    off += want;
  }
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
  UniqueFd dir = open_dirs_for_user(path.parent_path(), env);

  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw CoreError::os(EEXIST);

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    tmp = temp_name();
    int f;
    do f = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    while (f < 0 && errno == EINTR);
    fd = UniqueFd(f);
    if (!fd && (errno != EEXIST || attempt >= 8)) throw_errno();
  }
  try {
    give_to_user(fd.get(), env);
    MultiHasher hasher;
    copy_bytes(source, found, fd.get(), hasher);
    if (found.modified && *found.modified > 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*found.modified), 0}};
      (void)::futimens(fd.get(), times);
    }
    HashDigests digests = hasher.finish();
    if (::close(fd.release()) != 0) throw_errno();
    publish(dir.get(), tmp, name);
    return digests;
  } catch (...) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    throw;
  }
}

}  // namespace zelto
