#pragma once
// The page's addresses for thumbnails and found files' bytes, answered by one
// function for both transports: the desktop window's `zelto` scheme and
// `zelto serve`'s GET /thumb/ and /file/.
//
//   /thumb/{job}/{id}[?s=N]  a JPEG thumbnail (s: 256 when absent or
//                            unreadable; the service clamps it to 48..640)
//   /file/{job}/{id}         the file's bytes, one Range a request, at most
//                            8 MiB an answer (206 with Content-Range when a
//                            range was asked for or the file is longer)
//
// Failures are a bare status: 400 (malformed address), 404, 415, 416, 422,
// 500, 503. Nothing of the address is percent-decoded.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/found_files.hpp"

namespace zelto {

// An answer's bytes, passed on without a copy: `owner` keeps them alive.
// A file answer is read straight into memory of its own (never filled
// first), a thumbnail is the cache's own buffer.
struct AnswerBody {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;
  bool empty() const { return bytes.empty(); }
  size_t size() const { return bytes.size(); }
  const uint8_t* data() const { return bytes.data(); }
};

// A found file's bytes that an answer is still to carry: `length` of them
// from `start` of the file, every one of them there to be read (the answer's
// headers were made for exactly these).
struct FileBytes {
  JobFile file;
  uint64_t start = 0;
  uint64_t length = 0;
};

// Reads the bytes at `offset` of the span into `out` (as many as fit, up to
// the span's end), looping over short reads; answers how many: fewer only
// when the source stopped answering early. The source's errors pass up.
size_t read_file_bytes(const FileBytes& bytes, uint64_t offset, std::span<uint8_t> out);

struct SchemeAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  AnswerBody body;
  // Only from answer_scheme_request: the file bytes that make the body,
  // left for the caller to read as it sends them.
  std::optional<FileBytes> unread;
};

// Largest body of one file answer.
inline constexpr uint64_t kMaxFileAnswer = 8ull << 20;

// `path` without the query ("/" when empty); `query` the text after "?";
// `range` the Range header's value as received (ignored unless visible ASCII
// and tabs). Every answer carries Access-Control-Allow-Origin "*".
SchemeAnswer handle_scheme_request(Service& service, std::string_view path, std::optional<std::string_view> query,
                                   std::optional<std::string_view> range);

// The same answer with a file's bytes not read: its status and headers are
// final (the length comes from where the file's data lies, not from reading
// it) and `unread` holds what the body is, for a transport that reads the
// bytes a piece at a time as its peer takes them. Thumbnails and failures
// are answered whole.
SchemeAnswer answer_scheme_request(Service& service, std::string_view path, std::optional<std::string_view> query,
                                   std::optional<std::string_view> range);

// The bytes a Range value selects of `size` bytes, by the first range it
// names: the whole (partial false) when there is no value, when it holds
// bytes other than visible ASCII and tabs, or when it cannot be read; no
// value when the range cannot be satisfied (416). An end past the last byte
// stands for the last byte.
struct SelectedBytes {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive; 0 for an empty whole
  bool partial = false;
};
std::optional<SelectedBytes> select_range(std::optional<std::string_view> range, uint64_t size);

// The first Range header of a header list, the name matched without regard
// to case.
std::optional<std::string_view> find_range_header(const std::vector<std::pair<std::string, std::string>>& headers);

// Splits a request URI's path-and-query ("/thumb/j1/7?s=96") at its "?".
std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target);

std::string mime_for_extension(std::string_view ext);

}  // namespace zelto
