/*
 * Lets minizip write an archive through a file descriptor that is already open, and puts its
 * result codes into words. The callbacks share one Output, passed as both opaque pointer and
 * stream; the first system error stays in its os_error, where out_error reports it.
 */
#include "aff4/zip_io.hpp"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace zelto::aff4_zip {

namespace {

// Opens nothing: the Output itself serves as the stream.
voidpf out_open(voidpf opaque, const void*, int) { return opaque; }
uLong out_read(voidpf, voidpf, void*, uLong) { return 0; }

// Repeats after short writes and interruptions. A write that takes 0 bytes counts as EIO, which
// keeps the loop from spinning.
uLong out_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* out = static_cast<Output*>(stream);
  const auto* p = static_cast<const uint8_t*>(buf);
  uLong done = 0;
  while (done < size) {
    ssize_t n = ::write(out->fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (out->os_error == 0) out->os_error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

ZPOS64_T out_tell(voidpf, voidpf stream) {
  auto* out = static_cast<Output*>(stream);
  off_t at = ::lseek(out->fd, 0, SEEK_CUR);
  if (at < 0) {
    if (out->os_error == 0) out->os_error = errno;
    // All ones is minizip's value for a failed tell.
    return std::numeric_limits<ZPOS64_T>::max();
  }
  return static_cast<ZPOS64_T>(at);
}

long out_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* out = static_cast<Output*>(stream);
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
  if (::lseek(out->fd, static_cast<off_t>(offset), whence) < 0) {
    if (out->os_error == 0) out->os_error = errno;
    return -1;
  }
  return 0;
}

// The descriptor stays open; closing it is left to its owner.
int out_close(voidpf, voidpf) { return 0; }
int out_error(voidpf, voidpf stream) { return static_cast<Output*>(stream)->os_error != 0 ? 1 : 0; }

}  // namespace

// Only the address of `out` is kept, so it must outlive the archive handle.
zlib_filefunc64_def output_functions(Output& out) {
  zlib_filefunc64_def f{};
  f.zopen64_file = out_open;
  f.zread_file = out_read;
  f.zwrite_file = out_write;
  f.ztell64_file = out_tell;
  f.zseek64_file = out_seek;
  f.zclose_file = out_close;
  f.zerror_file = out_error;
  f.opaque = &out;
  return f;
}

// The zip and unzip sides of minizip share these values, so one table serves both.
std::string error_text(int code) {
  switch (code) {
    case UNZ_OK: return "ok";
    case UNZ_END_OF_LIST_OF_FILE: return "end of the list of members";
    case UNZ_ERRNO: return "read or write error";
    case UNZ_PARAMERROR: return "invalid parameter";
    case UNZ_BADZIPFILE: return "not a valid ZIP archive";
    case UNZ_INTERNALERROR: return "internal error";
    case UNZ_CRCERROR: return "CRC mismatch";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace zelto::aff4_zip

namespace zelto {

CoreError aff4_zip_error(int code) { return CoreError::message("AFF4/ZIP: " + aff4_zip::error_text(code)); }

}  // namespace zelto
