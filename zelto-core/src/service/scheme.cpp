#include "service/scheme.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "recover/read_found.hpp"

namespace zelto {

namespace {

constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";

// Large answers' buffers are kept for the next answer: memory fresh from the
// system costs a page fault for every page on every range, which made
// reading a file through the page several times slower than the read alone.
// A few are kept; more answers at once get buffers of their own.
class AnswerBuffers {
 public:
  static constexpr size_t kKept = 4;
  static constexpr size_t kPooledFrom = 1u << 20;

  std::shared_ptr<uint8_t[]> take(size_t n) {
    if (n < kPooledFrom) return std::shared_ptr<uint8_t[]>(new uint8_t[n]);
    std::unique_ptr<uint8_t[]> buf;
    {
      std::lock_guard lk(mutex_);
      if (!free_.empty()) {
        buf = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buf) buf.reset(new uint8_t[kMaxFileAnswer]);
    return std::shared_ptr<uint8_t[]>(buf.release(), [this](uint8_t* p) { give_back(p); });
  }

 private:
  void give_back(uint8_t* p) {
    std::unique_ptr<uint8_t[]> buf(p);
    std::lock_guard lk(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buf));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Never destroyed: an answer still on its way out at exit gives its buffer
// back to it.
AnswerBuffers& answer_buffers() {
  static AnswerBuffers* buffers = new AnswerBuffers;
  return *buffers;
}

SchemeAnswer status_answer(uint16_t status) {
  SchemeAnswer a;
  a.status = status;
  a.headers.emplace_back(kAllowOrigin, "*");
  return a;
}

// A range that selects nothing the file holds: 416 with the file's size, as
// a client needs it to ask again.
SchemeAnswer unsatisfiable(uint64_t size) {
  SchemeAnswer a = status_answer(416);
  a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  return a;
}

// An unsigned decimal: an optional "+", then digits only, fitting in T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

uint32_t thumb_size(std::optional<std::string_view> query) {
  if (!query) return 256;
  std::string_view q = *query;
  while (true) {
    const size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (piece.starts_with("s=")) return parse_unsigned<uint32_t>(piece.substr(2)).value_or(256);
    if (amp == std::string_view::npos) return 256;
    q.remove_prefix(amp + 1);
  }
}

struct FileSpan {
  JobFile file;
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  uint64_t size = 0;
  bool partial = false;
};

// A range that starts at or past the file's end.
struct PastTheEnd {
  uint64_t size = 0;
};

// The span a Range value selects, the status (404, 503), or a range past the
// file's end.
std::variant<FileSpan, uint16_t, PastTheEnd> open_file(Service& service, const std::string& job, uint64_t id,
                                                       std::optional<std::string_view> range) {
  FileSpan span;
  try {
    span.file = job_file(service, job, id);
  } catch (const CoreError& e) {
    return status_for_error(e);
  }
  span.size = span.file.found.size;
  const auto selected = select_range(range, span.size);
  if (!selected) return PastTheEnd{span.size};
  span.start = selected->start;
  span.end = selected->end;
  span.partial = selected->partial;
  return span;
}

SchemeAnswer thumb_answer(Service& service, const std::string& job, uint64_t id, uint32_t size) {
  ThumbAnswer t = serve_file(service, job, id, size);
  if (!t.bytes) return status_answer(t.status);
  SchemeAnswer a;
  a.status = 200;
  a.headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "private, max-age=3600"}, {kAllowOrigin, "*"}};
  a.body.bytes = std::span<const uint8_t>(*t.bytes);
  a.body.owner = std::move(t.bytes);
  return a;
}

// The answer to a file request with its bytes not read: the length sent is
// what the file's data location holds from the range's start (at most
// 8 MiB), worked out without reading.
SchemeAnswer file_reply(Service& service, const std::string& job, uint64_t id, std::optional<std::string_view> range) {
  auto opened = open_file(service, job, id, range);
  if (auto* status = std::get_if<uint16_t>(&opened)) return status_answer(*status);
  if (auto* past = std::get_if<PastTheEnd>(&opened)) return unsatisfiable(past->size);
  FileSpan& span = std::get<FileSpan>(opened);
  const uint64_t selected = span.end - span.start + 1;
  const bool cut = span.size > 0 && selected > kMaxFileAnswer;
  SchemeAnswer a;
  a.status = span.partial || cut ? 206 : 200;
  a.headers = {{"Content-Type", mime_for_extension(span.file.found.ext)},
               {"Accept-Ranges", "bytes"},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "sandbox; default-src 'none'; frame-ancestors 'none'"},
               {kAllowOrigin, "*"},
               {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
               {"Content-Disposition", "inline"}};
  const uint64_t n = span.size == 0 ? 0 : std::min(kMaxFileAnswer, selected);
  const uint64_t held = found_bytes_available(*span.file.source, span.file.found, span.start, n);
  // The file's bytes end before the range starts (its data stops short of
  // its stated size: a damaged or hostile extent): nothing is there to send.
  if (a.status == 206 && held == 0 && n > 0) return unsatisfiable(span.size);
  if (a.status == 206 && held > 0)
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                std::to_string(span.start + held - 1) + "/" +
                                                std::to_string(span.size));
  if (held > 0) a.unread = FileBytes{std::move(span.file), span.start, held};
  return a;
}

// Reads an answer's unread file bytes into its body. Bytes the source no
// longer gives (it shrank after the length was worked out) leave a shorter
// body, and the range names only what was read.
SchemeAnswer read_unread(SchemeAnswer a) {
  if (!a.unread) return a;
  const FileBytes bytes = std::move(*a.unread);
  a.unread.reset();
  // Not value-initialised: filling 8 MiB before reading over it cost as
  // much as the read itself.
  std::shared_ptr<uint8_t[]> body = answer_buffers().take(bytes.length);
  size_t got = 0;
  try {
    got = read_file_bytes(bytes, 0, std::span<uint8_t>(body.get(), bytes.length));
  } catch (const CoreError&) {
    return status_answer(500);
  }
  if (got < bytes.length && a.status == 206) {
    if (got == 0) return unsatisfiable(bytes.file.found.size);
    a.headers.back().second = "bytes " + std::to_string(bytes.start) + "-" + std::to_string(bytes.start + got - 1) +
                              "/" + std::to_string(bytes.file.found.size);
  }
  a.body.bytes = std::span<const uint8_t>(body.get(), got);
  a.body.owner = std::move(body);
  return a;
}

SchemeAnswer route(Service& service, std::string_view path, std::optional<std::string_view> query,
                   std::optional<std::string_view> range) {
  if (path.empty()) path = "/";
  const bool thumb = path.starts_with("/thumb/");
  std::string_view rest = path;
  if (thumb) {
    rest.remove_prefix(7);
  } else {
    // "/file/file/j1/7" is "/file/j1/7": the prefix may repeat.
    if (rest.starts_with("/file/")) {
      while (rest.starts_with("/file/")) rest.remove_prefix(5);
      rest.remove_prefix(1);
    }
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return status_answer(400);
  const std::string job(rest.substr(0, slash));
  std::string_view id_text = rest.substr(slash + 1);
  id_text = id_text.substr(0, id_text.find('/'));
  const auto id = parse_unsigned<uint64_t>(id_text);
  if (!id) return status_answer(400);
  if (thumb) return thumb_answer(service, job, *id, thumb_size(query));
  return file_reply(service, job, *id, range);
}

bool visible_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::optional<SelectedBytes> select_range(std::optional<std::string_view> range, uint64_t size) {
  const uint64_t last = size == 0 ? 0 : size - 1;
  SelectedBytes whole{0, last, false};
  if (!range || !visible_text(*range) || !range->starts_with("bytes=")) return whole;
  std::string_view asked = range->substr(6);
  asked = asked.substr(0, asked.find(','));
  const size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view left = trim_blanks(asked.substr(0, dash));
  const std::string_view right = trim_blanks(asked.substr(dash + 1));
  const auto l = parse_unsigned<uint64_t>(left);
  const auto r = parse_unsigned<uint64_t>(right);
  uint64_t start = 0, end = last;
  if (!l && !r) return whole;
  if (!l) {
    if (!left.empty() || *r == 0) return whole;
    start = *r > size ? 0 : size - *r;
  } else if (!r) {
    if (!right.empty()) return whole;
    start = *l;
  } else {
    // An end past the file's (up to 2^64 - 1) means the file's end.
    start = *l;
    end = std::min(*r, last);
  }
  if (start < size && start <= end) return SelectedBytes{start, end, true};
  return std::nullopt;
}

std::string mime_for_extension(std::string_view ext) {
  std::string e(ext);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> kTypes[] = {
      {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},    {"bmp", "image/bmp"},       {"ico", "image/x-icon"},
      {"webp", "image/webp"},  {"avif", "image/avif"},     {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},    {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},  {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},    {"opus", "audio/ogg"},      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},    {"flac", "audio/flac"},     {"pdf", "application/pdf"}};
  for (const auto& [x, type] : kTypes)
    if (e == x) return type;
  return "application/octet-stream";
}

std::optional<std::string_view> find_range_header(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 5) continue;
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "range") return std::string_view(value);
  }
  return std::nullopt;
}

std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

size_t read_file_bytes(const FileBytes& bytes, uint64_t offset, std::span<uint8_t> out) {
  if (offset >= bytes.length) return 0;
  out = out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), bytes.length - offset)));
  size_t got = 0;
  while (got < out.size()) {
    const size_t r = read_found_bytes(*bytes.file.source, bytes.file.found, bytes.start + offset + got, out.subspan(got));
    if (r == 0) break;
    got += r;
  }
  return got;
}

SchemeAnswer handle_scheme_request(Service& service, std::string_view path, std::optional<std::string_view> query,
                                   std::optional<std::string_view> range) {
  try {
    return read_unread(route(service, path, query, range));
  } catch (const std::exception&) {
    // Assembling the answer failed (memory, a fault in a reader): the
    // request still gets one.
    return status_answer(500);
  }
}

SchemeAnswer answer_scheme_request(Service& service, std::string_view path, std::optional<std::string_view> query,
                                   std::optional<std::string_view> range) {
  try {
    return route(service, path, query, range);
  } catch (const std::exception&) {
    return status_answer(500);
  }
}

}  // namespace zelto
