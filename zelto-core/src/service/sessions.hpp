#pragma once
// Session files: a scan job written to disk (save_session), the automatic
// sessions of the configuration folder (their names, the list, deletion), and
// loading a session back as a done or paused scan job.
//
// A session file is compact SessionFile text; beside it lies its summary
// ("caso.json" has "caso.meta.json"): {"bytes","found","saved_at","status",
// "target"}. Both are created 0600 for the invoking user and the folder of
// automatic sessions 0700: a session may hold remembered volume keys.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/service.hpp"

namespace zelto {

// The file name of an automatic session of `source_path` saved at
// `unix_seconds`: "{name}-{seconds}.json", the name being the path's last
// component with every character other than an ASCII letter, digit or "-"
// replaced by "_" ("disco" when the path has no last component).
std::string auto_session_name(std::string_view source_path, int64_t unix_seconds);
// The folder of automatic sessions: "sessoes" in the configuration folder.
std::filesystem::path sessions_dir();
// The summary beside a session file: its last extension replaced by
// "meta.json" (a name without extension gets ".meta.json").
std::filesystem::path session_summary_path(const std::filesystem::path& session);

// Writes the job as a session at `path`, then its summary. The job's mutex is
// held only for short pieces of the snapshot, never for the writing; two saves
// of one job run one after the other. Refused, with nothing written, when the
// path (or its summary's) is a device node or the job's own source. Throws
// CoreError: the I/O error of the write, or the refusal.
void save_session(Job& job, const std::filesystem::path& path);

// Loads a session file as a scan job (or answers the job already bound to
// that path in this run) and answers its id. Throws CoreError with the
// examiner's message when the file cannot be read or is not a session.
std::string session_load(Service& service, const std::string& path);

// The request methods.
nlohmann::json session_save_method(Service& service, const nlohmann::json& params);
nlohmann::json sessions_list_method(Service& service, const nlohmann::json& params);
nlohmann::json session_delete_method(Service& service, const nlohmann::json& params);
nlohmann::json session_load_method(Service& service, const nlohmann::json& params);

// Installs what sessions give every scan job: an automatic session path (unique
// among the jobs of this run), the autosave thread beside each scan thread,
// and the reconnect a resume needs. Called once where the service is built.
void install_session_hooks(Service& service);

}  // namespace zelto
