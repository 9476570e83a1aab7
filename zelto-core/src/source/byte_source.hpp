#pragma once
// The one read interface of everything the system examines: disks, files,
// partitions, images, assembled volumes and the bytes of one found file.
// Sources are read-only, positioned, and safe to read from many threads at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "source/binary.hpp"

namespace zelto {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Total bytes the source holds; cheap.
  virtual uint64_t size() const = 0;
  // Places up to out.size() bytes read at `offset` at the start of `out` and
  // answers how many. 0 means nothing more is there (at or past the end, or an
  // empty buffer). Reads may be short; callers loop. Throws CoreError (I/O).
  virtual size_t read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
  // Whether the source has plainly gone away (a disk unplugged: its
  // descriptor dead, or its size now reading as 0), as opposed to some of its
  // sectors failing. Asked after a read failed or came up short; cheap next
  // to a failed read. Sources built on others ask theirs.
  virtual bool gone() const { return false; }
  // The first offset at or after `offset` where the source may hold bytes
  // other than zeros; size() (or `offset`, when past it) when none may. What
  // lies before is a hole the source knows of without reading it (a sparse
  // run of a file, an unallocated cluster of an image) and reads as zeros.
  // A source that cannot tell answers `offset`: everything is data. Cheap
  // next to reading what it skips; a failure to tell is no error (the answer
  // is then `offset`). Sources built on others ask theirs.
  virtual uint64_t next_data(uint64_t offset) const { return offset; }
};

using SourcePtr = std::shared_ptr<const ByteSource>;

// A device node or plain file, opened read-only and close-on-exec. One read is
// exactly one pread; there is no cache here.
class FileSource final : public ByteSource {
 public:
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override;
  // A regular file's sparse runs, as the file system reports them.
  uint64_t next_data(uint64_t offset) const override;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<FileSource> open_file_source(const std::string& path);
  FileSource(int fd, uint64_t size, std::string path, bool regular)
      : fd_(fd), size_(size), path_(std::move(path)), regular_(regular) {}
  int fd_;
  uint64_t size_;
  std::string path_;
  bool regular_;
};

// The 512-byte sector that disk layouts (partition tables, image formats,
// volume managers) count in, and that carving aligns to.
inline constexpr uint64_t kSector = 512;

// The I/O error's text for a path that is neither a regular file nor a block
// device.
inline constexpr const char* kNotASourceText = "não é um arquivo de imagem nem um disco";

// Opens a regular file or a block device read-only; the open never waits (a
// FIFO does not hold it), and anything else (a folder, a FIFO, a socket, a
// character device) fails with the I/O error kNotASourceText, kind invalid
// data. A block device's size comes from seeking to its end; a plain file's
// from its metadata. Throws CoreError (I/O).
std::shared_ptr<FileSource> open_file_source(const std::string& path);

// Notes, while it lives, the path of every file and device that
// open_file_source opens on this thread: what opening a source reads besides
// the path it was given (the parents and extents of a virtual disk, the
// segments of an image set). Recorders nest; each notes what is opened in its
// lifetime.
class OpenedFiles {
 public:
  OpenedFiles();
  ~OpenedFiles();
  OpenedFiles(const OpenedFiles&) = delete;
  OpenedFiles& operator=(const OpenedFiles&) = delete;
  // In the order opened, without repeats.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  friend std::shared_ptr<FileSource> open_file_source(const std::string& path);
  std::vector<std::string> paths_;
  OpenedFiles* outer_;
};

// An owned byte vector.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  const Bytes& bytes() const { return data_; }

 private:
  Bytes data_;
};

// A window [start, start + length) of another source. The window may reach
// past the inner end; reads there are short or empty as the inner source says.
class SliceSource final : public ByteSource {
 public:
  SliceSource(SourcePtr inner, uint64_t start, uint64_t length)
      : inner_(std::move(inner)), start_(start), length_(length) {}
  uint64_t size() const override { return length_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return inner_->gone(); }
  uint64_t next_data(uint64_t offset) const override;
  const SourcePtr& inner() const { return inner_; }
  uint64_t start() const { return start_; }

 private:
  SourcePtr inner_;
  uint64_t start_;
  uint64_t length_;
};

// The kind of a virtual-disk image.
enum class ImageKind { Qcow2, Vmdk, Vhdx, Vhd, Dmg };
const char* image_kind_name(ImageKind kind);  // "QCOW2", "VMDK", "VHDX", "VHD", "DMG"

// Turns the short reads of an exclusively owned inner source (a virtual-disk
// reader) into full reads.
class FullReadSource final : public ByteSource {
 public:
  FullReadSource(std::unique_ptr<ByteSource> inner, ImageKind kind)
      : inner_(std::move(inner)), kind_(kind) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  bool gone() const override { return inner_->gone(); }
  uint64_t next_data(uint64_t offset) const override { return inner_->next_data(offset); }
  ImageKind kind() const { return kind_; }

 private:
  std::unique_ptr<ByteSource> inner_;
  ImageKind kind_;
};

// One volume placed in the combined address space.
struct MountedVolume {
  std::string name;
  SourcePtr source;
  uint64_t start = 0;
  uint64_t size = 0;
};

// The combined address space of an assembled storage stack: items replace the
// base's bytes within their ranges; everything past the base's end that no
// item covers reads as zeros.
class OverlaySource final : public ByteSource {
 public:
  // Items must not overlap; they are sorted by start here.
  OverlaySource(SourcePtr base, std::vector<MountedVolume> items);
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override;
  // The base or any volume gone.
  bool gone() const override;
  // The base's holes where no item lies, the items' own holes within them;
  // the zeros past the base's end are a hole too.
  uint64_t next_data(uint64_t offset) const override;
  const std::vector<MountedVolume>& items() const { return items_; }
  const SourcePtr& base() const { return base_; }

 private:
  SourcePtr base_;
  std::vector<MountedVolume> items_;
  uint64_t size_;
};

// Whether a failed read of `src` means the device itself is gone: the error
// says so (no such device or address, no medium, a dead descriptor) or the
// source now answers gone(). Any other error is a failure of some sectors.
bool device_gone(const ByteSource& src, const CoreError& error);

// Reads up to `length` bytes at `offset`, looping over short reads; answers the
// bytes read (shorter at the end of the source, empty past it). Callers bound
// `length` before asking.
Bytes read_range(const ByteSource& src, uint64_t offset, uint64_t length);
// Exactly `length` bytes, or "fim da origem" when the source ends first.
Bytes read_exact_range(const ByteSource& src, uint64_t offset, uint64_t length);
// Fills the whole 512-byte sector, or "fim da origem".
void read_exact_at(const ByteSource& src, uint64_t offset, std::span<uint8_t, 512> sector);
// Fills the whole buffer, looping over short reads; answers the bytes placed
// (less than the buffer only at the end of the source).
size_t read_full(const ByteSource& src, uint64_t offset, std::span<uint8_t> out);

// Fills the buffers in order with the consecutive bytes of `src` from
// `offset`, by vectored reads straight from the file where `src` is a file or
// a window of one. False when it is another kind of source, the bytes do not
// all lie inside it, or a read failed or came short: the caller then reads
// piece by piece, which gives the exact bytes and errors. What was placed in
// the buffers before a false answer is unspecified.
bool read_vectored(const ByteSource& src, uint64_t offset, std::span<const std::span<uint8_t>> parts);

}  // namespace zelto
