/*
 * Finds and reopens the disk or image behind a scan job. The routes read the job's fingerprint and
 * expected size, open a source and hold it against those two values; a value that is unknown
 * leaves its test out. Reconnecting goes through the paths the job knows and then the machine's
 * devices, while relinking takes one path from the caller and can be forced past both tests.
 * Either way install_source swaps the accepted source into the job, whereas the candidate list
 * only reports and changes nothing. Callers come without the job's mutex, since expected_size and
 * install_source take it themselves.
 */
#include "service/reconnect.hpp"

#include <algorithm>
#include <filesystem>

#include "error/core_error.hpp"
#include "service/dispatch.hpp"
#include "service/params.hpp"
#include "service/scan_jobs.hpp"
#include "open/open.hpp"

namespace zelto {

namespace {

using Json = nlohmann::json;

// The partition map of a scan that joined RAID members, LVM volumes or
// unlocked volumes was read from the combined space, whose size is not the
// disk's: for such a job only the fingerprint (taken of the disk as opened)
// says whether a source is its disk.
bool assembled_space(const ScanOptions& o) {
  const Assembly& a = o.assembly;
  // One of these is enough: a job with a single stored secret and no RAID already counts as
  // assembled, and its size test is dropped.
  return a.raid || !a.members.empty() || !a.secrets.empty() || !a.keys.empty() || !o.extra_parts.empty() ||
         !o.covered.empty() || o.skip_primary;
}

std::optional<uint64_t> expected_size(Job& job) {
  if (assembled_space(job.options.get())) return std::nullopt;
  // JobScanSink::set_layout replaces the layout under this mutex while a scan runs, so the size is
  // read under it too.
  std::lock_guard lk(job.mutex);
  const auto& layout = job.inner.layout;
  if (!layout || layout->size == 0) return std::nullopt;
  return layout->size;
}

bool same_fingerprint(const ByteSource& source, const std::string& expected) {
  // A source that yields no fingerprint counts as different, never as a match.
  const std::optional<std::string> f = source_fingerprint(source);
  return f && *f == expected;
}

// A device node of the list, opened where the system paths put the nodes
// (the reported path is always "/dev/" + the kernel name).
SourcePtr open_device(const SystemPaths& paths, const Device& d) {
  // Only the last part of the path is kept: with paths.dev at /tmp/dev, a device listed as
  // /dev/sdb is opened at /tmp/dev/sdb.
  return open_source((paths.dev / std::filesystem::path(d.path).filename()).string());
}

// The job reads `opened` (with its storage stack rebuilt) from now on, as
// found at `path`. What of the stack could not be rebuilt is added to its
// warnings.
void install_source(Job& job, const SourcePtr& opened, const std::string& path) {
  std::vector<std::string> warnings;
  // A CoreError during assembly does not come out of here: assemble_source then returns the plain
  // source and a warning, so the job still gets something to read. It runs before the mutex is
  // taken, as it reads the disk.
  SourcePtr stack = assemble_source(opened, job.options.get().assembly, &warnings);
  job.source.set(std::move(stack));
  job.source_path.set(path);
  if (warnings.empty()) return;
  std::lock_guard lk(job.mutex);
  auto& w = job.inner.warnings;
  // Reconnecting again with the same volume still locked does not list its warning twice.
  for (std::string& text : warnings)
    if (std::find(w.begin(), w.end(), text) == w.end()) w.push_back(std::move(text));
}

std::string other_disk(const std::string& path) { return path + " agora é outro disco"; }

}  // namespace

std::optional<std::pair<std::string, SourcePtr>> find_source_by_fingerprint(
    const SystemPaths& paths, std::optional<uint64_t> expected_size, const std::optional<std::string>& fingerprint,
    const std::vector<std::string>& tried) {
  // With nothing to compare, every readable device would pass the tests below.
  if (!expected_size && !fingerprint) return std::nullopt;
  std::optional<std::pair<std::string, SourcePtr>> match;
  unsigned matches = 0;
  for (const Device& d : devices(paths)) {
    if (!d.readable || std::find(tried.begin(), tried.end(), d.path) != tried.end()) continue;
    // The listed size spares opening devices that cannot match; the size of the opened source is
    // tested again below, as that is the one the job will read.
    if (expected_size && d.size != *expected_size) continue;
    SourcePtr source;
    try {
      source = open_device(paths, d);
    } catch (const CoreError&) {
      continue;
    }
    if (expected_size && source->size() != *expected_size) continue;
    if (fingerprint && !same_fingerprint(*source, *fingerprint)) continue;
    // A fingerprint match settles it at once. Past this line there is no fingerprint, so the
    // expected size is known and is the only evidence.
    if (fingerprint) return std::pair{d.path, source};
    if (++matches == 1) match = std::pair{d.path, source};
  }
  // Size alone must be unambiguous: with two disks of the expected size, matches ends at 2 and
  // neither is chosen.
  if (matches == 1) return match;
  return std::nullopt;
}

ReconnectOutcome session_reconnect(const Service& service, const JobPtr& job) {
  const std::optional<std::string> fingerprint = job->fingerprint.get();
  const std::optional<uint64_t> expected = expected_size(*job);
  const std::string source_path = job->source_path.get();
  std::vector<std::string> candidates = {source_path};
  if (job->target != source_path) candidates.push_back(job->target);

  // Holds the reason of the last path refused. There is at least one candidate and each refusal
  // sets it, so it is filled when the device search comes up empty.
  std::string failure;
  for (const std::string& path : candidates) {
    SourcePtr source;
    try {
      source = open_source(path);
    } catch (const CoreError& e) {
      failure = open_error_text(path, e);
      continue;
    }
    if (expected && source->size() != *expected) {
      failure = other_disk(path);
      continue;
    }
    if (fingerprint && !same_fingerprint(*source, *fingerprint)) {
      failure = other_disk(path);
      continue;
    }
    install_source(*job, source, path);
    // Neither field set means success under a path the job already knew, which may be its target
    // instead of its last source path.
    return {};
  }
  // The paths just refused are passed as tried, so the search does not open them again.
  if (auto found = find_source_by_fingerprint(service.system_paths, expected, fingerprint, candidates)) {
    install_source(*job, found->second, found->first);
    return ReconnectOutcome{std::nullopt, found->first};
  }
  return ReconnectOutcome{failure, std::nullopt};
}

Json session_reconnect_method(Service& service, const Json& params) {
  JobPtr job = service.get_job(required_text(params, "job"));
  const ReconnectOutcome outcome = session_reconnect(service, job);
  if (outcome.failure) throw CoreError::message(*outcome.failure);
  return Json{{"renamed", outcome.renamed ? Json(*outcome.renamed) : Json(nullptr)}};
}

Json session_relink_method(Service& service, const Json& params) {
  // Both texts are read before the job is looked up, so a missing path is reported ahead of an
  // unknown job.
  const std::string id = required_text(params, "job");
  const std::string path = required_text(params, "path");
  const bool force = flag(params, "force");
  JobPtr job = service.get_job(id);
  SourcePtr source;
  try {
    source = open_source(path);
  } catch (const CoreError& e) {
    throw CoreError::message(open_error_text(path, e));
  }
  const std::optional<std::string> fingerprint = job->fingerprint.get();
  const std::optional<uint64_t> expected = expected_size(*job);
  // Force waives this test and the next one, but not the opening: a path that cannot be opened has
  // already failed.
  if (!force && expected && source->size() != *expected)
    throw CoreError::message("Essa origem tem " + std::to_string(source->size()) +
                             " bytes, mas a sessão foi feita sobre um disco de " + std::to_string(*expected) +
                             " bytes. Escolha o mesmo disco ou uma imagem dele.");
  if (!force && fingerprint && !same_fingerprint(*source, *fingerprint))
    throw CoreError::message(
        "O conteúdo inicial dessa origem é diferente do disco da sessão (outra tabela de partições ou outro "
        "disco). Se tem certeza, use a opção de usar assim mesmo.");
  // A job without a fingerprint takes this source's, so later reconnects can test content as well
  // as size. One already stored is kept.
  if (!fingerprint) job->fingerprint.set(source_fingerprint(*source));
  install_source(*job, source, path);
  bool done = false;
  {
    std::lock_guard lk(job->mutex);
    auto& w = job->inner.warnings;
    // Warnings install_source has just added survive this, as their texts begin with neither
    // prefix.
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](const std::string& t) {
                             return t.starts_with(kUnavailablePrefix) || t.starts_with(kRecognisedPrefix);
                           }),
            w.end());
    done = job->state.load() == JobState::Done;
  }
  // Called after the mutex is released, and only for a job that is Done; a paused or stopped one
  // gets its source and nothing more.
  if (done && service.scan_hooks.start_enrichment) service.scan_hooks.start_enrichment(job);
  return Json::object();
}

Json session_candidates_method(Service& service, const Json& params) {
  JobPtr job = service.get_job(required_text(params, "job"));
  const std::optional<std::string> fingerprint = job->fingerprint.get();
  const std::optional<uint64_t> expected = expected_size(*job);
  struct Entry {
    Json value;
    bool same_size;
    bool same_content;
  };
  std::vector<Entry> entries;
  for (const Device& d : devices(service.system_paths)) {
    const bool same_size = expected && *expected == d.size;
    // Three answers: null when the content was not compared (other or unknown size, unreadable,
    // failed to open), otherwise true or false. Without a fingerprint, an equal size on the opened
    // source gives true.
    Json same_content = nullptr;
    if (same_size && d.readable) {
      try {
        SourcePtr source = open_device(service.system_paths, d);
        if (source->size() != *expected) same_content = false;
        else if (!fingerprint) same_content = true;
        else same_content = same_fingerprint(*source, *fingerprint);
      } catch (const CoreError&) {
      }
    }
    const bool content = same_content.is_boolean() && same_content.get<bool>();
    entries.push_back(Entry{Json{{"device", device_to_value(d)}, {"same_size", same_size}, {"same_content", same_content}},
                            same_size, content});
  }
  // Same content comes first, then same size, then the rest, each group in device order: sda
  // (neither), sdb (size only), sdc (content) becomes sdc, sdb, sda.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.same_content != b.same_content) return a.same_content;
    return a.same_size && !b.same_size;
  });
  Json list = Json::array();
  for (Entry& e : entries) list.push_back(std::move(e.value));
  return list;
}

}  // namespace zelto
