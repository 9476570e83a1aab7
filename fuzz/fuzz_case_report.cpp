// Feeds arbitrary bytes, read as a session file, to the exports: what a loaded
// session holds (found files, recovery reports, layout, warnings, any text in
// any bytes) reaches the CSV list and both case reports. No crash; the HTML
// page gains no script or drawing from the session's texts, and the PDF ends whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "fuzz_support.hpp"
#include "report/case_report.hpp"
#include "report/csv.hpp"
#include "types/session.hpp"

namespace fuzz_case_report_local {

ZELTO_FUZZ_TARGET(fuzz_case_report) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zelto::SessionFile s;
  try {
    s = zelto::session_file_from_json(text);
  } catch (const zelto::CoreError&) {
    return 0;
  }
  std::vector<const zelto::Found*> rows;
  for (const auto& f : s.found) rows.push_back(&f);
  const std::string csv = zelto::write_csv(rows);
  if (csv.compare(0, zelto::kCsvHeader.size(), zelto::kCsvHeader) != 0) std::abort();

  zelto::ReportInput in;
  in.source = s.target;
  in.options = s.options;
  in.found = s.found;
  in.warnings = s.warnings;
  in.recoveries = s.recoveries;
  in.layout = s.layout;
  in.started = s.started_unix;
  in.now = 0;
  in.elapsed = 1.5;
  in.case_info.notes = s.target;
  const std::string html = zelto::html_report(in);
  // The template has neither; an unescaped text would bring them.
  if (html.find("<script") != std::string::npos || html.find("<svg") != std::string::npos) std::abort();
  const std::string pdf = zelto::pdf_report(in);
  if (pdf.size() < 6 || pdf.compare(pdf.size() - 6, 6, "%%EOF\n") != 0) std::abort();
  return 0;
}

}  // namespace fuzz_case_report_local
