#include "source/byte_source.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <vector>

namespace zelto {

// ---- OpenedFiles ----

namespace {
thread_local OpenedFiles* innermost_recorder = nullptr;
}  // namespace

OpenedFiles::OpenedFiles() : outer_(innermost_recorder) { innermost_recorder = this; }

OpenedFiles::~OpenedFiles() { innermost_recorder = outer_; }

// ---- FileSource ----

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FileSource> open_file_source(const std::string& path) {
  // Looked at before it is opened: opening a character device is already an
  // act (a terminal may become the process's own, a watchdog arms itself),
  // so only a regular file or a block device is ever opened. Only a disk or
  // an image holds what a source is: a folder, a FIFO, a socket or a
  // character device (a terminal, /dev/zero) is refused before anything
  // opens it.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) throw CoreError::os(errno);
  if (!S_ISREG(named.st_mode) && !S_ISBLK(named.st_mode)) throw CoreError::io(IoKind::InvalidData, kNotASourceText);
  // Opened without waiting, then looked at through the descriptor: what is
  // read is what was looked at, not whatever took the name in between.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw CoreError::os(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    throw CoreError::os(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  const bool same = st.st_dev == named.st_dev && st.st_ino == named.st_ino &&
                    (st.st_mode & S_IFMT) == (named.st_mode & S_IFMT) &&
                    (!S_ISBLK(st.st_mode) || st.st_rdev == named.st_rdev);
  if (!same) {
    ::close(fd);
    throw CoreError::io(IoKind::InvalidData, kNotASourceText);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    // Seek on a duplicate so that the shared descriptor's position is never
    // used; device metadata carries no size.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) fail(errno);
    off_t end = ::lseek(dup, 0, SEEK_END);
    int err = errno;
    ::close(dup);
    if (end < 0) fail(err);
    size = static_cast<uint64_t>(end);
  }
  auto opened = std::shared_ptr<FileSource>(new FileSource(fd, size, path, S_ISREG(st.st_mode)));
  for (OpenedFiles* r = innermost_recorder; r; r = r->outer_)
    if (std::find(r->paths_.begin(), r->paths_.end(), path) == r->paths_.end()) r->paths_.push_back(path);
  return opened;
}

size_t FileSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - offset, out.size()));
  ssize_t r = ::pread(fd_, out.data(), n, static_cast<off_t>(offset));
  if (r < 0) throw CoreError::os(errno);
  return static_cast<size_t>(r);
}

bool FileSource::gone() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return true;  // the descriptor itself is dead
  if (S_ISBLK(st.st_mode)) {
    // An unplugged disk keeps its node open but its size drops to 0.
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return errno == ENODEV || errno == ENXIO || errno == ENOMEDIUM;
    return bytes == 0 && size_ != 0;
  }
  if (S_ISREG(st.st_mode)) return st.st_size == 0 && size_ != 0;
  return false;
}

uint64_t FileSource::next_data(uint64_t offset) const {
  // A device holds no holes the kernel tells of; neither does an offset past
  // what lseek takes.
  if (!regular_ || offset >= size_ || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return offset;
  // The descriptor's position moves, but no read here uses it.
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (at >= 0) return std::max(offset, static_cast<uint64_t>(at));
  // Nothing but a hole up to the end; any other failure (a file system
  // that cannot tell) makes everything data.
  return errno == ENXIO ? size_ : offset;
}

bool device_gone(const ByteSource& src, const CoreError& error) {
  if (const IoError* io = error.io_error()) {
    const int code = io->os_code;
    if (code == ENODEV || code == ENXIO || code == ENOMEDIUM || code == EBADF) return true;
  }
  return src.gone();
}

// ---- MemorySource ----

size_t MemorySource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= data_.size() || out.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(data_.size() - offset, out.size()));
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

// ---- SliceSource ----

size_t SliceSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= length_ || out.empty()) return 0;
  uint64_t n = std::min<uint64_t>(length_ - offset, out.size());
  // A window that reaches past 2^64 cannot be read there.
  auto at = checked_add(start_, offset);
  if (!at) return 0;
  return inner_->read_at(*at, out.first(static_cast<size_t>(n)));
}

uint64_t SliceSource::next_data(uint64_t offset) const {
  if (offset >= length_) return offset;
  const auto at = checked_add(start_, offset);
  if (!at) return offset;
  const uint64_t next = inner_->next_data(*at);
  if (next <= *at) return offset;
  return next - start_ >= length_ ? length_ : next - start_;
}

// ---- FullReadSource ----

const char* image_kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Qcow2: return "QCOW2";
    case ImageKind::Vmdk: return "VMDK";
    case ImageKind::Vhdx: return "VHDX";
    case ImageKind::Vhd: return "VHD";
    case ImageKind::Dmg: return "DMG";
  }
  return "";
}

size_t FullReadSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  uint64_t s = inner_->size();
  if (offset >= s || out.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(s - offset, out.size()));
  size_t got = 0;
  while (got < n) {
    size_t r = inner_->read_at(offset + got, out.subspan(got, n - got));
    if (r == 0) break;
    got += r;
  }
  return got;
}

// ---- OverlaySource ----

OverlaySource::OverlaySource(SourcePtr base, std::vector<MountedVolume> items)
    : base_(std::move(base)), items_(std::move(items)) {
  std::sort(items_.begin(), items_.end(),
            [](const MountedVolume& a, const MountedVolume& b) { return a.start < b.start; });
  size_ = base_->size();
  for (const auto& it : items_) size_ = std::max(size_, it.start + it.size);
}

size_t OverlaySource::read_at(uint64_t a, std::span<uint8_t> out) const {
  if (out.empty() || a >= size_) return 0;
  uint64_t n = std::min<uint64_t>(out.size(), size_ - a);
  // First item whose end lies beyond a.
  auto it = std::upper_bound(items_.begin(), items_.end(), a,
                             [](uint64_t pos, const MountedVolume& v) { return pos < v.start + v.size; });
  if (it != items_.end()) {
    if (it->start <= a) {
      uint64_t cut = std::min<uint64_t>(n, it->start + it->size - a);
      return it->source->read_at(a - it->start, out.first(static_cast<size_t>(cut)));
    }
    n = std::min<uint64_t>(n, it->start - a);
  }
  uint64_t base_size = base_->size();
  if (a >= base_size) {
    std::memset(out.data(), 0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  uint64_t m = std::min<uint64_t>(base_size - a, n);
  size_t got = base_->read_at(a, out.first(static_cast<size_t>(m)));
  if (got == m && m < n) {
    std::memset(out.data() + m, 0, static_cast<size_t>(n - m));
    return static_cast<size_t>(n);
  }
  return got;
}

uint64_t OverlaySource::next_data(uint64_t a) const {
  while (a < size_) {
    auto it = std::upper_bound(items_.begin(), items_.end(), a,
                               [](uint64_t pos, const MountedVolume& v) { return pos < v.start + v.size; });
    if (it != items_.end() && it->start <= a) {
      const uint64_t in = std::max(a - it->start, it->source->next_data(a - it->start));
      if (in < it->size) return it->start + in;
      a = it->start + it->size;
      continue;
    }
    // Base bytes up to the next item; zeros past the base's end.
    const uint64_t limit = it != items_.end() ? it->start : size_;
    const uint64_t base_end = std::min(limit, base_->size());
    if (a < base_end) {
      const uint64_t next = base_->next_data(a);
      if (next < base_end) return std::max(a, next);
    }
    a = limit;
  }
  return a;
}

bool OverlaySource::gone() const {
  if (base_->gone()) return true;
  return std::any_of(items_.begin(), items_.end(), [](const MountedVolume& v) { return v.source->gone(); });
}

// ---- helpers ----

size_t read_full(const ByteSource& src, uint64_t offset, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto at = checked_add(offset, got);
    if (!at) break;
    size_t r = src.read_at(*at, out.subspan(got));
    if (r == 0) break;
    got += r;
  }
  return got;
}

bool read_vectored(const ByteSource& src, uint64_t offset, std::span<const std::span<uint8_t>> parts) {
  uint64_t total = 0;
  for (const auto& part : parts) total += part.size();
  // Windows of a file only shift the offset; their ends bound the bytes.
  const ByteSource* at = &src;
  uint64_t off = offset;
  for (;;) {
    auto end = checked_add(off, total);
    if (!end || *end > at->size()) return false;
    const auto* slice = dynamic_cast<const SliceSource*>(at);
    if (!slice) break;
    auto inner = checked_add(off, slice->start());
    if (!inner) return false;
    off = *inner;
    at = slice->inner().get();
  }
  const auto* file = dynamic_cast<const FileSource*>(at);
  if (!file) return false;
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  for (size_t i = 0; i < parts.size();) {
    const size_t batch = std::min<size_t>(parts.size() - i, IOV_MAX);
    iov.clear();
    uint64_t want = 0;
    for (size_t k = i; k < i + batch; ++k) {
      iov.push_back({parts[k].data(), parts[k].size()});
      want += parts[k].size();
    }
    const ssize_t got = ::preadv(file->fd(), iov.data(), static_cast<int>(batch), static_cast<off_t>(off));
    if (got < 0 || static_cast<uint64_t>(got) != want) return false;
    off += want;
    i += batch;
  }
  return true;
}

Bytes read_range(const ByteSource& src, uint64_t offset, uint64_t length) {
  Bytes buf(static_cast<size_t>(length));
  buf.resize(read_full(src, offset, buf));
  return buf;
}

Bytes read_exact_range(const ByteSource& src, uint64_t offset, uint64_t length) {
  Bytes buf(static_cast<size_t>(length));
  if (length == 0) return buf;
  if (read_full(src, offset, buf) != buf.size()) throw CoreError::end_of_source();
  return buf;
}

void read_exact_at(const ByteSource& src, uint64_t offset, std::span<uint8_t, 512> sector) {
  if (read_full(src, offset, sector) != sector.size()) throw CoreError::end_of_source();
}

}  // namespace zelto
