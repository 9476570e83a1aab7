#include "audit/trail.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audit/head.hpp"
#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "source/binary.hpp"
#include "text/utc_time.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHashKey = ",\"hash\":\"";
constexpr uint64_t kFirstWindow = 8192;

// Appends within the process, one at a time. A leaf lock: nothing else is
// taken while it is held.
std::mutex& append_lock() {
  static std::mutex m;
  return m;
}

// Holds a flock on a descriptor until destruction. File systems that have no
// flock leave the process-wide lock as the only guard.
class FileLock {
 public:
  FileLock(int fd, int how) : fd_(fd) {
    while (::flock(fd, how) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOLCK || errno == EOPNOTSUPP) {
        fd_ = -1;
        return;
      }
      throw CoreError::os(errno);
    }
  }
  ~FileLock() {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

struct stat stat_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw CoreError::os(errno);
  return st;
}

// Reads [offset, offset + len) or up to the end of the file.
std::string read_at(int fd, uint64_t offset, uint64_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CoreError::os(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

struct Tail {
  std::optional<std::string> last_line;  // none: the trail holds no entry
  bool needs_line_feed = false;          // the file's last byte is not a line feed
};

// Finds the last line of the trail from its end: a window of 8192 bytes, four
// times larger each time no line feed is in it, until it covers the file.
Tail read_tail(int fd) {
  const uint64_t length = static_cast<uint64_t>(stat_of(fd).st_size);
  Tail tail;
  if (length == 0) return tail;
  for (uint64_t window = kFirstWindow;; window *= 4) {
    const uint64_t start = window < length ? length - window : 0;
    const std::string raw = read_at(fd, start, length - start);
    if (window == kFirstWindow) tail.needs_line_feed = !raw.empty() && raw.back() != '\n';
    const std::string text = utf8_lossy(raw);
    const std::string_view kept = trim_unicode_whitespace_end(text);
    const size_t lf = kept.rfind('\n');
    if (lf != std::string_view::npos) {
      tail.last_line.emplace(kept.substr(lf + 1));
      return tail;
    }
    if (start == 0) {
      if (!kept.empty()) tail.last_line.emplace(kept);
      return tail;
    }
    if (window >= limits::kMaxAuditLineBytes)
      throw CoreError::message("última linha da trilha inválida: linha com mais de " +
                               std::to_string(limits::kMaxAuditLineBytes) + " bytes");
  }
}

// The trail opened for appending, and the same file opened for reading its
// tail, both under the exclusive file lock. The reading descriptor must be
// the very file the append goes to; a file renamed over the trail between
// the two opens makes the pair be opened again.
struct TrailFiles {
  UniqueFd append;
  UniqueFd read;
  std::unique_ptr<FileLock> lock;
};

TrailFiles open_trail(const fs::path& path, const Environment& env) {
  for (int attempt = 0;; ++attempt) {
    TrailFiles t;
    t.append = open_append_for_user(path, env);
    t.lock = std::make_unique<FileLock>(t.append.get(), LOCK_EX);
    try {
      t.read = open_for_reading(path, env);
    } catch (const CoreError& e) {
      if (attempt < 8 && e.io_error() && e.io_error()->os_code == ENOENT) continue;
      throw;
    }
    const struct stat a = stat_of(t.append.get());
    const struct stat r = stat_of(t.read.get());
    if (a.st_dev == r.st_dev && a.st_ino == r.st_ino) return t;
    if (attempt >= 8) throw CoreError::os(EAGAIN);
  }
}

std::string hostname_from_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A host name is at most 64 bytes; a page is plenty for a hand-written file.
  std::string text;
  try {
    text = read_at(fd.get(), 0, 4096);
  } catch (const CoreError&) {
    return {};
  }
  return std::string(trim_unicode_whitespace(utf8_lossy(text)));
}

}  // namespace

fs::path audit_log_path(const Environment& env) {
  if (auto p = env.nonempty_var("ZELTO_AUDIT_LOG")) return fs::path(*p);
  return config_dir(env) / kAuditFileName;
}

AuditStamp audit_stamp(int64_t now, const Environment& env, const fs::path& hostname_file) {
  const std::string unknown(1, '?');
  auto first_of = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names)
      if (auto v = env.nonempty_var(name)) return v;
    return std::nullopt;
  };
  AuditStamp s;
  s.time = utc_timestamp(now);
  s.user = first_of({"SUDO_USER", "USER", "USERNAME", "LOGNAME"}).value_or(unknown);
  std::optional<std::string> host = first_of({"HOSTNAME", "COMPUTERNAME"});
  if (!host) host = hostname_from_file(hostname_file);
  s.host = host->empty() ? unknown : std::move(*host);
  s.examiner = env.nonempty_var("ZELTO_EXAMINER");
  return s;
}

std::string entry_hash(std::string_view prev, std::string_view text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), prev.data(), prev.size()) != 1 || EVP_DigestUpdate(ctx.get(), "\n", 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    throw CoreError::os(ENOMEM);
  return hex_encode(ByteSpan(md, len));
}

Entry read_entry(std::string_view text) { return decode_text<Entry>(text); }

std::string seal_entry(Entry& e) {
  // The engine writes hash last; with it empty the line ends in exactly this.
  constexpr std::string_view empty_hash = ",\"hash\":\"\"}";
  e.hash.clear();
  std::string text;
  encode_compact(e, text);
  text.resize(text.size() - empty_hash.size());
  text += '}';
  e.hash = entry_hash(e.prev, text);
  text.pop_back();
  text += kHashKey;
  text += e.hash;
  text += "\"}\n";
  return text;
}

void audit_append(const fs::path& path, std::string_view action, const nlohmann::json& detail,
                  const Environment& env) {
  audit_append(path, action, detail, audit_stamp(unix_now(), env), env);
}

void audit_append(const fs::path& path, std::string_view action, const nlohmann::json& detail,
                  const AuditStamp& stamp, const Environment& env) {
  std::lock_guard<std::mutex> guard(append_lock());
  TrailFiles files = open_trail(path, env);

  Entry e;
  const Tail tail = read_tail(files.read.get());
  files.read.reset();
  if (tail.last_line) {
    Entry last;
    try {
      last = read_entry(*tail.last_line);
    } catch (const CoreError& err) {
      throw CoreError::message("última linha da trilha inválida: " + err.text());
    }
    if (last.seq == std::numeric_limits<uint64_t>::max())
      throw CoreError::message("última linha da trilha inválida: seq " + std::to_string(last.seq) +
                               " não tem sucessor");
    e.seq = last.seq + 1;
    e.prev = std::move(last.hash);
  } else {
    e.seq = 1;
    e.prev = kAuditZeroHash;
  }
  e.time = stamp.time;
  e.user = stamp.user;
  e.host = stamp.host;
  e.examiner = stamp.examiner;
  e.version = ZELTO_VERSION;
  e.action = action;
  e.detail = detail;

  std::string line = tail.needs_line_feed ? "\n" : "";
  line += seal_entry(e);
  write_all(files.append.get(), line);
  // The new head, signed while the locks keep every other append out, so
  // that the head file always names the trail's last entry.
  std::string why;
  try {
    write_audit_head(path, AuditHead{e.seq, e.hash}, env);
    return;
  } catch (const CoreError& err) {
    why = err.display();
  } catch (const std::exception& err) {
    why = err.what();
  }
  try {
    std::cerr << "aviso: não foi possível assinar a cabeça da trilha de auditoria (" << utf8_lossy(path.native())
              << "): " << why << "\n";
    std::cerr.flush();
  } catch (...) {
    // Standard error is the last place to tell; the entry is written.
  }
}

AuditHead audit_trail_head(const fs::path& path, const Environment& env) {
  UniqueFd fd;
  try {
    fd = open_for_reading(path, env);
  } catch (const CoreError& e) {
    if (e.io_error() && e.io_error()->os_code == ENOENT) return AuditHead{0, std::string(kAuditZeroHash)};
    throw;
  }
  FileLock shared(fd.get(), LOCK_SH);
  const Tail tail = read_tail(fd.get());
  if (!tail.last_line) return AuditHead{0, std::string(kAuditZeroHash)};
  try {
    Entry last = read_entry(*tail.last_line);
    return AuditHead{last.seq, std::move(last.hash)};
  } catch (const CoreError& err) {
    throw CoreError::message("última linha da trilha inválida: " + err.text());
  }
}

void audit_record(std::string_view action, const nlohmann::json& detail, const Environment& env) noexcept {
  std::string why;
  try {
    audit_append(audit_log_path(env), action, detail, env);
    return;
  } catch (const CoreError& e) {
    why = e.display();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "erro desconhecido";
  }
  try {
    std::cerr << "aviso: não foi possível gravar a trilha de auditoria (" << action << "): " << why << "\n";
    std::cerr.flush();
  } catch (...) {
    // Standard error is the last place to tell; nothing is left to try.
  }
}

AuditCheck verify_trail_text(std::string_view text, const VerifiedEntry& verified) {
  if (!is_valid_utf8(text)) throw CoreError::io(IoKind::InvalidData, "stream did not contain valid UTF-8");
  AuditCheck check;
  check.last_hash = kAuditZeroHash;
  auto stop = [&](std::string_view reason) {
    check.intact = false;
    check.problem = AuditProblem{check.entries + 1, std::string(reason)};
    return check;
  };

  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) continue;

    if (line.size() > limits::kMaxAuditLineBytes) return stop(kAuditUnreadable);
    Entry e;
    try {
      e = read_entry(line);
    } catch (const CoreError&) {
      return stop(kAuditUnreadable);
    }
    if (e.seq != check.entries + 1) return stop(kAuditOutOfOrder);
    if (e.prev != check.last_hash) return stop(kAuditBrokenChain);
    const size_t at = line.rfind(kHashKey);
    if (at == std::string_view::npos) return stop(kAuditNoHash);
    std::string hashed(line.substr(0, at));
    hashed += '}';
    if (entry_hash(check.last_hash, hashed) != e.hash) return stop(kAuditAltered);
    check.last_hash = std::move(e.hash);
    ++check.entries;
    if (verified) verified(AuditHead{check.entries, check.last_hash});
  }
  return check;
}

AuditCheck audit_verify(const fs::path& path, const Environment& env, const VerifiedEntry& verified) {
  UniqueFd fd;
  try {
    fd = open_for_reading(path, env);
  } catch (const CoreError& e) {
    if (e.io_error() && e.io_error()->os_code == ENOENT) return verify_trail_text({}, verified);
    throw;
  }
  FileLock shared(fd.get(), LOCK_SH);
  const uint64_t length = static_cast<uint64_t>(stat_of(fd.get()).st_size);
  if (length > limits::kMaxAuditTrailBytes) throw CoreError::os(EFBIG);
  // Read to the real end: the size is a hint for the first read only.
  std::string text = read_at(fd.get(), 0, length);
  for (;;) {
    std::string more = read_at(fd.get(), text.size(), 1 << 16);
    if (more.empty()) break;
    if (text.size() + more.size() > limits::kMaxAuditTrailBytes) throw CoreError::os(EFBIG);
    text += more;
  }
  return verify_trail_text(text, verified);
}

}  // namespace zelto
