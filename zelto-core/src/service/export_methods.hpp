#pragma once
// The request methods that turn a job's results into files for the case:
// export_csv (the found files, or those a query keeps, as a CSV list) and
// export_report (the case report as HTML, or PDF for a name ending in .pdf in
// any case, signed). Each holds the job's mutex for its whole run, writing,
// signing and audit entry included, so the file describes one state of the
// job. Neither ever writes over the job's own source or a device node.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/service.hpp"

namespace zelto {

nlohmann::json export_csv_method(Service& service, const nlohmann::json& params);
nlohmann::json export_report_method(Service& service, const nlohmann::json& params);

// True when the final part of the path has the extension "pdf" in any case
// (text after its last ".", where that "." is not the first character).
bool report_is_pdf(const std::filesystem::path& path);

}  // namespace zelto
