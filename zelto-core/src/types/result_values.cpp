#include "types/result_values.hpp"

namespace zelto {
namespace {

using nlohmann::json;

template <typename T>
json optional_value(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json pairs_value(const std::vector<LabelledText>& pairs) {
  json out = json::array();
  for (const auto& [label, text] : pairs) out.push_back(json::array({label, text}));
  return out;
}

json smart_attribute_value(const SmartAttribute& a) {
  json o = json::object();
  o["id"] = a.id;
  o["name"] = a.name;
  o["value"] = optional_value(a.value);
  o["worst"] = optional_value(a.worst);
  o["thresh"] = optional_value(a.thresh);
  o["raw"] = a.raw;
  o["status"] = a.status;
  return o;
}

}  // namespace

json device_to_value(const Device& d) {
  json o = json::object();
  o["path"] = d.path;
  o["name"] = d.name;
  o["size"] = d.size;
  o["kind"] = d.kind;
  o["removable"] = d.removable;
  o["model"] = optional_value(d.model);
  o["mounted_at"] = json(d.mounted_at);
  o["readable"] = d.readable;
  o["trim"] = optional_value(d.trim);
  return o;
}

json health_report_to_value(const HealthReport& r) {
  json o = json::object();
  o["available"] = r.available;
  o["status"] = r.status;
  o["summary"] = r.summary;
  o["details"] = pairs_value(r.details);
  o["advice"] = json(r.advice);
  o["info"] = pairs_value(r.info);
  // An 8-bit number would otherwise be taken for a character by some writers.
  o["health_pct"] = r.health_pct ? json(static_cast<unsigned>(*r.health_pct)) : json(nullptr);
  o["temperature_c"] = optional_value(r.temperature_c);
  o["power_on_hours"] = optional_value(r.power_on_hours);
  o["power_cycles"] = optional_value(r.power_cycles);
  o["host_reads"] = optional_value(r.host_reads);
  o["host_writes"] = optional_value(r.host_writes);
  json rows = json::array();
  for (const auto& a : r.attributes) rows.push_back(smart_attribute_value(a));
  o["attributes"] = std::move(rows);
  o["disk"] = r.disk;
  o["partition"] = optional_value(r.partition);
  return o;
}

}  // namespace zelto
