/*
 * Runs short JSON texts through parse_smart_report and compares the HealthReport that comes back
 * with literal values, which fixes the labels, number formats, limits and ordering that users see.
 * Most tests are tables of cases: a loop parses the text of each case afresh and checks one part
 * of the report, so no state passes from one case to the next. Small helpers wrap attribute rows
 * into an ATA report and pick a single info line or attribute row out of the result. The expected
 * texts are Portuguese and written out here, so a change of wording in the parser has to be
 * repeated in these tables.
 */
#include "device/smart.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelto {
namespace {

using nlohmann::json;
using Pairs = std::vector<LabelledText>;

// Malformed JSON makes json::parse throw, so a typo in a case shows up as an exception in the test
// and not as an empty report.
HealthReport parse(const std::string& text) { return parse_smart_report(json::parse(text)); }

// Gives the text of the first line with this label. The nullopt result keeps a missing line apart
// from one with empty text, but a label that occurs twice goes unnoticed here.
std::optional<std::string> info(const HealthReport& r, const std::string& label) {
  for (const auto& [l, t] : r.info) {
    if (l == label) return t;
  }
  return std::nullopt;
}

// The pointer refers into r.attributes, so the report must be a named object that outlives it;
// passing the result of parse directly would leave it dangling. The id is the hex text of the row,
// such as "0E", not a number.
const SmartAttribute* row(const HealthReport& r, const std::string& id) {
  for (const auto& a : r.attributes) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// An ATA report with one attribute table built from (id, value, thresh, raw).
std::string ata_with(const std::string& rows, const std::string& extra = "") {
  // The extra text becomes further members of the root object, beside the table, and is given
  // without braces. With rows {"id": 5} and extra "rotation_rate": 0 the result is
  // {"ata_smart_attributes": {"table": [{"id": 5}]}, "rotation_rate": 0}. The comma is added only
  // when there is extra text, because JSON does not allow a trailing one.
  return R"({"ata_smart_attributes": {"table": [)" + rows + "]}" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Written out a second time instead of using kImageAdvice, so that an unintended edit of that
// constant fails a test.
const std::string kSmartAdvice =
    "Crie a imagem do disco primeiro (botão \"Criar imagem\" ou `zelto image`) e varra a cópia. Cada leitura extra "
    "pode piorar um disco com defeito.";
// The three summaries belong to the statuses ok, warning and failing, in that order.
const std::string kOk = "Nenhum sinal de defeito encontrado pelo SMART.";
const std::string kWarning = "Este disco mostra sinais de desgaste ou erros.";
const std::string kFailing = "Este disco mostra sinais sérios de defeito.";

// A root that is not an object counts as a report without any members, not as an error. The array
// case shows that an object inside an array is not searched for a model name.
TEST(SmartReport, EmptyObjectAndNonObjectsGiveTheBareOkReport) {
  // The whole struct is compared, so each field not set here must still have its default value: no
  // info lines, rows, details, advice or counters.
  HealthReport expected;
  expected.available = true;
  expected.status = "ok";
  expected.summary = kOk;
  for (const char* text : {"{}", "[]", "[{\"model_name\": \"x\"}]", "42", "\"text\"", "null", "true"}) {
    // A failing EXPECT does not stop the loop, and all inputs fail on the same source line; the
    // trace adds the input to the message so that the culprit can be told apart.
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text), expected);
  }
  EXPECT_EQ(std::string(kImageAdvice), kSmartAdvice);
}

// Each case looks at one label and ignores the other lines of the report. Texts are trimmed,
// including Unicode spaces such as U+3000. Vendor and product are trimmed separately and then
// joined with a space, so a blank product leaves "HP " with the space at its end. A blank model
// counts as missing and lets the vendor step in, while a product without a vendor gives no line.
TEST(SmartReport, InfoLines) {
  struct Case {
    const char* name;
    std::string json;
    std::string label;
    // An expected nullopt means that the line must be absent, not that its text is empty.
    std::optional<std::string> text;
  };
  // Capacity must be a JSON integer of at most 2^63 - 1. So 9223372036854775808 is dropped and the
  // NVMe total of 1000204886016 gives "1,0 TB", and 1000.0 is refused because JSON parsing makes
  // it a floating-point number. Feature flags count when they are the boolean true; 1 and "true"
  // do not. For the NVMe members presence is enough: a log of 0 still yields S.M.A.R.T., and a
  // null nvme_pci_vendor still yields NVM Express, unless a SATA version string comes first.
  const Case cases[] = {
      {"model trimmed", R"({"model_name": "  WDC WD10 \n"})", "Modelo", "WDC WD10"},
      {"model Unicode-trimmed", "{\"model_name\": \"\\u3000Disk\\u00a0\"}", "Modelo", "Disk"},
      {"blank model falls back to vendor without product", R"({"model_name": "   ", "scsi_vendor": "SEAGATE"})",
       "Modelo", "SEAGATE "},
      {"vendor and product", R"({"scsi_vendor": " SEAGATE ", "scsi_product": "ST4000 "})", "Modelo", "SEAGATE ST4000"},
      {"blank product", R"({"scsi_vendor": "HP", "scsi_product": " "})", "Modelo", "HP "},
      {"no model, no vendor", R"({"scsi_product": "X"})", "Modelo", std::nullopt},
      {"model not a string", R"({"model_name": 5})", "Modelo", std::nullopt},
      {"firmware", R"({"firmware_version": " 2B2QEXM7 "})", "Firmware", "2B2QEXM7"},
      {"serial", R"({"serial_number": "S3Z9NB0K"})", "Nº de série", "S3Z9NB0K"},
      {"family", R"({"model_family": "Samsung based SSDs"})", "Família", "Samsung based SSDs"},
      {"SATA version", R"({"sata_version": {"string": "SATA 3.2"}, "nvme_pci_vendor": {}})", "Interface", "SATA 3.2"},
      {"NVMe vendor of any type", R"({"nvme_pci_vendor": null, "device": {"protocol": "NVMe"}})", "Interface",
       "NVM Express"},
      {"protocol", R"({"device": {"protocol": " SCSI "}})", "Interface", "SCSI"},
      {"no interface", R"({"device": {"protocol": ""}})", "Interface", std::nullopt},
      {"same speeds", R"({"interface_speed": {"current": {"string": "6.0 Gb/s"}, "max": {"string": "6.0 Gb/s"}}})",
       "Modo de transferência", "6.0 Gb/s"},
      {"slower than max", R"({"interface_speed": {"current": {"string": "3.0 Gb/s"}, "max": {"string": "6.0 Gb/s"}}})",
       "Modo de transferência", "3.0 Gb/s (máx. 6.0 Gb/s)"},
      {"current only", R"({"interface_speed": {"current": {"string": "1.5 Gb/s"}}})", "Modo de transferência",
       "1.5 Gb/s"},
      {"max only", R"({"interface_speed": {"max": {"string": "6.0 Gb/s"}, "current": {"string": " "}}})",
       "Modo de transferência", "6.0 Gb/s"},
      {"capacity 999", R"({"user_capacity": {"bytes": 999}})", "Capacidade", "999,0 B"},
      {"capacity 1000", R"({"user_capacity": {"bytes": 1000}})", "Capacidade", "1,0 kB"},
      {"capacity 512", R"({"user_capacity": {"bytes": 512}})", "Capacidade", "512,0 B"},
      {"capacity 500 GB", R"({"user_capacity": {"bytes": 500107862016}})", "Capacidade", "500,1 GB"},
      {"capacity 4 TB", R"({"user_capacity": {"bytes": 4000787030016}})", "Capacidade", "4,0 TB"},
      {"capacity above 2^63 - 1 uses the NVMe total",
       R"({"user_capacity": {"bytes": 9223372036854775808}, "nvme_total_capacity": 1000204886016})", "Capacidade",
       "1,0 TB"},
      {"capacity above 2^63 - 1 alone", R"({"user_capacity": {"bytes": 9223372036854775808}})", "Capacidade",
       std::nullopt},
      {"capacity with a fraction", R"({"user_capacity": {"bytes": 1000.0}})", "Capacidade", std::nullopt},
      {"capacity in petabytes", R"({"user_capacity": {"bytes": 9223372036854775807}})", "Capacidade", "9223,4 PB"},
      {"no rotation", R"({"rotation_rate": 0})", "Rotação", "SSD (sem rotação)"},
      {"rotation", R"({"rotation_rate": 7200})", "Rotação", "7200 RPM"},
      {"rotation as text", R"({"rotation_rate": "7200"})", "Rotação", std::nullopt},
      {"form factor", R"({"form_factor": {"name": "2.5 inches"}})", "Formato", "2.5 inches"},
      {"all features",
       R"({"smart_support": {"enabled": true}, "trim": {"supported": true}, "write_cache": {"enabled": true},
           "ata_security": {"enabled": true}})",
       "Recursos", "S.M.A.R.T., TRIM, Cache de gravação, Segurança ATA"},
      {"NVMe implies SMART", R"({"nvme_smart_health_information_log": 0, "trim": {"supported": true}})", "Recursos",
       "S.M.A.R.T., TRIM"},
      {"features that are off", R"({"smart_support": {"enabled": false}, "trim": {"supported": 1},
           "write_cache": {"enabled": "true"}, "ata_security": {"enabled": false}})",
       "Recursos", std::nullopt},
      {"write cache alone", R"({"write_cache": {"enabled": true}, "ata_security": true})", "Recursos",
       "Cache de gravação"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthReport r = parse(c.json);
    EXPECT_EQ(info(r, c.label), c.text);
  }
}

// The members are given in a different order from the expected lines, so the sequence has to come
// from the parser. Comparing the complete list also catches an extra, missing or repeated line,
// which the lookup by label cannot.
TEST(SmartReport, InfoLinesComeInTheirFixedOrder) {
  const HealthReport r = parse(R"({
    "form_factor": {"name": "M.2"}, "rotation_rate": 0, "user_capacity": {"bytes": 1000},
    "interface_speed": {"max": {"string": "6.0 Gb/s"}}, "sata_version": {"string": "SATA 3.3"},
    "model_family": "F", "serial_number": "S", "firmware_version": "FW", "model_name": "M",
    "smart_support": {"enabled": true}})");
  const Pairs expected = {{"Modelo", "M"},
                          {"Firmware", "FW"},
                          {"Nº de série", "S"},
                          {"Família", "F"},
                          {"Interface", "SATA 3.3"},
                          {"Modo de transferência", "6.0 Gb/s"},
                          {"Capacidade", "1,0 kB"},
                          {"Rotação", "SSD (sem rotação)"},
                          {"Formato", "M.2"},
                          {"Recursos", "S.M.A.R.T."}};
  EXPECT_EQ(r.info, expected);
}

// Units step by 1000, with one decimal and a decimal comma. 1049 is 1.049 kB and gives "1,0 kB";
// 999949 is 999.949 kB, just under the point where one decimal would show 1000,0. PB is the last
// unit, so larger sizes grow in front of it: 10^18 bytes is "1000,0 PB".
TEST(SmartReport, SizeText) {
  struct Case {
    // The function covers the full unsigned range, up to UINT64_MAX, which is wider than what
    // user_capacity may hold in a report.
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {{0, "0,0 B"},
                        {999, "999,0 B"},
                        {1000, "1,0 kB"},
                        {1049, "1,0 kB"},
                        {1050, "1,1 kB"},  // 1.05 is a little above in binary
                        {999949, "999,9 kB"},
                        {1000000, "1,0 MB"},
                        {500107862016, "500,1 GB"},
                        {1000000000000000000ull, "1000,0 PB"},
                        {UINT64_MAX, "18446,7 PB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(smart_size_text(c.bytes), c.text);
  }
}

// An ATA disk has a remaining life only when its rotation rate is given as 0; a missing rate is
// not taken for an SSD. The ids are tried in a fixed priority, so 177 with 80 beats 169 with 5
// although its row comes later. NVMe uses 100 minus the used percentage, and the presence of its
// log, even an empty one, shuts out the ATA ids.
TEST(SmartReport, RemainingLife) {
  struct Case {
    const char* name;
    std::string json;
    // The value has to be clamped to 0..100 before it is narrowed to this type: -4 would otherwise
    // become 252, and 253 would fit but is no percentage. For NVMe, 120 used gives -20 and so 0,
    // and -7 used gives 107 and so 100.
    std::optional<uint8_t> pct;
  };
  // A row whose value is not an integer passes the choice on to the next id, as with 231 holding
  // "97" and 233 holding 12. It does not pass on to a second row of the same id: 177 with 1.5
  // followed by 177 with 70 gives nothing.
  const Case cases[] = {
      {"SSD with 231 and 233", ata_with(R"({"id": 231, "value": 97}, {"id": 233, "value": 12})", R"("rotation_rate": 0)"),
       97},
      {"same disk rotating", ata_with(R"({"id": 231, "value": 97}, {"id": 233, "value": 12})", R"("rotation_rate": 5400)"),
       std::nullopt},
      {"same disk, no rotation rate", ata_with(R"({"id": 231, "value": 97}, {"id": 233, "value": 12})"), std::nullopt},
      {"231 without an integer value falls through",
       ata_with(R"({"id": 231, "value": "97"}, {"id": 233, "value": 12})", R"("rotation_rate": 0)"), 12},
      {"order of ids, not of rows", ata_with(R"({"id": 169, "value": 5}, {"id": 177, "value": 80})", R"("rotation_rate": 0)"),
       80},
      {"202", ata_with(R"({"id": 202, "value": 44})", R"("rotation_rate": 0)"), 44},
      {"first row of an id decides", ata_with(R"({"id": 177, "value": 1.5}, {"id": 177, "value": 70})", R"("rotation_rate": 0)"),
       std::nullopt},
      {"negative value", ata_with(R"({"id": 231, "value": -4})", R"("rotation_rate": 0)"), 0},
      {"above 100", ata_with(R"({"id": 231, "value": 253})", R"("rotation_rate": 0)"), 100},
      {"none of the ids", ata_with(R"({"id": 9, "value": 99})", R"("rotation_rate": 0)"), std::nullopt},
      {"NVMe 3 used", R"({"nvme_smart_health_information_log": {"percentage_used": 3}})", 97},
      {"NVMe 120 used", R"({"nvme_smart_health_information_log": {"percentage_used": 120}})", 0},
      {"NVMe negative used", R"({"nvme_smart_health_information_log": {"percentage_used": -7}})", 100},
      {"NVMe without the member", R"({"nvme_smart_health_information_log": {}})", std::nullopt},
      {"NVMe ignores ATA ids",
       R"({"nvme_smart_health_information_log": {}, "rotation_rate": 0, "ata_smart_attributes": {"table": [{"id": 231, "value": 50}]}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.json).health_pct, c.pct);
  }
}

// Throughput is in bytes. ATA multiplies the raw value of 242 (reads) or 241 (writes) by the
// logical block size, 512 when none is given; NVMe multiplies its data units by 512000.
// Temperature, hours and cycles are signed, so -5 °C survives, and hours of 2^63 are left out
// because they do not fit.
TEST(SmartReport, Counters) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<int64_t> temperature, hours, cycles;
    // Reads stand before writes, although row 241, the writes, comes first in the ATA case. An
    // empty {} in these positions means that the counter must be absent.
    std::optional<uint64_t> reads, writes;
  };
  // Products wrap modulo 2^64 without saturating. (2^63 - 1) * 512 is 2^72 - 512, which leaves
  // 2^64 - 512, the same result as a raw value of -1. Negative input differs by source: ATA wraps
  // it, whereas negative NVMe units give no counter. The cycle count at the root wins over the one
  // in the NVMe log.
  const Case cases[] = {
      {"ATA", ata_with(R"({"id": 241, "raw": {"value": 1000}}, {"id": 242, "raw": {"value": 2000}})",
                       R"("temperature": {"current": -5}, "power_on_time": {"hours": 12}, "power_cycle_count": 3)"),
       -5, 12, 3, 2000 * 512, 1000 * 512},
      {"ATA 4K blocks", ata_with(R"({"id": 242, "raw": {"value": 10}})", R"("logical_block_size": 4096)"), {}, {}, {},
       40960, {}},
      {"ATA raw wraps modulo 2^64", ata_with(R"({"id": 242, "raw": {"value": 9223372036854775807}})"), {}, {}, {},
       static_cast<uint64_t>(INT64_MAX) * 512, {}},
      {"ATA negative raw", ata_with(R"({"id": 242, "raw": {"value": -1}})"), {}, {}, {}, static_cast<uint64_t>(-512), {}},
      {"ATA raw not an integer", ata_with(R"({"id": 242, "raw": {"value": 1.0}})"), {}, {}, {}, {}, {}},
      {"NVMe units", R"({"nvme_smart_health_information_log": {"data_units_read": 1, "data_units_written": 0}})", {}, {},
       {}, 512000, 0},
      {"NVMe units wrap", R"({"nvme_smart_health_information_log": {"data_units_read": 18446744073709551615}})", {}, {},
       {}, static_cast<uint64_t>(-512000), {}},
      {"NVMe negative units", R"({"nvme_smart_health_information_log": {"data_units_read": -1}})", {}, {}, {}, {}, {}},
      {"NVMe cycles from the log", R"({"nvme_smart_health_information_log": {"power_cycles": 9}})", {}, {}, 9, {}, {}},
      {"NVMe cycles from the root first",
       R"({"power_cycle_count": 4, "nvme_smart_health_information_log": {"power_cycles": 9}})", {}, {}, 4, {}, {}},
      {"NVMe ignores ATA throughput",
       R"({"nvme_smart_health_information_log": [], "ata_smart_attributes": {"table": [{"id": 242, "raw": {"value": 1}}]}})",
       {}, {}, {}, {}, {}},
      {"huge hours absent", R"({"power_on_time": {"hours": 9223372036854775808}})", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthReport r = parse(c.json);
    EXPECT_EQ(r.temperature_c, c.temperature);
    EXPECT_EQ(r.power_on_hours, c.hours);
    EXPECT_EQ(r.power_cycles, c.cycles);
    EXPECT_EQ(r.host_reads, c.reads);
    EXPECT_EQ(r.host_writes, c.writes);
  }
}

// Ids become upper-case hex of at least two digits, so 194 is "C2" and 511 is "1FF", and
// underscores in names become spaces. The raw text is the string if there is one, else the number,
// else "0". A row fails when its value is at or below a threshold above 0, or when when_failed is
// "now"; "past" does not count.
TEST(SmartReport, AtaAttributeRows) {
  struct Case {
    const char* name;
    // One element of the table as JSON text. It need not be an object: 17 still yields a row,
    // filled with placeholders.
    std::string element;
    // The initialisers are positional: id, name, value, worst, threshold, raw text, status. The
    // three numbers are optional, so an absent one differs from 0.
    SmartAttribute row;
  };
  // The first case needs the json delimiter on its raw string, because the text 20/60)" would end
  // a plain R"( literal early. Row warnings look at the raw number and not at the raw string: 197
  // with 2 warns while showing "2 sectors". Raw values that are negative or above 2^63 - 1 do not
  // warn, though a negative one is still shown, as "-2".
  const Case cases[] = {
      {"temperature row", R"json({"id": 194, "name": "Temperature_Celsius", "value": 64, "worst": 40, "thresh": 0,
          "raw": {"value": 36, "string": "36 (Min/Max 20/60)"}})json",
       {"C2", "Temperature Celsius", 64, 40, 0, "36 (Min/Max 20/60)", "ok"}},
      {"id 5 with a raw string", R"({"id": 5, "name": "Reallocated_Sector_Ct", "value": 100, "worst": 100, "thresh": 10,
          "raw": {"value": 0, "string": "0"}})",
       {"05", "Reallocated Sector Ct", 100, 100, 10, "0", "ok"}},
      {"raw number when no string", R"({"id": 241, "name": "Total_LBAs_Written", "raw": {"value": 123}})",
       {"F1", "Total LBAs Written", std::nullopt, std::nullopt, std::nullopt, "123", "ok"}},
      {"three hex digits", R"({"id": 511, "name": "x"})", {"1FF", "x", std::nullopt, std::nullopt, std::nullopt, "0", "ok"}},
      {"not an object", R"(17)", {"00", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "0", "ok"}},
      {"name not a string", R"({"id": 1, "name": 1})",
       {"01", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "0", "ok"}},
      {"negative id", R"({"id": -3})", {"00", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "0", "ok"}},
      {"value at the threshold fails", R"({"id": 3, "name": "Spin_Up_Time", "value": 36, "thresh": 36})",
       {"03", "Spin Up Time", 36, std::nullopt, 36, "0", "failing"}},
      {"value below the threshold fails", R"({"id": 3, "value": 10, "thresh": 36})",
       {"03", "Unknown Attribute", 10, std::nullopt, 36, "0", "failing"}},
      {"threshold 0 never fails", R"({"id": 3, "value": 0, "thresh": 0})",
       {"03", "Unknown Attribute", 0, std::nullopt, 0, "0", "ok"}},
      {"failed now", R"({"id": 10, "value": 100, "thresh": 50, "when_failed": "now"})",
       {"0A", "Unknown Attribute", 100, std::nullopt, 50, "0", "failing"}},
      {"failed in the past", R"({"id": 10, "value": 100, "thresh": 50, "when_failed": "past"})",
       {"0A", "Unknown Attribute", 100, std::nullopt, 50, "0", "ok"}},
      {"reallocated raw", R"({"id": 5, "raw": {"value": 1}})",
       {"05", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "1", "warning"}},
      {"196 raw", R"({"id": 196, "raw": {"value": 2}})",
       {"C4", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "2", "warning"}},
      {"197 raw", R"({"id": 197, "raw": {"value": 2, "string": "2 sectors"}})",
       {"C5", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "2 sectors", "warning"}},
      {"198 negative raw", R"({"id": 198, "raw": {"value": -2}})",
       {"C6", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "-2", "ok"}},
      {"187 raw above 2^63 counts as 0", R"({"id": 187, "raw": {"value": 9223372036854775808}})",
       {"BB", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "0", "ok"}},
      {"199 raw does not warn its row", R"({"id": 199, "raw": {"value": 5}})",
       {"C7", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "5", "ok"}},
      {"fractional numbers", R"({"id": 9, "value": 1.5, "worst": 1e2, "thresh": "3", "raw": {"value": 2.0}})",
       {"09", "Unknown Attribute", std::nullopt, std::nullopt, std::nullopt, "0", "ok"}},
      {"negative values", R"({"id": 9, "value": -1, "worst": -2, "thresh": -3})",
       {"09", "Unknown Attribute", -1, -2, -3, "0", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthReport r = parse(ata_with(c.element));
    // ASSERT, not EXPECT, because the next line indexes the vector. It leaves the whole test at
    // once, so the remaining cases do not run.
    ASSERT_EQ(r.attributes.size(), 1u);
    EXPECT_EQ(r.attributes[0], c.row);
  }
  // A table that is not an array gives no rows.
  EXPECT_TRUE(parse(R"({"ata_smart_attributes": {"table": {"id": 5}}})").attributes.empty());
}

// The ids are fixed positions in the log, 01 to 0F, and have nothing to do with ATA ids: "05" here
// is the used percentage, not reallocated sectors. They do not shift when members are absent, as
// media_errors alone still gets "0E". Numbers are shown as logged, so temperature stays 311, and a
// member without a position, such as warning_temp_time, gives no row.
TEST(SmartReport, NvmeRows) {
  const HealthReport r = parse(R"({"nvme_smart_health_information_log": {
      "critical_warning": 0, "temperature": 311, "available_spare": 100, "available_spare_threshold": 10,
      "percentage_used": 3, "data_units_read": 1, "data_units_written": 2, "host_reads": 30, "host_writes": 40,
      "controller_busy_time": 5, "power_cycles": 6, "power_on_hours": 7, "unsafe_shutdowns": 8, "media_errors": 0,
      "num_err_log_entries": 9, "warning_temp_time": 1}})");
  const std::vector<SmartAttribute> expected = {
      {"01", "Critical Warning", {}, {}, {}, "0", "ok"},
      {"02", "Composite Temperature", {}, {}, {}, "311", "ok"},
      {"03", "Available Spare", {}, {}, {}, "100", "ok"},
      {"04", "Available Spare Threshold", {}, {}, {}, "10", "ok"},
      {"05", "Percentage Used", {}, {}, {}, "3", "ok"},
      {"06", "Data Units Read", {}, {}, {}, "1", "ok"},
      {"07", "Data Units Written", {}, {}, {}, "2", "ok"},
      {"08", "Host Read Commands", {}, {}, {}, "30", "ok"},
      {"09", "Host Write Commands", {}, {}, {}, "40", "ok"},
      {"0A", "Controller Busy Time", {}, {}, {}, "5", "ok"},
      {"0B", "Power Cycles", {}, {}, {}, "6", "ok"},
      {"0C", "Power On Hours", {}, {}, {}, "7", "ok"},
      {"0D", "Unsafe Shutdowns", {}, {}, {}, "8", "ok"},
      {"0E", "Media and Data Integrity Errors", {}, {}, {}, "0", "ok"},
      {"0F", "Number of Error Information Log Entries", {}, {}, {}, "9", "ok"},
  };
  EXPECT_EQ(r.attributes, expected);

  struct Case {
    const char* name;
    // Holds just the members; the loop puts the braces and the name of the log around them.
    std::string log;
    std::string id;
    std::string status;
  };
  // The spare fails only strictly below its threshold: 9 against 10 fails and 10 against 10 is
  // fine, unlike ATA rows, where equality fails. Without a threshold even a spare of 0 is ok. Use
  // warns from 90 and fails from 100.
  const Case cases[] = {
      {"critical warning", R"("critical_warning": 4)", "01", "failing"},
      {"spare below threshold", R"("available_spare": 9, "available_spare_threshold": 10)", "03", "failing"},
      {"spare at threshold", R"("available_spare": 10, "available_spare_threshold": 10)", "03", "ok"},
      {"spare without threshold", R"("available_spare": 0)", "03", "ok"},
      {"used 89", R"("percentage_used": 89)", "05", "ok"},
      {"used 90", R"("percentage_used": 90)", "05", "warning"},
      {"used 99", R"("percentage_used": 99)", "05", "warning"},
      {"used 100", R"("percentage_used": 100)", "05", "failing"},
      {"media errors", R"("media_errors": 1)", "0E", "failing"},
      {"negative media errors", R"("media_errors": -1)", "0E", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthReport h = parse(R"({"nvme_smart_health_information_log": {)" + c.log + "}}");
    // The pointer refers into h, which is why the report is kept in a local variable for the rest
    // of the loop body.
    const SmartAttribute* a = row(h, c.id);
    // Must stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->status, c.status);
  }
  // Members that are not integers give no row; a log that is not an object none.
  EXPECT_TRUE(parse(R"({"nvme_smart_health_information_log": {"temperature": "hot", "media_errors": 1.0}})").attributes.empty());
  EXPECT_TRUE(parse(R"({"nvme_smart_health_information_log": [1, 2]})").attributes.empty());
}

// The status of a row and the verdict on the disk follow separate rules. A failing row fails the
// disk without adding a detail, but a warning on row 196 leaves the disk ok. Id 199 is the
// reverse: its row stays ok while the disk gets a warning. One pending sector gives a warning row
// but a failing disk. When findings of both grades meet, failing wins.
TEST(SmartReport, FindingsAndVerdicts) {
  struct Case {
    const char* name;
    std::string json;
    // Details also carry neutral facts such as temperature and hours, so a list with entries does
    // not imply a problem. Model and serial appear here untrimmed, and even when empty, in
    // contrast to the info lines.
    Pairs details;
    std::string status;
  };
  // The limits are tested on both sides: 59 °C is ok and 60 warns, 49 reallocated sectors warn and
  // 50 fail. A critical warning of -1 still fails, so the test there is for non-zero and not for
  // positive. The order of details is fixed by the parser: row 187 comes before row 5 in the last
  // case, yet reallocated sectors are listed first.
  const Case cases[] = {
      {"temperature 59", R"({"temperature": {"current": 59}})", {{"Temperatura", "59 °C"}}, "ok"},
      {"temperature 60", R"({"temperature": {"current": 60}})", {{"Temperatura", "60 °C (alta)"}}, "warning"},
      {"temperature below zero", R"({"temperature": {"current": -5}})", {{"Temperatura", "-5 °C"}}, "ok"},
      {"self-assessment failed", R"({"smart_status": {"passed": false}})",
       {{"Autoavaliação SMART", "REPROVADO: o próprio disco prevê falha"}}, "failing"},
      {"self-assessment passed", R"({"smart_status": {"passed": true}})", {{"Autoavaliação SMART", "aprovado"}}, "ok"},
      {"self-assessment not a boolean", R"({"smart_status": {"passed": 0}})", {}, "ok"},
      {"model and serial as they stand", R"({"model_name": " M ", "serial_number": "", "power_on_time": {"hours": 7}})",
       {{"Modelo", " M "}, {"Nº de série", ""}, {"Horas ligado", "7"}}, "ok"},
      {"reallocated 49", ata_with(R"({"id": 5, "raw": {"value": 49}})"), {{"Setores realocados", "49"}}, "warning"},
      {"reallocated 50", ata_with(R"({"id": 5, "raw": {"value": 50}})"), {{"Setores realocados", "50"}}, "failing"},
      {"reallocated 0", ata_with(R"({"id": 5, "raw": {"value": 0}})"), {}, "ok"},
      {"pending 1", ata_with(R"({"id": 197, "raw": {"value": 1}})"), {{"Setores pendentes de realocação", "1"}},
       "failing"},
      {"offline uncorrectable", ata_with(R"({"id": 198, "raw": {"value": 3}})"), {{"Setores incorrigíveis offline", "3"}},
       "failing"},
      {"reported uncorrectable", ata_with(R"({"id": 187, "raw": {"value": 2}})"), {{"Erros incorrigíveis reportados", "2"}},
       "warning"},
      {"CRC errors", ata_with(R"({"id": 199, "raw": {"value": 12}})"),
       {{"Erros de CRC na interface (cabo ou porta)", "12"}}, "warning"},
      {"only the first row of an id counts", ata_with(R"({"id": 197, "raw": {"value": 0}}, {"id": 197, "raw": {"value": 9}})"),
       {}, "ok"},
      {"error log", R"({"ata_smart_error_log": {"summary": {"count": 4}}})", {{"Erros registrados no log do disco", "4"}},
       "warning"},
      {"empty error log", R"({"ata_smart_error_log": {"summary": {"count": 0}}})", {}, "ok"},
      {"NVMe critical warning", R"({"nvme_smart_health_information_log": {"critical_warning": 1}})",
       {{"Aviso crítico NVMe", "1"}}, "failing"},
      {"NVMe negative critical warning", R"({"nvme_smart_health_information_log": {"critical_warning": -1}})",
       {{"Aviso crítico NVMe", "-1"}}, "failing"},
      {"NVMe used 3", R"({"nvme_smart_health_information_log": {"percentage_used": 3}})", {{"Vida útil usada", "3%"}},
       "ok"},
      {"NVMe used 95", R"({"nvme_smart_health_information_log": {"percentage_used": 95}})", {{"Vida útil usada", "95%"}},
       "warning"},
      {"NVMe used 120", R"({"nvme_smart_health_information_log": {"percentage_used": 120}})",
       {{"Vida útil usada", "120%"}}, "failing"},
      {"NVMe media errors", R"({"nvme_smart_health_information_log": {"media_errors": 2}})", {{"Erros de mídia", "2"}},
       "failing"},
      {"NVMe spare below threshold",
       R"({"nvme_smart_health_information_log": {"available_spare": 5, "available_spare_threshold": 10}})",
       {{"Reserva de blocos abaixo do limite", "5% (limite 10%)"}}, "failing"},
      {"NVMe findings need an NVMe report", R"({"critical_warning": 1, "media_errors": 2, "percentage_used": 100})", {},
       "ok"},
      {"a failing row alone fails the disk", ata_with(R"({"id": 3, "value": 10, "thresh": 36})"), {}, "failing"},
      {"a warning row alone does not warn", ata_with(R"({"id": 196, "raw": {"value": 4}})"), {}, "ok"},
      {"warning and failing together fail",
       ata_with(R"({"id": 187, "raw": {"value": 1}}, {"id": 5, "raw": {"value": 60}})"),
       {{"Setores realocados", "60"}, {"Erros incorrigíveis reportados", "1"}}, "failing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthReport r = parse(c.json);
    EXPECT_EQ(r.details, c.details);
    EXPECT_EQ(r.status, c.status);
    // Availability says that a report was read and does not depend on the verdict; a failing disk
    // is still available.
    EXPECT_TRUE(r.available);
    // Advice goes with a warning or a failure and must be exactly one entry; a healthy disk gets
    // an empty list. The summary depends on the status alone, not on which finding caused it.
    if (c.status == "ok") {
      EXPECT_EQ(r.summary, kOk);
      EXPECT_TRUE(r.advice.empty());
    } else {
      EXPECT_EQ(r.summary, c.status == "failing" ? kFailing : kWarning);
      EXPECT_EQ(r.advice, std::vector<std::string>{kSmartAdvice});
    }
  }
}

// Calls directly the functions that otherwise show up only through the finished report.
TEST(SmartReport, Helpers) {
  // Id 5 has two usable rows and the first gives 7. Id 9 starts with a text value, which yields
  // nothing although its second row holds 4. Id 12 has a row without a raw member, and id 13 has
  // no row at all.
  const json report = json::parse(ata_with(
      R"({"id": 5, "raw": {"value": 7}}, {"id": 5, "raw": {"value": 8}}, {"id": 9, "raw": {"value": "x"}},
         {"id": 9, "raw": {"value": 4}}, {"id": 12})",
      R"("interface_speed": {"current": {"string": " 6.0 Gb/s "}, "max": {"string": 6}})"));
  EXPECT_EQ(smart_attribute_raw(report, 5), 7);
  EXPECT_EQ(smart_attribute_raw(report, 9), std::nullopt);  // the first row decides
  EXPECT_EQ(smart_attribute_raw(report, 12), std::nullopt);
  EXPECT_EQ(smart_attribute_raw(report, 13), std::nullopt);
  // A root that is not an object yields nullopt instead of an exception.
  EXPECT_EQ(smart_attribute_raw(json::parse("[]"), 5), std::nullopt);
  // The speed text is trimmed; a member that is not a string, like the 6 under "max", counts as
  // absent.
  EXPECT_EQ(interface_speed(report, "current"), "6.0 Gb/s");
  EXPECT_EQ(interface_speed(report, "max"), std::nullopt);

  // The reason is handed on unchanged as the summary. The status "unknown" keeps a disk that could
  // not be read apart from one judged ok, and the full comparison shows that no advice or details
  // are added.
  const HealthReport u = unavailable_report("motivo");
  HealthReport expected;
  expected.available = false;
  expected.status = "unknown";
  expected.summary = "motivo";
  EXPECT_EQ(u, expected);
}

}  // namespace
}  // namespace zelto
