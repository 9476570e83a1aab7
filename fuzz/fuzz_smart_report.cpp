// smartctl's JSON report comes from outside the program: whatever it holds,
// reading it into a health report and encoding that must not crash.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "device/smart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto report = nlohmann::json::parse(data, data + size, nullptr, false);
  if (report.is_discarded()) return 0;
  const zelto::HealthReport r = zelto::parse_smart_report(report);
  (void)zelto::health_report_to_value(r).dump();
  return 0;
}
