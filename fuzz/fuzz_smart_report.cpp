// smartctl's JSON report comes from outside the program: whatever it holds,
// reading it into a health report and encoding that must not crash.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "device/smart.hpp"
#include "fuzz_support.hpp"

namespace fuzz_smart_report_local {

ZELTO_FUZZ_TARGET(fuzz_smart_report) {
  const auto report = nlohmann::json::parse(data, data + size, nullptr, false);
  if (report.is_discarded()) return 0;
  const zelto::HealthReport r = zelto::parse_smart_report(report);
  (void)zelto::health_report_to_value(r).dump();
  return 0;
}

}  // namespace fuzz_smart_report_local
