/*
 * Routes each request by its method name to a handler and returns the handler's JSON. The short
 * handlers are defined here and the longer ones come from the other service sources; all share one
 * signature, so dispatch can call them through a single table. State that outlives a request is
 * reached through the Service passed along, and failures travel up to the caller as exceptions.
 */
#include "service/dispatch.hpp"

#include <unordered_map>

#include "assemble/assemble.hpp"
#include "audit/trail.hpp"
#include "config/user.hpp"
#include "device/block_devices.hpp"
#include "device/health.hpp"
#include "error/core_error.hpp"
#include "service/db_methods.hpp"
#include "service/desktop.hpp"
#include "service/export_methods.hpp"
#include "service/open_external.hpp"
#include "service/found_files.hpp"
#include "partition/layout.hpp"
#include "service/params.hpp"
#include "service/reconnect.hpp"
#include "service/recover_jobs.hpp"
#include "service/scan_jobs.hpp"
#include "service/settings_file.hpp"
#include "service/result_methods.hpp"
#include "service/sessions.hpp"
#include "service/search_jobs.hpp"
#include "service/image_jobs.hpp"
#include "open/open.hpp"
#include "update/update.hpp"

namespace zelto {

// Sets a refused permission apart from other failures, because the user can act on it by running
// with more rights. An error that carries no I/O part falls back to its display text.
std::string open_error_text(const std::string& path, const CoreError& error) {
  const IoError* io = error.io_error();
  if (io && io->kind == IoKind::PermissionDenied)
    return "Sem permissão para ler " + path +
           ". Discos exigem privilégios de administrador: no Linux/macOS rode com sudo; no Windows, execute como "
           "administrador.";
  return "Não foi possível abrir " + path + ": " + (io ? io->text() : error.display());
}

namespace {

using Json = nlohmann::json;
using Handler = Json (*)(Service&, const Json&);

// Gives {} where a default-made Json would be null; methods with nothing to report answer with it.
Json obj() { return Json::object(); }

Json m_version(Service&, const Json&) { return Json{{"version", kVersion}, {"os", "linux"}}; }

Json m_defaults(Service&, const Json&) { return Json{{"home", home_folder().string()}, {"sep", "/"}}; }

Json m_devices(Service&, const Json&) {
  Json list = Json::array();
  for (const auto& d : devices()) list.push_back(device_to_value(d));
  return list;
}

Json m_health(Service&, const Json& p) { return health_report_to_value(health(required_text(p, "path"))); }

Json m_status(Service& s, const Json& p) { return job_status(s, required_text(p, "job")); }

Json m_jobs_list(Service& s, const Json&) { return jobs_list(s); }

// Reads a source's partition map without creating a job.
Json m_inspect(Service&, const Json& p) {
  std::string path = required_text(p, "path");
  Assembly assembly = record_or<Assembly>(p, "assembly", Assembly{}, false);
  SourcePtr source;
  // Only the opening is inside the try, so errors from assembling or reading the layout keep their
  // own text.
  try {
    source = open_source(path);
  } catch (const CoreError& e) {
    throw CoreError::message(open_error_text(path, e));
  }
  auto fingerprint = source_fingerprint(*source);
  // Written before assembling, so that a failing assembly still leaves it.
  audit_record("inspect", Json{{"source", path},
                               {"size", source->size()},
                               {"fingerprint", fingerprint ? Json(*fingerprint) : Json(nullptr)}});
  Assembled assembled = assemble_storage(source, assembly);
  // The partition map is read from the assembled source, while the size and fingerprint recorded
  // above belong to the source as it was opened.
  DiskLayout layout = read_disk_layout(*assembled.source, false);
  place_assembled_parts(layout, assembled.raid_member, assembled.parts);
  // Appended, so the warnings already in the layout stay and come first.
  for (std::string& w : inspect_assembly_warnings(assembled)) layout.warnings.push_back(std::move(w));
  return encode_value(layout);
}

// job_stop and scan_stop: stop first, then pause, so that work polling the
// pause request sees a stop already set when it ends.
Json m_job_stop(Service& s, const Json& p) {
  auto job = s.get_job(required_text(p, "job"));
  // Both flags matter: the enrichment pass, for one, stops taking files only when it finds pause
  // and stop set together.
  job->stop_requested.store(true);
  job->pause_requested.store(true);
  return obj();
}

// Only the map site's own addresses may be handed to the desktop: the page
// builds map links, and nothing else reaches a browser through here.
Json m_open_url(Service& s, const Json& p) {
  std::string url = required_text(p, "url");
  static const std::string prefix = kMapSitePrefix;
  // The prefix ends in a slash, which closes the host name: a longer host that merely begins with
  // the same letters does not match. The comparison is exact, so another scheme or upper-case
  // letters are refused too.
  if (url.size() < prefix.size() || url.compare(0, prefix.size(), prefix) != 0)
    throw CoreError::message("endereço não permitido");
  open_with_desktop(url, s.launcher);
  return obj();
}

Json m_settings_get(Service&, const Json&) { return settings_to_value(settings_get()); }

// The whole params value is the new settings, in either of the record's
// forms: keys it lacks (or trailing fields the array leaves off) take their
// defaults, not the stored values.
Json m_settings_set(Service&, const Json& p) {
  // Decoding comes first, so params that make settings_from_value throw never reach settings_set.
  settings_set(settings_from_value(p));
  return obj();
}

Json m_update_check(Service&, const Json&) { return update_info_to_value(update_check(kVersion)); }

Json m_update_apply(Service&, const Json&) { return Json{{"version", update_apply()}}; }

const std::unordered_map<std::string_view, Handler>& methods() {
  // Built once, on the first request; C++ guards that initialisation against concurrent callers,
  // and the const table is only read afterwards. The keys are views of string literals, which last
  // as long as the program, so a lookup needs no string of its own.
  static const std::unordered_map<std::string_view, Handler> table = {
      {"status", m_status},
      {"jobs_list", m_jobs_list},
      {"version", m_version},
      {"defaults", m_defaults},
      {"devices", m_devices},
      {"health", m_health},
      {"inspect", m_inspect},
      {"job_stop", m_job_stop},
      {"scan_stop", scan_stop_method},
      {"scan_start", scan_start_method},
      {"scan_pause", scan_pause_method},
      {"scan_resume", scan_resume_method},
      {"open_url", m_open_url},
      {"recover_start", recover_start_method},
      {"results", results_method},
      {"browse", browse_method},
      {"facets", facets_method},
      {"selection_count", selection_count_method},
      {"session_save", session_save_method},
      {"sessions_list", sessions_list_method},
      {"session_delete", session_delete_method},
      {"session_load", session_load_method},
      {"session_reconnect", session_reconnect_method},
      {"session_relink", session_relink_method},
      {"session_candidates", session_candidates_method},
      {"settings_get", m_settings_get},
      {"settings_set", m_settings_set},
      {"open_external", open_external_method},
      {"metadata", metadata_method},
      {"update_check", m_update_check},
      {"update_apply", m_update_apply},
      {"export_csv", export_csv_method},
      {"export_report", export_report_method},
      {"search_start", search_start_method},
      {"search_results", search_results_method},
      {"db_info", db_info_method},
      {"db_rows", db_rows_method},
      {"image_start", image_start_method},
      {"hash_start", hash_start_method},
  };
  return table;
}

}  // namespace

// The name must match a table key exactly, case included. The params go on unchecked, since each
// handler reads and validates the ones it needs, and whatever a handler throws passes through
// unchanged.
Json dispatch(Service& service, std::string_view method, const Json& params) {
  auto it = methods().find(method);
  if (it == methods().end()) throw CoreError::message("método desconhecido: " + std::string(method));
  return it->second(service, params);
}

}  // namespace zelto
