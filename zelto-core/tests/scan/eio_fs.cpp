// A FUSE file system of the failing-disk tests: it serves one read-only
// file, "disk.img", holding the bytes of a backing file, except that every
// read touching [BAD_START, BAD_START + BAD_LEN) fails with EIO, as a disk's
// bad band does. Reads go straight through (direct I/O, no page cache), so
// each read the scan makes reaches it with its own offset and length.
//   zelto-eio-fs BACKING BAD_START BAD_LEN MOUNTPOINT
// Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT).

#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kName = "/disk.img";

int g_backing = -1;
uint64_t g_size = 0;
uint64_t g_bad_start = 0;
uint64_t g_bad_end = 0;

int eio_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(g_size);
  return 0;
}

int eio_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int eio_open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  fi->direct_io = 1;
  return 0;
}

int eio_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= g_size || size == 0) return 0;
  const uint64_t n = std::min<uint64_t>(size, g_size - at);
  if (at < g_bad_end && at + n > g_bad_start) return -EIO;
  const ssize_t got = ::pread(g_backing, buf, n, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "uso: %s ARQUIVO INICIO_RUIM TAMANHO_RUIM PONTO_DE_MONTAGEM\n", argv[0]);
    return 2;
  }
  g_backing = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (g_backing < 0 || ::fstat(g_backing, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  g_size = static_cast<uint64_t>(st.st_size);
  g_bad_start = std::strtoull(argv[2], nullptr, 10);
  g_bad_end = g_bad_start + std::strtoull(argv[3], nullptr, 10);
  fuse_operations ops{};
  ops.getattr = eio_getattr;
  ops.readdir = eio_readdir;
  ops.open = eio_open;
  ops.read = eio_read;
  std::string self = argv[0], mount = argv[4];
  char opts[] = "ro,fsname=zelto-eio";
  char fg[] = "-f", single[] = "-s", o[] = "-o";
  char* args[] = {self.data(), fg, single, o, opts, mount.data(), nullptr};
  return fuse_main(6, args, &ops, nullptr);
}
