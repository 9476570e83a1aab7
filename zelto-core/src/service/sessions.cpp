#include "service/sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "audit/trail.hpp"
#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "service/autosave.hpp"
#include "service/listed_checks.hpp"
#include "service/params.hpp"
#include "service/reconnect.hpp"
#include "text/utf8.hpp"
#include "types/session.hpp"

namespace zelto {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kSummaryExtension = "meta.json";
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;
// Found files copied per hold of the job's mutex while a save snapshots a
// live job: well under a millisecond each, so that the scan and polls hardly
// wait.
constexpr size_t kFilesPerHold = 4096;

int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

// Reads the rest of an open regular file, at most `cap` bytes. Throws the
// I/O CoreError of the failing call (EISDIR or EINVAL for what is not a
// regular file, EFBIG beyond the cap).
std::string read_all(int fd, uint64_t cap) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw CoreError::os(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > cap) throw CoreError::os(EFBIG);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file grew since fstat: go on in steps, within the cap.
      if (out.size() >= cap) {
        char probe;
        const ssize_t n = ::read(fd, &probe, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CoreError::os(errno);
        if (n == 0) break;
        throw CoreError::os(EFBIG);
      }
      out.resize(std::min<uint64_t>(cap, out.size() + (1u << 20)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CoreError::os(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// A session the examiner names is read where the path leads.
std::string read_session_file(const fs::path& path) {
  const UniqueFd fd = open_regular_file(path);
  return read_all(fd.get(), limits::kMaxSessionBytes);
}

const char* session_status(bool done, bool paused) {
  if (done) return "concluída";
  if (paused) return "pausada";
  return "incompleta";
}

// A save must never replace a device node (renamed over in /dev, the node
// would be gone) or the evidence it was made from.
void refuse_unsafe_target(const Job& job, const fs::path& path) {
  std::vector<std::string> sources = {job.source_path.get(), job.target};
  const ScanOptions options = job.options.get();
  for (const std::string& m : options.assembly.members) sources.push_back(m);
  for (const fs::path& p : {path, session_summary_path(path)}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
      throw CoreError::message("A sessão não pode ser gravada sobre um dispositivo: " + utf8_lossy(p.string()) + ".");
    for (const std::string& s : sources) {
      struct stat src;
      if (s.empty() || ::stat(s.c_str(), &src) != 0) continue;
      if (src.st_dev == st.st_dev && src.st_ino == st.st_ino)
        throw CoreError::message("A sessão não pode ser gravada sobre a origem examinada: " + utf8_lossy(p.string()) +
                                 ".");
    }
  }
}

// Two paths compared as paths, component by component, without resolving
// anything.
bool same_path(const std::optional<std::string>& held, const fs::path& wanted) {
  return held && fs::path(*held) == wanted;
}

}  // namespace

std::string auto_session_name(std::string_view source_path, int64_t unix_seconds) {
  std::string_view p = source_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string name;
  if (last.empty() || last == "." || last == "..") {
    name = "disco";
  } else {
    const std::string text = utf8_lossy(last);
    for (unsigned char c : text) {
      if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      name.push_back(keep ? static_cast<char>(c) : '_');
    }
  }
  return name + "-" + std::to_string(unix_seconds) + ".json";
}

fs::path sessions_dir() { return config_dir() / "sessoes"; }

fs::path session_summary_path(const fs::path& session) {
  fs::path p = session;
  p.replace_extension(std::string(kSummaryExtension));
  return p;
}

void save_session(Job& job, const fs::path& path) {
  std::lock_guard save_lock(job.save_mutex);
  refuse_unsafe_target(job, path);

  SessionFile head;
  size_t count = 0;
  bool paused = false;
  {
    std::lock_guard lk(job.mutex);
    const JobInner& in = job.inner;
    head.checkpoint = in.checkpoint;
    head.layout = in.layout;
    head.warnings = in.warnings;
    head.done = job.state.load() == JobState::Done;
    head.recoveries = in.recoveries;
    head.started_unix = in.start_unix;
    head.elapsed = job.elapsed_locked();
    count = in.found.size();
    paused = in.checkpoint.has_value();
    // Lock order: the fingerprint slot, then the source-path slot.
    head.fingerprint = job.fingerprint.get();
    head.source_path = job.source_path.get();
  }
  head.version = kSessionVersion;
  head.target = job.target;
  head.options = job.options.get();  // the writer leaves the secrets out

  // The found files as they were at the snapshot: the first `count` of the
  // list (it only grows), a piece at a time copied under the job's mutex and
  // encoded after it is released. Encoding under the mutex let the saver take
  // it back before a waiting poll or the scan got in, piece after piece, so
  // they could wait for seconds on a large job. The piece's records are
  // assigned over, not cleared, so that their strings and lists keep their
  // room from one piece to the next.
  size_t from = 0;
  std::vector<Found> piece;
  const FoundFeed feed = [&](const std::function<void(const Found&)>& put) {
    bool more = false;
    size_t n = 0;
    {
      std::lock_guard lk(job.mutex);
      const auto& files = job.inner.found.files();
      const size_t end = std::min(count, files.size());  // the list only grows: count
      const size_t to = std::min(end, from + kFilesPerHold);
      n = to - from;
      if (piece.size() < n) piece.resize(n);
      std::copy(files.begin() + static_cast<std::ptrdiff_t>(from), files.begin() + static_cast<std::ptrdiff_t>(to),
                piece.begin());
      for (size_t i = 0; i < n; ++i) as_listed_locked(job.inner, piece[i]);
      from = to;
      more = from < end;
    }
    for (size_t i = 0; i < n; ++i) put(piece[i]);
    return more;
  };

  // The folder of automatic sessions is private: sessions may hold keys.
  // The text goes to the file in blocks as it is encoded (between pieces,
  // never under the job's mutex) rather than being held whole.
  if (path.parent_path() == sessions_dir()) create_dirs_for_user(path.parent_path(), Environment::process(), kPrivateFolder);
  write_file_for_user(
      path,
      [&](const ByteSink& sink) {
        session_file_to_json(head, feed, [&](std::string_view block) {
          sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
        });
      },
      Environment::process(), kPrivateFile);

  struct stat st;
  const uint64_t bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  Json summary = {{"bytes", bytes},
                  {"found", count},
                  {"mode", std::string(enum_name(head.options.mode))},
                  {"saved_at", unix_now()},
                  {"status", session_status(head.done, paused)},
                  {"target", head.target}};
  try {
    write_file_for_user(session_summary_path(path), summary.dump(-1, ' ', false, Json::error_handler_t::replace),
                        Environment::process(), kPrivateFile);
  } catch (const std::exception&) {
    // The session is in place; the list shows it after a later save.
  }
}

std::string session_load(Service& service, const std::string& path) {
  std::string text;
  try {
    text = read_session_file(path);
  } catch (const CoreError& e) {
    const IoError* io = e.io_error();
    if (io && io->kind == IoKind::PermissionDenied)
      throw CoreError::message("Sem permissão para ler a sessão " + path +
                               ". Se ela foi criada como administrador (por exemplo em /root), abra o Zeltó como "
                               "administrador ou copie o arquivo para a sua pasta.");
    throw CoreError::message("Não foi possível ler a sessão " + path + ": " + (io ? io->text() : e.display()));
  }
  const auto refuse = [&](const std::string& why) {
    return CoreError::message("O arquivo " + path +
                              " não é uma sessão do Zeltó válida (ou foi criado por uma versão incompatível): " + why);
  };
  SessionFile record;
  try {
    record = session_file_from_json(text);
  } catch (const CoreError& e) {
    throw refuse(e.text());
  }
  if (const auto fault = session_file_fault(record)) throw refuse(*fault);
  std::string().swap(text);

  // Indexed before any lock is taken: only a move happens under the locks.
  AwaitingChecks awaiting;
  hold_loaded_files(record.found, awaiting);
  FoundList found;
  found.assign(std::move(record.found));
  const fs::path wanted(path);
  const bool done = record.done;
  const std::string target = record.target;
  // Searched and registered under one registry lock, and bound to its path
  // before the lock is released: two loads of one file make one job. The job
  // is filled before anyone can see it, so it never shows as running.
  auto [job, added] = service.find_or_add_job(
      [&](const Job& j) { return same_path(j.session_path.get(), wanted); }, JobKind::Scan, record.target, nullptr,
      record.options, [&](Job& j) {
        j.fingerprint.set(record.fingerprint);
        j.source_path.set(record.source_path ? *record.source_path : record.target);
        {
          std::lock_guard lk(j.mutex);
          JobInner& in = j.inner;
          in.found = std::move(found);
          in.awaiting = std::move(awaiting);
          in.layout = std::move(record.layout);
          in.warnings = std::move(record.warnings);
          in.recoveries = std::move(record.recoveries);
          if (record.started_unix) in.start_unix = record.started_unix;
          // The scan's own running time, not the time since this load (a
          // file from before the time was kept, or a hostile value, gives none).
          if (record.elapsed && std::isfinite(*record.elapsed) && *record.elapsed >= 0)
            in.final_elapsed = *record.elapsed;
          in.checkpoint = std::move(record.checkpoint);
          j.state = done ? JobState::Done : JobState::Paused;
        }
        j.session_path.set(path);
      });
  if (!added) return job->id;

  const ReconnectOutcome outcome = session_reconnect(service, job);
  if (outcome.failure || outcome.renamed) {
    std::lock_guard lk(job->mutex);
    if (outcome.failure)
      job->inner.warnings.push_back("A origem " + target + " não está disponível agora (" + *outcome.failure +
                                    "). Você pode navegar, exportar e gerar relatório; para pré-visualizar e "
                                    "recuperar, reconecte o disco ou escolha a origem.");
    else
      job->inner.warnings.push_back("O disco foi reconhecido de novo como " + *outcome.renamed +
                                    " (o nome mudou desde a varredura).");
  }
  audit_record("session.load", Json{{"job", job->id}, {"source", target}, {"path", path}});
  if (done && service.scan_hooks.start_enrichment) service.scan_hooks.start_enrichment(job);
  return job->id;
}

Json session_save_method(Service& service, const Json& params) {
  const std::string id = required_text(params, "job");
  const std::string path = required_text(params, "path");
  JobPtr job = service.get_job(id);
  save_session(*job, path);
  audit_record("session.save", Json{{"job", id}, {"source", job->target}, {"path", path}});
  return Json::object();
}

Json sessions_list_method(Service&, const Json&) {
  const fs::path dir = sessions_dir();
  Json list = Json::array();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return list;
  std::vector<Json> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (name.size() < 10 || !name.ends_with(".meta.json")) continue;
    const fs::path session = dir / (name.substr(0, name.size() - 10) + ".json");
    std::error_code sec;
    if (!fs::exists(fs::status(session, sec))) continue;
    Json summary;
    try {
      // Through the safe walk: the folder lies in the user's configuration,
      // and a planted link must not make root read (and answer) another file.
      UniqueFd fd = open_for_reading(it->path());
      summary = Json::parse(read_all(fd.get(), limits::kMaxSessionSummaryBytes));
    } catch (const std::exception&) {
      continue;
    }
    if (!summary.is_object()) continue;
    summary["path"] = utf8_lossy(session.string());
    entries.push_back(std::move(summary));
  }
  auto saved_at = [](const Json& e) -> int64_t {
    auto f = e.find("saved_at");
    if (f == e.end() || !f->is_number_integer()) return 0;
    if (f->is_number_unsigned()) {
      const uint64_t u = f->get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
    }
    return f->get<int64_t>();
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Json& a, const Json& b) { return saved_at(a) > saved_at(b); });
  for (size_t i = 0; i < entries.size() && i < 30; ++i) list.push_back(std::move(entries[i]));
  return list;
}

Json session_delete_method(Service&, const Json& params) {
  const std::string path = required_text(params, "path");
  const fs::path p(path);
  if (p.parent_path() != sessions_dir())
    throw CoreError::message("só sessões automáticas podem ser apagadas por aqui");
  // Removed inside the folder as the safe walk opened it: a link planted in
  // place of the folder must not make root remove files elsewhere.
  UniqueFd folder = open_dirs_for_user(p.parent_path());
  ::unlinkat(folder.get(), session_summary_path(p).filename().c_str(), 0);
  if (::unlinkat(folder.get(), p.filename().c_str(), 0) != 0) throw CoreError::os(errno);
  return Json::object();
}

Json session_load_method(Service& service, const Json& params) {
  return Json{{"job", session_load(service, required_text(params, "path"))}};
}

void install_session_hooks(Service& service) {
  struct Names {
    std::mutex m;
    std::set<std::string> given;
  };
  auto names = std::make_shared<Names>();
  Service* s = &service;
  service.scan_hooks.auto_session_path = [s, names](const Job& job) -> std::optional<std::string> {
    const int64_t now = unix_now();
    const fs::path dir = sessions_dir();
    fs::path path = dir / auto_session_name(job.target, now);
    std::lock_guard lk(names->m);
    bool taken = names->given.count(path.string()) > 0;
    if (!taken)
      for (const JobPtr& other : s->jobs())
        if (other.get() != &job && same_path(other->session_path.get(), path)) taken = true;
    if (taken) {
      // Another scan of this run holds the name (a source of the same name
      // started in the same second): the job id keeps the two apart.
      std::string name = path.filename().string();
      name.resize(name.size() - 5);  // ".json"
      path = dir / (name + "-" + job.id + ".json");
    }
    names->given.insert(path.string());
    return path.string();
  };
  service.scan_hooks.start_autosave = [](const JobPtr& job) { autosave_thread(job); };
  service.scan_hooks.reconnect = [s](const JobPtr& job) { return session_reconnect(*s, job).failure; };
}

}  // namespace zelto
