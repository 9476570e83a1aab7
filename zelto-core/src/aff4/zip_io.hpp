#pragma once
// The ZIP library's file access for writing AFF4 volumes to an open file
// descriptor, and the texts of the library's error codes. Only the aff4
// module includes this; the library's headers stay here. (Volumes are read
// through ZipDirectory, straight from their central directory.)

#include <minizip/ioapi.h>

#include <cstdint>
#include <string>

#include "error/core_error.hpp"
#include "source/byte_source.hpp"

namespace zelto::aff4_zip {

// Writing: the descriptor with the first system error met (0: none).
struct Output {
  int fd = -1;
  int os_error = 0;
};
zlib_filefunc64_def output_functions(Output& out);

// The English text of a ZIP library error code.
std::string error_text(int code);

}  // namespace zelto::aff4_zip

namespace zelto {

// The message error "AFF4/ZIP: {}" with the library's error text.
CoreError aff4_zip_error(int code);

}  // namespace zelto
