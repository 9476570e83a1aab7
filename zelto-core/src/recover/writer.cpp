#include "recover/writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "audit/head.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "explorer/dates.hpp"
#include "explorer/folders.hpp"
#include "hash/multi_hasher.hpp"
#include "limits.hpp"
#include "recover/write_one.hpp"
#include "sign/signature.hpp"
#include "text/utc_time.hpp"
#include "text/utf8.hpp"
#include "types/codec.hpp"
#include "types/found_files.hpp"
#include "types/journal.hpp"

namespace zelto {

namespace fs = std::filesystem;

const char* category_folder(Category c) {
  switch (c) {
    case Category::Image: return "Fotos";
    case Category::Document: return "Documentos";
    case Category::Video: return "Vídeos";
    case Category::Audio: return "Áudio";
    case Category::Archive: return "Compactados";
    case Category::Database: return "Bancos de dados";
    case Category::Other: return "Outros";
  }
  return "Outros";
}

namespace {

// The non-empty "/"-separated parts of a folder text, each made safe.
void append_parts(std::vector<std::string>& out, std::string_view folder) {
  while (!folder.empty()) {
    const size_t slash = folder.find('/');
    std::string_view part = folder.substr(0, slash);
    if (!part.empty()) out.push_back(fit_name(sanitize_name(part), {}));
    if (slash == std::string_view::npos) break;
    folder.remove_prefix(slash + 1);
  }
}

std::vector<std::string> date_folders(const Found& f) {
  const std::optional<int64_t> when = found_date(f);
  if (!when) return {"Sem data"};
  const CivilDate d = civil_from_unix(*when);
  char year[32], month[48];
  std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(d.year));
  std::snprintf(month, sizeof month, "%04lld-%02u", static_cast<long long>(d.year), d.month);
  return {year, month};
}

// The folders below the destination where a file goes, by the plan alone.
std::vector<std::string> plan_folders(const Found& f, const RecoverPlan& plan) {
  std::vector<std::string> out;
  if (plan.roots) {
    for (const SelectionRoot& root : *plan.roots) {
      if (!found_in_folder(f, root.folder)) continue;
      if (!root.name.empty()) out.push_back(fit_name(root.name, {}));
      if (f.origin == Origin::Carved) {
        if (root.folder.empty()) out.emplace_back(kCarvedFolderName);
        return out;
      }
      std::string_view rest = trim_slashes(f.dir ? std::string_view(*f.dir) : std::string_view());
      const std::string_view top = trim_slashes(root.folder);
      if (!top.empty()) rest.remove_prefix(std::min(rest.size(), top.size() + 1));
      append_parts(out, rest);
      return out;
    }
    return out;
  }
  switch (plan.layout) {
    case RecoverLayout::Folders:
      if (f.dir && !f.dir->empty()) {
        out.push_back("Recuperados");
        append_parts(out, *f.dir);
        return out;
      }
      [[fallthrough]];
    case RecoverLayout::Type: return {category_folder(f.category)};
    case RecoverLayout::Date: return date_folders(f);
    case RecoverLayout::Flat: return out;
  }
  return out;
}

// The names reserved at the top of a destination, in their folded form.
std::vector<std::string> reserved_names() {
  const std::string signature(kSignatureSuffix);
  return {kJournalName,
          kManifestName,
          kManifestName + signature,
          "zelto-relatorio.html",
          "zelto-relatorio.html" + signature,
          "zelto-relatorio.pdf",
          "zelto-relatorio.pdf" + signature,
          "zelto-achados.csv",
          "zelto-sessao.json",
          "zelto-sessao.meta.json"};
}

// A name as a case-insensitive file system compares it: ASCII letters in
// lower case, and the letters outside ASCII whose capital is an ASCII one
// (dotless i U+0131, long s U+017F, Kelvin sign U+212A) as that letter.
std::string folded(std::string_view name) {
  static constexpr std::pair<std::string_view, char> kFoldsToAscii[] = {
      {"\xC4\xB1", 'i'}, {"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}};
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const char c = name.front();
    size_t used = 1;
    char letter = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto& [bytes, ascii] : kFoldsToAscii)
      if (name.starts_with(bytes)) {
        letter = ascii;
        used = bytes.size();
      }
    out += letter;
    name.remove_prefix(used);
  }
  return out;
}

// The top folder of a file's folders, when it is named like one of the
// program's own files: beside it, so that neither stands in the other's way.
void keep_off_reserved(std::vector<std::string>& folders) {
  if (folders.empty() || !reserved_in_destination(folders.front())) return;
  folders.front() = fit_name(folders.front() + " (1)", " (1)");
}

// The folders below the destination where a file goes.
std::vector<std::string> output_folders(const Found& f, const RecoverPlan& plan) {
  std::vector<std::string> out = plan_folders(f, plan);
  keep_off_reserved(out);
  return out;
}

// The name without its last dot and what follows, taking the name's last
// path component as a path library would.
std::string stem_of(std::string_view name) {
  std::string_view last;
  bool dotdot = false;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") {
      last = part;
      dotdot = part == "..";
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (last.empty() || dotdot) return {};
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

// The name a file is written under: made safe, then short enough for the
// file system, keeping its extension.
std::string output_name(const Found& f) { return fit_name_with_ext(sanitize_name(f.name), f.ext); }

std::string clash_name(const Found& f, uint64_t c) {
  std::string tail = " (" + std::to_string(c) + ")";
  if (!f.ext.empty()) tail += "." + f.ext;
  // A long stem is shortened, never the counter and the extension.
  return fit_name(sanitize_name(stem_of(f.name) + tail), tail);
}

bool taken_on_disk(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A path below the destination as the run compares them: component by
// component, "." and empty components left out.
fs::path relative_key(const fs::path& p) { return p.lexically_normal(); }

// A journal path that may be looked up: relative, not empty, no "..", and
// naming a recovered file: not one of the program's own files at the top nor
// a temporary file anywhere, which the resume check would otherwise hash and,
// finding it changed, delete.
bool usable_journal_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  size_t parts = 0;
  std::string_view first;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == ".." || part.starts_with(".zelto-")) return false;
    if (!part.empty() && part != ".") {
      if (parts++ == 0) first = part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts > 1 || (parts == 1 && !reserved_in_destination(first));
}

using JournalIndex = std::unordered_map<uint64_t, JournalEntry>;

JournalIndex read_journal(int dest_fd, const std::string& source_text) {
  int f;
  do f = ::openat(dest_fd, kJournalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (f < 0 && errno == EINTR);
  UniqueFd fd(f);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limits::kMaxJournalBytes)
    return {};
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limits::kMaxJournalBytes) return {};
    text.append(buf, static_cast<size_t>(n));
  }
  return parse_journal(text, source_text);
}

// The journal-listed file, looked up beneath the destination without
// following links: the folder it lies in and its name.
struct Listed {
  UniqueFd dir;
  std::string name;
};

std::optional<Listed> find_listed(int dest_fd, std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  UniqueFd dir(::fcntl(dest_fd, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    dir = UniqueFd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) return std::nullopt;
  return Listed{std::move(dir), std::string(parts.back())};
}

enum class Resume { Write, Skip };

// Hashes journal-listed files for the resume check: one buffer and one
// hasher for the whole run.
struct Rehash {
  std::vector<uint8_t> buf;
  MultiHasher hasher;
};

// Whether the file listed in the journal is still there unchanged: its
// length and all three digests as the line gives them (a line may lack the
// MD5 and the SHA-1; those are then taken from the file, whose SHA-256
// matched). A copy that changed is removed so that it can be written again
// under its name. `verified` receives the file's digests on a skip.
Resume check_listed(int dest_fd, const JournalEntry& e, const Found& f, Rehash& rehash, HashDigests& verified) {
  if (e.name != f.name || e.file.size != f.size) return Resume::Write;
  auto listed = find_listed(dest_fd, e.file.path);
  if (!listed) return Resume::Write;
  const int dir = listed->dir.get();
  const char* name = listed->name.c_str();
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return Resume::Write;
  auto stale = [&] {
    ::unlinkat(dir, name, 0);
    return Resume::Write;
  };
  if (static_cast<uint64_t>(st.st_size) != f.size) return stale();
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return stale();
  if (rehash.buf.empty()) rehash.buf.resize(kRecoverStep);
  for (;;) {
    ssize_t n = ::read(fd.get(), rehash.buf.data(), rehash.buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rehash.hasher.finish_and_restart();
      return stale();
    }
    if (n == 0) break;
    rehash.hasher.update(std::span<const uint8_t>(rehash.buf.data(), static_cast<size_t>(n)));
  }
  verified = rehash.hasher.finish_and_restart();
  const auto same = [](const std::string& listed, const std::string& now, bool may_lack) {
    return listed == now || (may_lack && listed.empty());
  };
  // A line whose MD5 or SHA-1 is wrong vouches for nothing: every digest in
  // the manifest is one the file really has.
  const bool unchanged = same(e.file.sha256, verified.sha256, false) && same(e.file.md5, verified.md5, true) &&
                         same(e.file.sha1, verified.sha1, true);
  return unchanged ? Resume::Skip : stale();
}

// Whether the whole line was written; the journal is best effort.
bool append_line(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string relative_text(const std::vector<std::string>& folders, const std::string& name) {
  std::string rel;
  for (const auto& part : folders) rel += part + "/";
  rel += name;
  std::string text = utf8_lossy(rel);
  for (char& ch : text)
    if (ch == '\\') ch = '/';
  return text;
}

// Whether the destination's file system is about to run out of inodes: a
// file system that counts them (not all do: Btrfs reports none) and has no
// more than the few left that the manifest and its signature take.
bool inodes_running_out(int dest_fd) {
  struct statvfs vfs;
  if (::fstatvfs(dest_fd, &vfs) != 0) return false;
  return vfs.f_files > 0 && vfs.f_favail <= limits::kRecoverInodeReserve;
}

std::string manifest_text(const RecoverReport& report, const Environment& env) {
  nlohmann::json m = {
      {"algoritmos_hash", {"MD5", "SHA-1", "SHA-256"}},
      {"ferramenta", "Zeltó"},
      {"gerado_em", static_cast<uint64_t>(unix_now())},
      {"relatorio", encode_value(report)},
      // Where the audit trail stood: `zelto audit --verify --manifest`
      // then catches a trail cut or rewritten below this point.
      {std::string(kManifestTrailKey), audit_head_record(env)},
      {"versao", ZELTO_VERSION},
  };
  return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The number of the next run's manifest: one above the highest number among
// the manifests and signature files at the top of the destination, 1 when
// there are none (or the folder cannot be listed).
uint64_t next_manifest_number(int dest_fd) {
  const int listing = ::openat(dest_fd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (listing < 0) return 1;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return 1;
  }
  uint64_t highest = 0, seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > limits::kMaxDestinationTopEntries) break;
    if (auto n = manifest_number(e->d_name); n && *n <= limits::kMaxManifestNumber) highest = std::max(highest, *n);
  }
  ::closedir(d);
  return highest + 1;
}

// Writes this run's manifest under the next free manifest name, never over
// anything, and answers that name. A name taken meanwhile (or missed by the
// listing) is passed over.
std::string write_run_manifest(int dest_fd, const std::string& text, const Environment& env) {
  uint64_t n = next_manifest_number(dest_fd);
  for (unsigned attempt = 0; attempt < limits::kMaxManifestNameTries; ++attempt, ++n) {
    const std::string name = manifest_name(n);
    // A signature left without its manifest is not to be replaced either.
    const std::string signature = name + std::string(kSignatureSuffix);
    struct stat st;
    if (::fstatat(dest_fd, signature.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    try {
      write_file_at(dest_fd, name, text, false, env);
      return name;
    } catch (const CoreError& e) {
      const IoError* io = e.io_error();
      if (!io || io->os_code != EEXIST) throw;
    }
  }
  throw CoreError::os(EEXIST);
}

}  // namespace

bool reserved_in_destination(std::string_view name) {
  static const std::vector<std::string> reserved = reserved_names();
  const std::string f = folded(name);
  return std::find(reserved.begin(), reserved.end(), f) != reserved.end() || manifest_number(name).has_value();
}

std::string manifest_name(uint64_t n) {
  if (n <= 1) return kManifestName;
  return "zelto-manifesto-" + std::to_string(n) + ".json";
}

std::optional<uint64_t> manifest_number(std::string_view name) {
  std::string f = folded(name);
  std::string_view v = f;
  if (v.ends_with(kSignatureSuffix)) v.remove_suffix(kSignatureSuffix.size());
  if (v == kManifestName) return 1;
  constexpr std::string_view head = "zelto-manifesto-", tail = ".json";
  if (!v.starts_with(head) || !v.ends_with(tail)) return std::nullopt;
  v = v.substr(head.size(), v.size() - head.size() - tail.size());
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::unordered_map<uint64_t, JournalEntry> parse_journal(std::string_view text, const std::string& source_text) {
  std::unordered_map<uint64_t, JournalEntry> index;
  if (!is_valid_utf8(text)) return index;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      JournalEntry e = decode_text<JournalEntry>(line);
      if (e.source != source_text || !usable_journal_path(e.file.path)) continue;
      const uint64_t id = e.id;
      index.insert_or_assign(id, std::move(e));
    } catch (const CoreError&) {
      // A line that is not an entry (cut short by a crash, say) does not count.
    }
  }
  return index;
}

RecoverOutcome recover_files(const ByteSource& source, const RecoverPlan& plan, const std::function<bool()>& stop,
                             const RecoverProgress& progress, const Environment& env) {
  return recover_files(source, plan, stop, progress, RecoverWarn{}, env);
}

std::string manifest_warning(const fs::path& manifest, const CoreError& error, bool journal_kept) {
  std::string text = "O manifesto " + utf8_lossy(manifest.string()) + " não pôde ser gravado (" + error.display() +
                     "); os arquivos gravados estão no relatório da recuperação";
  if (journal_kept) return text + " e no diário " + kJournalName + ".";
  return text + " (o diário " + kJournalName + " também não pôde ser gravado).";
}

std::string leftovers_warning(uint64_t n) {
  if (n == 1) return "1 arquivo temporário deixado por uma recuperação interrompida foi removido do destino.";
  return std::to_string(n) +
         " arquivos temporários deixados por recuperações interrompidas foram removidos do destino.";
}

RecoverOutcome recover_files(const ByteSource& source, const RecoverPlan& plan, const std::function<bool()>& stop,
                             const RecoverProgress& progress, const RecoverWarn& warn, const Environment& env) {
  const fs::path dest(plan.destination);
  const HeldDestinationPtr held = plan.held ? plan.held : HeldDestination::open(dest, env);
  const int dest_fd = held->fd();
  const JournalIndex journal_index = read_journal(dest_fd, plan.source_text);
  UniqueFd journal;
  try {
    journal = open_append_at(dest_fd, kJournalName, env);
  } catch (const CoreError&) {
    // The run goes on without journal lines.
  }

  RecoverOutcome outcome;
  RecoverReport& report = outcome.report;
  report.destination = plan.destination;
  std::set<fs::path> claimed;  // relative to the destination
  std::set<fs::path> swept;    // folders cleared of leftovers in this run
  uint64_t leftovers = 0;
  // Whether every file written has its journal line.
  bool journal_kept = true;
  Rehash rehash;
  const uint64_t n = plan.files.size();

  for (uint64_t i = 0; i < n; ++i) {
    if (stop()) {
      report.cancelled = true;
      break;
    }
    // Everything goes into the held folder whatever its path names now; but
    // a record naming a path that leads elsewhere would be false.
    if (!held->still_named()) {
      outcome.changed = destination_changed_text(held->path(), held->location());
      report.cancelled = true;
      break;
    }
    progress(i, n, report.total_bytes);
    const Found& f = plan.files[i];

    if (auto it = journal_index.find(f.id); it != journal_index.end()) {
      const JournalEntry& e = it->second;
      HashDigests verified;
      if (check_listed(dest_fd, e, f, rehash, verified) == Resume::Skip) {
        claimed.insert(relative_key(e.file.path));
        report.skipped += 1;
        report.total_bytes += f.size;
        RecoveredFile rf = e.file;
        rf.md5 = verified.md5;
        rf.sha1 = verified.sha1;
        report.recovered.push_back(std::move(rf));
        continue;
      }
    }

    // The last inodes are kept for the manifest and its signature: without
    // them the run would end with files written and no record of them.
    if (inodes_running_out(dest_fd)) {
      report.failed.emplace_back(f.id, kNoInodesText);
      continue;
    }
    const std::vector<std::string> folders = output_folders(f, plan);
    fs::path parent;
    for (const auto& part : folders) parent /= part;
    UniqueFd folder;
    try {
      folder = open_subdirs_at(dest_fd, folders, env);
      // A copy killed midway left its temporary file in the folder it wrote.
      if (swept.insert(parent).second) leftovers += remove_partial_leftovers(folder.get());
    } catch (const CoreError& e) {
      report.failed.emplace_back(f.id, e.io_error() ? e.io_error()->text() : e.display());
      continue;
    }
    std::string name = output_name(f);
    const bool top = folders.empty();
    for (uint64_t c = 1; taken_on_disk(folder.get(), name) || claimed.count(relative_key(parent / name)) ||
                         (top && reserved_in_destination(name));
         ++c)
      name = clash_name(f, c);
    claimed.insert(relative_key(parent / name));

    HashDigests d;
    try {
      d = write_recovered_file_at(source, f, folder.get(), name, env);
    } catch (const CoreError& e) {
      report.failed.emplace_back(f.id, e.display());
      continue;
    }
    report.total_bytes += f.size;
    RecoveredFile rf{f.id,  relative_text(folders, name), f.size, d.sha256, d.md5, d.sha1, f.confidence, f.origin,
                     f.confidence == Confidence::Low};
    if (journal) {
      std::string line;
      encode_compact(JournalEntry{plan.source_text, f.id, f.name, rf}, line);
      line.push_back('\n');
      journal_kept = append_line(journal.get(), line) && journal_kept;
    } else {
      journal_kept = false;
    }
    report.recovered.push_back(std::move(rf));
  }

  progress(n, n, report.total_bytes);
  if (leftovers > 0 && warn) warn(leftovers_warning(leftovers));
  // Into the held folder even when its path changed: the record belongs
  // beside the files it lists.
  try {
    outcome.manifest = write_run_manifest(dest_fd, manifest_text(report, env), env);
  } catch (const CoreError& e) {
    // What was written stays written, and the report says so (and the
    // journal, which the warning tells apart when it failed too).
    if (warn) warn(manifest_warning(dest / manifest_name(next_manifest_number(dest_fd)), e, journal_kept));
    return outcome;
  }
  sign_file_at(dest_fd, *outcome.manifest, dest / *outcome.manifest, env);
  return outcome;
}

}  // namespace zelto
