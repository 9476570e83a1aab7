// libjpeg reports fatal errors through a callback that must not return; it
// jumps back to the setjmp of the function that drives the library. The
// objects of that function have no destructors, so the jump skips none.

#include "jpegscan/whole_decode.hpp"

#include <climits>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "limits.hpp"

namespace zelto {
namespace {

struct WholeDecodeErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool too_many_scans = false;
};

void whole_decode_fatal(j_common_ptr c) { std::longjmp(reinterpret_cast<WholeDecodeErrors*>(c->err)->jump, 1); }
// Warnings are counted by the library; none is printed.
void whole_decode_quiet(j_common_ptr) {}
// Called as the decoder goes through the scans: a file of endless tiny scans
// would hold the carving for a long time.
void whole_decode_progress(j_common_ptr c) {
  if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > static_cast<int>(limits::kMaxJpegCheckScans)) {
    reinterpret_cast<WholeDecodeErrors*>(c->err)->too_many_scans = true;
    whole_decode_fatal(c);
  }
}

}  // namespace

WholeDecode jpeg_whole_decode(ByteSpan jpeg) {
  if (jpeg.size() > ULONG_MAX) return WholeDecode::Unchecked;
  if (jpeg.size() < 4) return WholeDecode::Broken;
  jpeg_decompress_struct cinfo;
  WholeDecodeErrors err;
  jpeg_progress_mgr progress{};
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = whole_decode_fatal;
  err.mgr.output_message = whole_decode_quiet;
  cinfo.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return err.too_many_scans ? WholeDecode::Unchecked : WholeDecode::Broken;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = whole_decode_progress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  WholeDecode answer = WholeDecode::Broken;
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    if (uint64_t{cinfo.image_width} * cinfo.image_height > limits::kMaxJpegCheckPixels) {
      answer = WholeDecode::Unchecked;
    } else if (jpeg_read_coefficients(&cinfo) != nullptr && err.mgr.num_warnings == 0 &&
               cinfo.src->bytes_in_buffer == 0) {
      // The coefficients of every scan, without turning them into pixels:
      // all a decode of the whole file checks.
      answer = WholeDecode::Whole;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return answer;
}

}  // namespace zelto
