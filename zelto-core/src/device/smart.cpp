/*
 * Turns a parsed smartctl JSON report into a HealthReport, for ATA and NVMe disks alike.
 * parse_smart_report fills one report in steps: identification, counters, attribute rows, then
 * findings. It derives the verdict last, since that needs both the finished rows and the level
 * gathered by the findings. The presence of the NVMe health log steers the NVMe branches; without
 * it, traffic and remaining life come from ATA attributes. Lookups pass null along, so an absent
 * member ends in a skipped entry or a default.
 */
#include "device/smart.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "device/smart_json.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using namespace smart_json;

// The overall level the findings raise: 0 ok, 1 warning, 2 failing.
class SmartLevel {
 public:
  // Keeps the highest level seen, so the checks can run in any order and a later warning cannot
  // lower an earlier failing finding.
  void raise_to(int level) { level_ = std::max(level_, level); }
  int get() const { return level_; }

 private:
  int level_ = 0;
};

const json* ata_table(const json& report) {
  const json* t = at(report, "/ata_smart_attributes/table");
  return t && t->is_array() ? t : nullptr;
}

// The first attribute row whose id is `id`.
const json* ata_attribute(const json& report, uint64_t id) {
  const json* table = ata_table(report);
  if (!table) return nullptr;
  for (const auto& row : *table) {
    // A row without a usable id yields an empty optional, which never equals `id`, so it is passed
    // over.
    if (unsigned_integer(member(&row, "id")) == id) return &row;
  }
  return nullptr;
}

// Uppercase hexadecimal, padded to at least two digits: 5 becomes "05" and 194 becomes "C2". The
// buffer holds the 16 digits a 64-bit id can need.
std::string hex_id(uint64_t id) {
  std::array<char, 20> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), id, 16);
  std::string s(buf.data(), end);
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

std::string underscores_to_spaces(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Appends label and text pairs to `r.info` in display order; `add` drops an absent value, so each
// lookup can be passed straight in. `nvme` says whether the report holds the NVMe health log.
void add_info(HealthReport& r, const json& report, bool nvme) {
  auto add = [&](const char* label, std::optional<std::string> value) {
    if (value) r.info.emplace_back(label, std::move(*value));
  };

  std::optional<std::string> model = trimmed(at(report, "/model_name"));
  if (!model) {
    if (auto vendor = trimmed(at(report, "/scsi_vendor"))) {
      model = *vendor + " " + trimmed(at(report, "/scsi_product")).value_or("");
    }
  }
  add("Modelo", model);
  add("Firmware", trimmed(at(report, "/firmware_version")));
  add("Nº de série", trimmed(at(report, "/serial_number")));
  add("Família", trimmed(at(report, "/model_family")));

  std::optional<std::string> interface = trimmed(at(report, "/sata_version/string"));
  if (!interface) {
    if (at(report, "/nvme_pci_vendor")) {
      interface = "NVM Express";
    } else {
      interface = trimmed(at(report, "/device/protocol"));
    }
  }
  add("Interface", interface);

  const auto current = interface_speed(report, "current");
  const auto max = interface_speed(report, "max");
  // Shows both speeds only when they differ, as in "3.0 Gb/s (máx. 6.0 Gb/s)". When neither is
  // known, the last branch passes an absent value and `add` drops it.
  if (current && max && *current != *max) {
    add("Modo de transferência", *current + " (máx. " + *max + ")");
  } else if (current) {
    add("Modo de transferência", current);
  } else {
    add("Modo de transferência", max);
  }

  std::optional<int64_t> capacity = integer(at(report, "/user_capacity/bytes"));
  if (!capacity) capacity = integer(at(report, "/nvme_total_capacity"));
  if (capacity) add("Capacidade", smart_size_text(static_cast<uint64_t>(*capacity)));

  if (const auto rpm = integer(at(report, "/rotation_rate"))) {
    add("Rotação", *rpm == 0 ? std::string("SSD (sem rotação)") : std::to_string(*rpm) + " RPM");
  }
  add("Formato", trimmed(at(report, "/form_factor/name")));

  std::string features;
  auto feature = [&](bool present, const char* name) {
    if (!present) return;
    if (!features.empty()) features += ", ";
    features += name;
  };
  feature(is_true(at(report, "/smart_support/enabled")) || nvme, "S.M.A.R.T.");
  feature(is_true(at(report, "/trim/supported")), "TRIM");
  feature(is_true(at(report, "/write_cache/enabled")), "Cache de gravação");
  const json* security = member(&report, "ata_security");
  feature(security && security->is_object() && is_true(member(security, "enabled")), "Segurança ATA");
  if (!features.empty()) r.info.emplace_back("Recursos", features);
}

// Fills the traffic counters and remaining life from one of two sources: the NVMe log when there
// is one, otherwise ATA attributes. The early return keeps the two from mixing.
void add_throughput(HealthReport& r, const json& report, const json* log) {
  if (log) {
    // NVMe counts data in units of 1000 sectors of 512 bytes.
    if (const auto units = unsigned_integer(member(log, "data_units_read"))) r.host_reads = *units * 512000u;
    if (const auto units = unsigned_integer(member(log, "data_units_written"))) r.host_writes = *units * 512000u;
    if (const auto used = integer(member(log, "percentage_used"))) {
      // Wear may be reported above 100, so it is clamped before the subtraction to keep the result
      // within 0 to 100: 7 used gives 93, 130 used gives 0.
      r.health_pct = static_cast<uint8_t>(100 - std::clamp<int64_t>(*used, 0, 100));
    }
    // The log's count only fills a gap; a top-level `power_cycle_count`, stored earlier by
    // parse_smart_report, wins.
    if (!r.power_cycles) r.power_cycles = integer(member(log, "power_cycles"));
    return;
  }
  // The ATA counters are taken as numbers of logical blocks, 512 bytes each unless the report says
  // otherwise: a raw value of 1000 becomes 512000 bytes.
  const auto block = static_cast<uint64_t>(integer(at(report, "/logical_block_size")).value_or(512));
  // Wrapping products, as the counters are meant modulo 2^64.
  if (const auto raw = smart_attribute_raw(report, 242)) r.host_reads = static_cast<uint64_t>(*raw) * block;
  if (const auto raw = smart_attribute_raw(report, 241)) r.host_writes = static_cast<uint64_t>(*raw) * block;

  // Vendors report remaining life under different ids; the first one found
  // with an integer value counts.
  std::optional<int64_t> life;
  // The order sets the priority. The normalized `value` is read, not the raw number, and a row
  // without an integer there lets the search go on to the next id.
  for (const uint64_t id : {231u, 233u, 177u, 202u, 169u}) {
    if (const auto value = integer(member(ata_attribute(report, id), "value"))) {
      life = std::max<int64_t>(*value, 0);
      break;
    }
  }
  // Only a disk that says it does not rotate gets a remaining-life figure.
  if (life && integer(at(report, "/rotation_rate")) == 0) r.health_pct = static_cast<uint8_t>(std::min<int64_t>(*life, 100));
}

// Copies the table rows into `r.attributes` and gives each a status. The statuses matter beyond
// display: one failing row makes parse_smart_report's whole verdict failing, while a row marked
// warning has no such effect.
void add_ata_rows(HealthReport& r, const json& report) {
  const json* table = ata_table(report);
  if (!table) return;
  for (const auto& row : *table) {
    SmartAttribute a;
    const uint64_t id = unsigned_integer(member(&row, "id")).value_or(0);
    a.id = hex_id(id);
    const std::string* name = text(member(&row, "name"));
    a.name = underscores_to_spaces(name ? *name : "Unknown_Attribute");
    a.value = integer(member(&row, "value"));
    a.worst = integer(member(&row, "worst"));
    a.thresh = integer(member(&row, "thresh"));
    const int64_t raw = integer(at(row, "/raw/value")).value_or(0);
    const std::string* raw_text = text(at(row, "/raw/string"));
    a.raw = raw_text ? *raw_text : std::to_string(raw);
    const std::string* when_failed = text(member(&row, "when_failed"));
    // Normalized values fall as the disk wears, so reaching the threshold already fails: value 36
    // with threshold 36 is failing. A threshold of 0 means no limit is applied; without that test
    // a value of 0 would fail against it. Of the `when_failed` texts, only "now" counts.
    if ((when_failed && *when_failed == "now") || (a.value && a.thresh && *a.thresh > 0 && *a.value <= *a.thresh)) {
      a.status = "failing";
    } else if ((id == 5 || id == 187 || id == 196 || id == 197 || id == 198) && raw > 0) {
      a.status = "warning";
    } else {
      a.status = "ok";
    }
    r.attributes.push_back(std::move(a));
  }
}

// Presents the NVMe log in the same row shape as ATA attributes. Value, worst and threshold stay
// empty, and the reading itself goes into the raw text; a key that is absent or not an integer
// gets no row.
void add_nvme_rows(HealthReport& r, const json* log) {
  const auto spare_threshold = integer(member(log, "available_spare_threshold"));
  struct Row {
    const char* id;
    const char* name;
    const char* key;
  };
  static constexpr Row kRows[] = {
      {"01", "Critical Warning", "critical_warning"},
      {"02", "Composite Temperature", "temperature"},
      {"03", "Available Spare", "available_spare"},
      {"04", "Available Spare Threshold", "available_spare_threshold"},
      {"05", "Percentage Used", "percentage_used"},
      {"06", "Data Units Read", "data_units_read"},
      {"07", "Data Units Written", "data_units_written"},
      {"08", "Host Read Commands", "host_reads"},
      {"09", "Host Write Commands", "host_writes"},
      {"0A", "Controller Busy Time", "controller_busy_time"},
      {"0B", "Power Cycles", "power_cycles"},
      {"0C", "Power On Hours", "power_on_hours"},
      {"0D", "Unsafe Shutdowns", "unsafe_shutdowns"},
      {"0E", "Media and Data Integrity Errors", "media_errors"},
      {"0F", "Number of Error Information Log Entries", "num_err_log_entries"},
  };
  for (const auto& row : kRows) {
    const auto v = integer(member(log, row.key));
    if (!v) continue;
    // The view makes the tests below compare characters; `==` on two `const char*` would compare
    // addresses.
    const std::string_view key = row.key;
    std::string status = "ok";
    if ((key == "critical_warning" || key == "media_errors") && *v > 0) {
      status = "failing";
    } else if (key == "available_spare" && spare_threshold && *v < *spare_threshold) {
      status = "failing";
    } else if (key == "percentage_used") {
      // 89 is ok, 90 is a warning and 100 or more is failing; add_findings uses the same limits,
      // so row and verdict agree.
      status = *v >= 100 ? "failing" : *v >= 90 ? "warning" : "ok";
    }
    r.attributes.push_back({row.id, row.name, std::nullopt, std::nullopt, std::nullopt, std::to_string(*v), status});
  }
}

// Writes the readable evidence into `r.details` and raises `level` with it. The ATA checks run for
// every report and find nothing where the attributes are absent; the NVMe checks at the end need
// the log.
void add_findings(HealthReport& r, const json& report, const json* log, SmartLevel& level) {
  auto finding = [&](const char* label, std::string text) { r.details.emplace_back(label, std::move(text)); };

  if (const std::string* s = text(member(&report, "model_name"))) finding("Modelo", *s);
  if (const std::string* s = text(member(&report, "serial_number"))) finding("Nº de série", *s);
  if (const auto hours = integer(at(report, "/power_on_time/hours"))) finding("Horas ligado", std::to_string(*hours));
  if (const auto t = integer(at(report, "/temperature/current"))) {
    if (*t >= 60) {
      finding("Temperatura", std::to_string(*t) + " °C (alta)");
      level.raise_to(1);
    } else {
      finding("Temperatura", std::to_string(*t) + " °C");
    }
  }
  // Three outcomes: an explicit false is failing, an explicit true is only noted, and a missing
  // result adds nothing, so silence is not read as a failure.
  const json* passed = at(report, "/smart_status/passed");
  if (is_false(passed)) {
    finding("Autoavaliação SMART", "REPROVADO: o próprio disco prevê falha");
    level.raise_to(2);
  } else if (is_true(passed)) {
    finding("Autoavaliação SMART", "aprovado");
  }

  struct RawFinding {
    uint64_t id;
    const char* label;
  };
  if (const auto r5 = smart_attribute_raw(report, 5); r5 && *r5 > 0) {
    finding("Setores realocados", std::to_string(*r5));
    // From 1 to 49 reallocated sectors give a warning; 50 or more count as failing.
    level.raise_to(*r5 >= 50 ? 2 : 1);
  }
  // A single pending or uncorrectable sector makes the verdict failing, even when the attribute's
  // own row says warning.
  static constexpr RawFinding kSerious[] = {{197, "Setores pendentes de realocação"},
                                            {198, "Setores incorrigíveis offline"}};
  for (const auto& f : kSerious) {
    if (const auto raw = smart_attribute_raw(report, f.id); raw && *raw > 0) {
      finding(f.label, std::to_string(*raw));
      level.raise_to(2);
    }
  }
  static constexpr RawFinding kWorrying[] = {{187, "Erros incorrigíveis reportados"},
                                             {199, "Erros de CRC na interface (cabo ou porta)"}};
  for (const auto& f : kWorrying) {
    if (const auto raw = smart_attribute_raw(report, f.id); raw && *raw > 0) {
      finding(f.label, std::to_string(*raw));
      level.raise_to(1);
    }
  }
  if (const auto count = integer(at(report, "/ata_smart_error_log/summary/count")); count && *count > 0) {
    finding("Erros registrados no log do disco", std::to_string(*count));
    level.raise_to(1);
  }

  if (!log) return;
  if (const auto w = integer(member(log, "critical_warning")); w && *w != 0) {
    finding("Aviso crítico NVMe", std::to_string(*w));
    level.raise_to(2);
  }
  if (const auto p = integer(member(log, "percentage_used"))) {
    finding("Vida útil usada", std::to_string(*p) + "%");
    if (*p >= 100) {
      level.raise_to(2);
    } else if (*p >= 90) {
      level.raise_to(1);
    }
  }
  if (const auto e = integer(member(log, "media_errors")); e && *e > 0) {
    finding("Erros de mídia", std::to_string(*e));
    level.raise_to(2);
  }
  const auto spare = integer(member(log, "available_spare"));
  const auto threshold = integer(member(log, "available_spare_threshold"));
  if (spare && threshold && *spare < *threshold) {
    finding("Reserva de blocos abaixo do limite", std::to_string(*spare) + "% (limite " + std::to_string(*threshold) + "%)");
    level.raise_to(2);
  }
}

}  // namespace

// The null check comes first because `at` takes a reference. A raw value stored as text or as a
// fraction yields nothing.
std::optional<int64_t> smart_attribute_raw(const json& report, uint64_t id) {
  const json* row = ata_attribute(report, id);
  return row ? integer(at(*row, "/raw/value")) : std::nullopt;
}

std::optional<std::string> interface_speed(const json& report, std::string_view word) {
  return trimmed(at(report, "/interface_speed/" + std::string(word) + "/string"));
}

HealthReport unavailable_report(std::string summary) {
  HealthReport r;
  r.available = false;
  r.status = "unknown";
  r.summary = std::move(summary);
  return r;
}

std::string smart_size_text(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  auto value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so huge counts stay in PB. For 500107862016 the loop divides three
  // times, leaving 500.107862016 and GB, which prints as "500,1 GB".
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  // Locale-free formatting: the decimal comma is put in by hand.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 1);
  std::string s(buf.data(), end);
  std::replace(s.begin(), s.end(), '.', ',');
  return s + " " + kUnits[unit];
}

HealthReport parse_smart_report(const json& report) {
  HealthReport r;
  r.available = true;
  r.status = "ok";

  const json* log = member(&report, "nvme_smart_health_information_log");
  add_info(r, report, log != nullptr);

  r.temperature_c = integer(at(report, "/temperature/current"));
  r.power_on_hours = integer(at(report, "/power_on_time/hours"));
  r.power_cycles = integer(at(report, "/power_cycle_count"));
  add_throughput(r, report, log);

  add_ata_rows(r, report);
  if (log) add_nvme_rows(r, log);

  SmartLevel level;
  add_findings(r, report, log, level);

  // A row can fail without any finding, for example when an attribute that add_findings does not
  // check reaches its threshold, so the rows are tested as well as the level. They must be
  // complete by now.
  const bool failing_row =
      std::any_of(r.attributes.begin(), r.attributes.end(), [](const SmartAttribute& a) { return a.status == "failing"; });
  if (level.get() == 2 || failing_row) {
    r.status = "failing";
    r.summary = "Este disco mostra sinais sérios de defeito.";
    r.advice.emplace_back(kImageAdvice);
  } else if (level.get() == 1) {
    r.status = "warning";
    r.summary = "Este disco mostra sinais de desgaste ou erros.";
    r.advice.emplace_back(kImageAdvice);
  } else {
    r.summary = "Nenhum sinal de defeito encontrado pelo SMART.";
  }
  return r;
}

}  // namespace zelto
