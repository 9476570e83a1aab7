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

struct SchemeAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  AnswerBody body;
};

// Largest body of one file answer.
inline constexpr uint64_t kMaxFileAnswer = 8ull << 20;

// `path` without the query ("/" when empty); `query` the text after "?";
// `range` the Range header's value as received (ignored unless visible ASCII
// and tabs). Every answer carries Access-Control-Allow-Origin "*".
SchemeAnswer handle_scheme_request(Service& service, std::string_view path, std::optional<std::string_view> query,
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
